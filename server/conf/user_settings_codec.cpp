// The TOML text of the settings file. Both directions walk the records' field
// tables, so a field added to a settings table is read and written without
// touching this file.

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "conf/user_settings.h"
#include "platform/text.h"

namespace conf {
namespace detail {
namespace {

using platform::Error;

// The spellings under which a field name is found in the file, in the order
// they are tried.
std::vector<std::string> Spellings(std::string_view name) {
  std::string first_lower(name);
  if (!first_lower.empty()) first_lower[0] = platform::AsciiLower(name[0]);
  return {std::string(name), platform::AsciiLower(name),
          platform::AsciiUpper(name), first_lower};
}

// The first node present under one of the spellings of `name`, with the key it
// was found under.
const toml::node* Find(const toml::table& table, std::string_view name,
                       std::string* found_key) {
  for (const std::string& key : Spellings(name)) {
    if (const toml::node* n = table.get(key)) {
      *found_key = key;
      return n;
    }
  }
  return nullptr;
}

const char* TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "none";
}

Error WrongType(const std::string& path, const char* want,
                const toml::node& n) {
  const auto& pos = n.source().begin;
  return Error::Msg("cannot load TOML " + std::string(TypeName(n.type())) +
                    " into " + want + " field " + path + " (line " +
                    std::to_string(pos.line) + ", column " +
                    std::to_string(pos.column) + ")");
}

template <class T>
Error Assign(T& out, const toml::node& n, const std::string& path);

// Fills the fields of record `out` that the table holds; the others keep their
// value.
template <platform::Record R>
Error FillRecord(R& out, const toml::table& table, const std::string& path) {
  Error err;
  platform::ForEachField<R>([&](const auto& f) {
    if (!err.ok()) return;
    std::string key;
    const toml::node* n = Find(table, f.name, &key);
    if (n == nullptr) return;
    err = Assign(f.Get(out), *n, path.empty() ? key : path + "." + key);
  });
  return err;
}

template <class T>
Error Assign(T& out, const toml::node& n, const std::string& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    const auto* v = n.as_string();
    if (v == nullptr) return WrongType(path, "text", n);
    out = v->get();
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return WrongType(path, "truth value", n);
    out = v->get();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    const auto* v = n.as_integer();
    if (v == nullptr) return WrongType(path, "integer", n);
    out = v->get();
  } else {
    static_assert(platform::Record<T>, "no TOML form for this field type");
    const auto* t = n.as_table();
    if (t == nullptr) return WrongType(path, "table", n);
    return FillRecord(out, *t, path);
  }
  return Error();
}

// A TOML basic string: quotes, backslash and control characters escaped; other
// bytes as is.
std::string BasicString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

template <class T>
std::string ValueText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return BasicString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    static_assert(std::is_same_v<T, std::int64_t>,
                  "no TOML form for this field type");
    return std::to_string(v);
  }
}

// "[name]" and the key lines of one table, keys sorted.
template <platform::Record R>
std::string TableText(std::string_view name, const R& r) {
  std::vector<std::pair<std::string_view, std::string>> keys;
  platform::ForEachField<R>(
      [&](const auto& f) { keys.emplace_back(f.name, ValueText(f.Get(r))); });
  std::sort(keys.begin(), keys.end());
  std::string out = "[" + std::string(name) + "]\n";
  for (const auto& [key, value] : keys) {
    out += "  ";
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  }
  return out;
}

// Bound on the nesting of tables and arrays accepted in the file.
constexpr int kMaxDepth = 256;

// The TOML reader builds and frees its tree recursively: a dotted key or table
// header of some ten thousand parts overflows the stack. This scan bounds the
// depth of the tree a text can give (header and dotted key parts plus the
// arrays and inline tables around them) before it is parsed. It only needs to
// hold for well-formed input: where it misreads a text, that text is invalid
// TOML, and the parser stops at the first fault before it nests deeper than the
// scan saw.
Error CheckNesting(std::string_view text) {
  // Depth of each open array or inline table ('[' or '{').
  std::vector<int> stack;
  std::vector<char> open;
  // At a key (line start, header, inline table entry) or at a value.
  bool in_key = true;
  bool in_header = false;
  int header_depth = 0;  // depth of the table the last header opened
  int key_dots = 0;
  int line = 1;
  auto base = [&] { return stack.empty() ? header_depth : stack.back(); };
  auto too_deep = [&] {
    return Error::Msg("nesting deeper than " + std::to_string(kMaxDepth) +
                      " levels (line " + std::to_string(line) + ")");
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // Skip a string, single or triple quoted; only basic strings have
      // escapes. A single quoted one ends at the line's end at the latest, so
      // the line feed is seen below.
      const std::string quote(
          text.compare(i, 3, std::string(3, c)) == 0 ? 3 : 1, c);
      std::size_t j = i + quote.size();
      while (j < text.size()) {
        if (quote.size() == 1 && text[j] == '\n') break;
        if (text.compare(j, quote.size(), quote) == 0) {
          j += quote.size();
          break;
        }
        // An escape covers the next character (a line feed only inside triple
        // quotes).
        if (c == '"' && text[j] == '\\' && j + 1 < text.size() &&
            (quote.size() == 3 || text[j + 1] != '\n')) {
          ++j;
        }
        if (text[j] == '\n') ++line;
        ++j;
      }
      i = j - 1;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      if (stack.empty()) {
        if (in_header) header_depth = key_dots + 1;
        in_key = true;
        in_header = false;
        key_dots = 0;
      }
      continue;
    }
    if (in_key) {
      if (c == '.') {
        ++key_dots;
        if ((in_header ? 0 : base()) + key_dots + 1 > kMaxDepth)
          return too_deep();
      } else if (c == '[' && stack.empty()) {
        // "[" or "[[" of a header: its dots count like a key's.
        in_header = true;
      } else if (c == ']' && in_header) {
        in_key = false;
      } else if (c == '=') {
        in_key = false;
      } else if (c == '}' && !stack.empty()) {
        stack.pop_back();  // an empty inline table
        open.pop_back();
        in_key = false;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      const int depth = base() + key_dots + 1;
      if (depth > kMaxDepth) return too_deep();
      stack.push_back(depth);
      open.push_back(c);
      key_dots = 0;
      in_key = c == '{';
    } else if ((c == ']' || c == '}') && !stack.empty()) {
      stack.pop_back();
      open.pop_back();
    } else if (c == ',' && !stack.empty() && open.back() == '{') {
      in_key = true;
      key_dots = 0;
    }
  }
  return Error();
}

}  // namespace

std::string EncodeUserSetting(const type_def::UserSetting& s) {
  std::vector<std::pair<std::string_view, std::string>> tables;
  platform::ForEachField<type_def::UserSetting>([&](const auto& f) {
    tables.emplace_back(f.name, TableText(f.name, f.Get(s)));
  });
  std::sort(tables.begin(), tables.end());
  std::string out;
  for (const auto& table : tables) {
    out += '\n';
    out += table.second;
  }
  return out;
}

platform::Result<type_def::UserSetting> DecodeUserSetting(
    std::string_view text) {
  if (Error err = CheckNesting(text); !err.ok()) return err;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    return Error::Msg(std::string(e.description()) + " (line " +
                      std::to_string(pos.line) + ", column " +
                      std::to_string(pos.column) + ")");
  } catch (const std::exception& e) {
    return Error::Msg(e.what());
  }
  type_def::UserSetting s = type_def::DefaultUserSetting();
  if (Error err = FillRecord(s, root, ""); !err.ok()) return err;
  return s;
}

}  // namespace detail
}  // namespace conf
