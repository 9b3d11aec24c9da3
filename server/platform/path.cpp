/*
 * Purely textual slash-path helpers: CleanPath does the normalising, and JoinPath, DirName and
 * IsWithin pass their text through it so their results obey the same rules, while BaseName,
 * Extension and IsAbsolute only inspect the text. No function touches the file system or keeps
 * state.
 */
#include "platform/path.h"

#include <vector>

namespace platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    // Splits at each "/"; a trailing "/" or a "//" yields empty elements, which are skipped below.
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A leading ".." of a relative path cannot be resolved, so it is kept and a later ".."
      // stacks on it: "a/../../b" gives "../b". In a rooted path it is dropped: "/../x" gives
      // "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string Extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool IsWithin(std::string_view path, std::string_view folder) {
  const std::string cleaned = CleanPath(path);
  std::string base = CleanPath(folder);
  if (cleaned == base) return true;
  // The added slash stops "/a/bc" from matching base "/a/b"; base "/" already ends in one.
  if (base.back() != '/') base += '/';
  return cleaned.starts_with(base);
}

}  // namespace platform
