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

// "${NAME||fallback}" or "${NAME}"; anything else is returned as it is.
std::string ExpandEnv(std::string_view v) {
  if (v.size() < 3 || !v.starts_with("${") || !v.ends_with("}"))
    return std::string(v);
  std::string_view inner = v.substr(2, v.size() - 3);
  std::string_view name = inner;
  std::string_view fallback;
  if (std::size_t bar = inner.find("||"); bar != std::string_view::npos) {
    name = inner.substr(0, bar);
    fallback = inner.substr(bar + 2);
  }
  std::string name_text(Trim(name));
  const char* env =
      name_text.empty() ? nullptr : std::getenv(name_text.c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(Trim(fallback));
}

}  // namespace

platform::Result<IniValues> ParseIni(std::string_view text, int* bad_line) {
  if (bad_line != nullptr) *bad_line = 0;
  IniValues values;
  std::string section;
  bool in_section = false;  // "[]" is a section too, just with an empty name
  int line_no = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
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
    if (key.empty()) {
      if (bad_line != nullptr) *bad_line = line_no;
      return platform::Error::InvalidArgument("bad line " +
                                              std::to_string(line_no));
    }
    std::string value = ExpandEnv(Unquote(Trim(line.substr(eq + 1))));
    values[in_section ? section + "::" + key : key] = std::move(value);
  }
  return values;
}

platform::Result<IniValues> ReadIniFile(const std::string& path) {
  platform::Result<std::string> text =
      platform::ReadFile(path, platform::FileErrorText::kPath);
  if (!text.ok()) return text.error();
  auto parsed = ParseIni(*text);
  if (!parsed.ok())
    return platform::Error::Msg(path + ": " + parsed.error().text());
  return parsed;
}

std::string IniValue(const IniValues& values, std::string_view key) {
  auto it = values.find(platform::AsciiLower(key));
  return it == values.end() ? std::string() : it->second;
}

}  // namespace conf
