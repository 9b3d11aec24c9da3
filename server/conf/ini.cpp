#include "conf/ini.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/text.h"

namespace conf {
namespace {

using platform::Trim;

std::string_view Unquote(std::string_view v) {
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// A value as the file gives it: its text and, when it was a reference, the
// variable it named ("" otherwise).
struct Expanded {
  std::string text;
  std::string variable;
};

// "${NAME||fallback}" or "${NAME}"; anything else is taken as it is.
Expanded ExpandEnv(std::string_view v) {
  if (v.size() < 3 || !v.starts_with("${") || !v.ends_with("}"))
    return {std::string(v), ""};
  std::string_view inner = v.substr(2, v.size() - 3);
  std::string_view name = inner;
  std::string_view fallback;
  if (std::size_t bar = inner.find("||"); bar != std::string_view::npos) {
    name = inner.substr(0, bar);
    fallback = inner.substr(bar + 2);
  }
  std::string name_text(Trim(name));
  // getenv("A=B") finds the variable A when its value starts with "B=": a
  // variable that nothing could then name to take it out of the environment.
  if (name_text.find('=') != std::string::npos) name_text.clear();
  const char* env =
      name_text.empty() ? nullptr : std::getenv(name_text.c_str());
  if (env != nullptr && *env != '\0') return {env, std::move(name_text)};
  return {std::string(Trim(fallback)), std::move(name_text)};
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Cuts the first line off `text` and returns it without its end. CR LF, LF
// and CR alone each end a line: an old editor's CR-only file read as one line
// would give its first key the rest of the file, secrets and all.
std::string_view NextLine(std::string_view& text) {
  const std::size_t end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, end);
  if (end == std::string_view::npos) {
    text = {};
  } else {
    const bool crlf =
        text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (crlf ? 2 : 1));
  }
  return line;
}

}  // namespace

platform::Result<IniFile> ParseIni(std::string_view text, int* bad_line) {
  if (bad_line != nullptr) *bad_line = 0;
  // Windows editors start the file with one; left in place it would make the
  // first key another one, without a word.
  if (text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  IniFile file;
  std::string section;
  bool in_section = false;  // "[]" is a section too, just with an empty name
  int line_no = 0;
  auto bad = [&] {
    if (bad_line != nullptr) *bad_line = line_no;
    return platform::Error::InvalidArgument("bad line " +
                                            std::to_string(line_no));
  };
  while (!text.empty()) {
    const std::string_view raw = NextLine(text);
    ++line_no;
    // A path cut at the NUL would name another folder than the file shows.
    if (raw.find('\0') != std::string_view::npos) return bad();
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = platform::AsciiLower(Trim(line.substr(1, line.size() - 2)));
      in_section = true;
      continue;
    }
    std::size_t eq = line.find('=');
    std::string key = eq == std::string_view::npos
                          ? std::string()
                          : platform::AsciiLower(Trim(line.substr(0, eq)));
    if (key.empty()) return bad();
    Expanded value = ExpandEnv(Unquote(Trim(line.substr(eq + 1))));
    if (in_section) key = section + "::" + key;
    // A later line wins, the variable it named or not with it.
    if (value.variable.empty()) {
      file.variables.erase(key);
    } else {
      file.variables[key] = std::move(value.variable);
    }
    file.values[std::move(key)] = std::move(value.text);
  }
  return file;
}

platform::Result<IniFile> ReadIniFile(const std::string& path, int* bad_line) {
  if (bad_line != nullptr) *bad_line = 0;
  platform::Result<std::string> text =
      platform::ReadFile(path, platform::FileErrorText::kReason);
  if (!text.ok()) return text.error();
  return ParseIni(*text, bad_line);
}

std::string IniValue(const IniValues& values, std::string_view key) {
  auto it = values.find(platform::AsciiLower(key));
  return it == values.end() ? std::string() : it->second;
}

std::string IniVariable(const IniFile& file, std::string_view key) {
  return IniValue(file.variables, key);
}

}  // namespace conf
