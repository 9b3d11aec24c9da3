#include "type_def/json_tape.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/text.h"
#include "type_def/json_text.h"

namespace type_def::detail {

namespace {

// A number literal of the text as the client wrote it, by its ordinal among
// the text's numbers.
struct NumberLiteral {
  std::size_t ordinal;
  std::string literal;
};

int Hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The code unit of the "\uXXXX" escape at `at`, or -1.
int EscapeAt(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  return Hex4(s, at + 2);
}

using platform::IsDigit;

// True when `s` is one whole JSON number literal.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// The JSON parser refuses a text escape of half a UTF-16 surrogate pair and a
// number beyond the range of a double, although both are JSON. Writes `text`
// to `out` with every such escape replaced by "\ufffd" (what a reader makes of
// it) and every such number by a zero of the same length, whose literal goes to
// `numbers`. Returns false, `out` unset, when there was nothing to mend.
bool MendForLibrary(std::string_view text, std::string& out,
                    std::vector<NumberLiteral>& numbers) {
  out.assign(text);
  numbers.clear();
  bool changed = false;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"';) {
        if (out[i] != '\\') {
          ++i;
          continue;
        }
        int unit = EscapeAt(out, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int low = EscapeAt(out, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;  // a whole pair
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          out.replace(i, 6, "\\ufffd");
          changed = true;
          i += 6;
          continue;
        }
        i += 2;  // any other escape; a bad one fails the parse anyway
      }
      ++i;  // the closing quote
    } else if (c == '-' || IsDigit(c)) {
      std::size_t start = i;
      while (i < out.size() &&
             (IsDigit(out[i]) || out[i] == '-' || out[i] == '+' ||
              out[i] == '.' || out[i] == 'e' || out[i] == 'E')) {
        ++i;
      }
      std::string literal = out.substr(start, i - start);
      if (IsJsonNumber(literal) &&
          std::isinf(std::strtod(literal.c_str(), nullptr))) {
        // Such a literal has at least five characters ("1e309").
        std::string zero(literal.size(), '0');
        zero[1] = '.';
        out.replace(start, literal.size(), zero);
        numbers.push_back(NumberLiteral{ordinal, std::move(literal)});
        changed = true;
      }
      ++ordinal;
    } else {
      ++i;
    }
  }
  if (!changed) out.clear();
  return changed;
}

}  // namespace

// Receives the parser's events and appends tokens; containers are closed
// through a stack of their open token indices.
class TapeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // `numbers`: literals to put on the tape in place of what the parser reads,
  // by the ordinal of the number in the text (see MendForLibrary).
  TapeBuilder(JsonTape& tape, const std::vector<NumberLiteral>& numbers)
      : tape_(tape), numbers_(numbers) {}

  bool null() { return Scalar(JsonKind::kNull); }
  bool boolean(bool v) {
    return Scalar(v ? JsonKind::kTrue : JsonKind::kFalse);
  }
  bool number_integer(number_integer_t v) { return Number(v); }
  bool number_unsigned(number_unsigned_t v) { return Number(v); }
  bool number_float(number_float_t, const string_t& literal) {
    if (const std::string* original = Override()) {
      return Text(JsonKind::kNumber, *original);
    }
    return Text(JsonKind::kNumber, literal);
  }
  bool string(string_t& s) { return Text(JsonKind::kString, s); }
  bool binary(binary_t&) { return Fail("json: binary values are not JSON"); }
  bool key(string_t& s) {
    if (!open_.empty()) ++tape_.tokens_[open_.back()].len;
    return Text(JsonKind::kKey, s, /*counts=*/false);
  }
  bool start_object(std::size_t) { return Open(JsonKind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonKind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // The library's text begins with "[json.exception.parse_error.101] "; keep
    // what follows.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The last token read may be as long as the body.
    constexpr std::size_t kMax = 300;
    std::string msg = "json: ";
    if (what.size() > kMax) {
      std::size_t n = kMax;
      while (n > 0 && (static_cast<unsigned char>(what[n]) & 0xC0) == 0x80) --n;
      msg.append(what.substr(0, n));
      msg += "...";
    } else {
      msg.append(what);
    }
    std::string repaired;
    if (RepairUtf8(msg, repaired)) msg = std::move(repaired);
    return Fail(std::move(msg));
  }

  const std::string& error() const { return error_; }
  bool failed() const { return failed_; }
  void ClearTape() {
    tape_.tokens_.clear();
    tape_.store_.clear();
  }

 private:
  bool Fail(std::string msg) {
    if (!failed_) error_ = std::move(msg);
    failed_ = true;
    return false;
  }
  void Count() {
    // Object members are counted at their key.
    if (!open_.empty() &&
        tape_.tokens_[open_.back()].kind == JsonKind::kArray) {
      ++tape_.tokens_[open_.back()].len;
    }
  }
  bool Scalar(JsonKind k) {
    Count();
    tape_.tokens_.push_back(JsonToken{0, 0, k});
    return true;
  }
  // The original literal of the number being read, when it was mended.
  const std::string* Override() {
    std::size_t ordinal = numbers_seen_++;
    if (next_override_ < numbers_.size() &&
        numbers_[next_override_].ordinal == ordinal) {
      return &numbers_[next_override_++].literal;
    }
    return nullptr;
  }
  template <class Int>
  bool Number(Int v) {
    if (const std::string* original = Override()) {
      return Text(JsonKind::kNumber, *original);
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return Text(JsonKind::kNumber, std::string_view(buf, r.ptr - buf));
  }
  bool Text(JsonKind k, std::string_view s, bool counts = true) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("json: string longer than 4 GiB");
    }
    if (counts) Count();
    tape_.tokens_.push_back(JsonToken{tape_.store_.size(),
                                      static_cast<std::uint32_t>(s.size()), k});
    tape_.store_.append(s);
    return true;
  }
  bool Open(JsonKind k) {
    Count();
    open_.push_back(tape_.tokens_.size());
    tape_.tokens_.push_back(JsonToken{0, 0, k});
    return true;
  }
  bool Close() {
    if (open_.empty()) return Fail("json: unbalanced container");
    tape_.tokens_[open_.back()].pos = tape_.tokens_.size();
    open_.pop_back();
    return true;
  }

  JsonTape& tape_;
  const std::vector<NumberLiteral>& numbers_;
  std::size_t numbers_seen_ = 0;
  std::size_t next_override_ = 0;
  std::vector<std::size_t> open_;
  std::string error_;
  bool failed_ = false;
};

namespace {

// One sax pass over `text` into `tape`; the tape is left empty on failure.
platform::Error ParseInto(JsonTape& tape, std::string_view text,
                          const std::vector<NumberLiteral>& numbers) {
  TapeBuilder builder(tape, numbers);
  bool ok =
      nlohmann::json::sax_parse(text.data(), text.data() + text.size(),
                                &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true,
                                /*ignore_comments=*/false);
  if (ok && !builder.failed()) return {};
  builder.ClearTape();
  return platform::Error::Msg(
      builder.failed() ? builder.error() : std::string("json: parse failed"));
}

}  // namespace

platform::Error JsonTape::Parse(std::string_view text) {
  tokens_.clear();
  store_.clear();
  try {
    // Ill-formed UTF-8 inside a text is read as U+FFFD, so a client that sends
    // a stray Latin-1 byte loses that character, not the whole request.
    std::string repaired;
    if (RepairUtf8(text, repaired)) text = repaired;
    platform::Error err = ParseInto(*this, text, {});
    if (err.ok()) return {};
    // The library refuses two things that are JSON all the same; mend them and
    // read the text once more, so that they cost one field, not the body.
    std::string mended;
    std::vector<NumberLiteral> numbers;
    if (!MendForLibrary(text, mended, numbers)) return err;
    return ParseInto(*this, mended, numbers);
  } catch (const std::exception& e) {
    tokens_.clear();
    store_.clear();
    return platform::Error::Msg(std::string("json: ") + e.what());
  } catch (...) {
    tokens_.clear();
    store_.clear();
    return platform::Error::Msg("json: parse failed");
  }
}

void JsonTape::AppendCompact(std::size_t i, std::string& out) const {
  // Walks the value's tokens in order; the stack holds the end index of each
  // open container and whether it is an object, to place commas, colons and
  // closing brackets.
  struct Open {
    std::size_t end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  std::size_t stop = Next(i);
  std::size_t k = i;
  auto close_finished = [&] {
    while (!open.empty() && k == open.back().end) {
      out += open.back().object ? '}' : ']';
      open.pop_back();
    }
  };
  while (k < stop) {
    const JsonToken& t = tokens_[k];
    if (!open.empty()) {
      Open& o = open.back();
      // In an object the comma goes before the key, never before the value.
      if (!(o.object && t.kind != JsonKind::kKey)) {
        if (!o.first) out += ',';
        o.first = false;
      }
    }
    switch (t.kind) {
      case JsonKind::kNull:
        out += "null";
        break;
      case JsonKind::kFalse:
        out += "false";
        break;
      case JsonKind::kTrue:
        out += "true";
        break;
      case JsonKind::kNumber:
        out += text(k);
        break;
      case JsonKind::kString:
        AppendJsonString(out, text(k));
        break;
      case JsonKind::kKey:
        AppendJsonString(out, text(k));
        out += ':';
        break;
      case JsonKind::kArray:
      case JsonKind::kObject:
        out += t.kind == JsonKind::kArray ? '[' : '{';
        open.push_back(Open{static_cast<std::size_t>(t.pos),
                            t.kind == JsonKind::kObject, true});
        break;
    }
    ++k;
    close_finished();
  }
}

}  // namespace type_def::detail
