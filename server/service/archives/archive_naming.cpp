// Where each source goes inside a report's archive, and the fixed paths of a
// build.

#include <string_view>
#include <vector>

#include "conf/config.h"
#include "platform/path.h"
#include "service/archives/archive_detail.h"
#include "service/collection/work_dirs.h"
#include "type_def/constants.h"

namespace service::detail {
namespace {

std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < cleaned.size()) {
    std::size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (j > i) out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// True when `path` is `folder` or lies below it. An empty folder (no
// workspace configured) holds nothing.
bool Inside(std::string_view path, std::string_view folder) {
  return !folder.empty() && platform::IsWithin(path, folder);
}

// What follows the last "/" of the path as passed (not cleaned).
std::string LastElement(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when `name` is strictly below `top`: links outside the staging root
// would never be archived, and ones outside the staging folder would never be
// cleaned up.
bool Below(const std::string& name, const std::string& top) {
  return name.size() > top.size() + 1 &&
         name.compare(0, top.size(), top) == 0 && name[top.size()] == '/';
}

std::string RawName(const std::string& path, const ArchiveFolders& f,
                    const std::string& e) {
  using platform::JoinPath;
  // The workspace rules ask where the path lies, element by element: a
  // substring test would take /root/ws2/... for a file of /root/ws and name it
  // by a path that climbs out of the archive's top folder.
  if (Inside(path, f.W)) return JoinPath({e, RelPath(f.W, path)});
  if (Contains(path, "system_" + e)) return JoinPath({e, "/system"});
  if (Inside(path, f.working)) {
    std::string r = RelPath(f.working, path);
    // Attachment copies carry "attachment_<stamp>_" before the client's file
    // name.
    std::string prefix =
        "attachment" + e.substr(e.rfind("report", 0) == 0 ? 6 : 0) + "_";
    if (r.rfind(prefix, 0) == 0) r.erase(0, prefix.size());
    if (type_def::AttachmentValidStatus().count(r) > 0) return JoinPath({e, r});
    return JoinPath({e, "attachment", r});
  }
  if (Inside(path, JoinPath({f.V, "/log"}))) {
    std::string last = platform::BaseName(path);
    if (Contains(last, "vandry")) return JoinPath({e, "/log", "/vandry", last});
    return JoinPath({e, RelPath(f.V, path)});
  }
  if (Contains(path, "/var/log/vrek-recordSystem")) {
    return JoinPath({e, "/system", "/vrek-recordSystem"});
  }
  return JoinPath({e, LastElement(path)});
}

}  // namespace

ArchiveFolders ReadArchiveFolders() {
  ArchiveFolders f;
  f.W = conf::TulmWsPath();
  f.V = conf::VandryWsPath();
  f.working = WorkingFolderOf(f.W);
  return f;
}

std::string StagingFolder(const std::string& working,
                          const std::string& eventId) {
  return platform::JoinPath({working, "tmp_" + eventId});
}

std::string TempArchivePath(const std::string& target) {
  return platform::JoinPath(
      {platform::DirName(target), "." + platform::BaseName(target) + ".tmp" +
                                      platform::Extension(target)});
}

std::string RelPath(const std::string& base, const std::string& target) {
  std::string b = platform::CleanPath(base);
  std::string t = platform::CleanPath(target);
  if (platform::IsAbsolute(b) != platform::IsAbsolute(t)) return "";
  if (b == t) return ".";
  std::vector<std::string_view> be =
      Elements(b == "." ? std::string_view() : std::string_view(b));
  std::vector<std::string_view> te =
      Elements(t == "." ? std::string_view() : std::string_view(t));
  std::size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common])
    ++common;
  // A base that climbs above its common part with ".." cannot be turned around.
  for (std::size_t k = common; k < be.size(); ++k) {
    if (be[k] == "..") return "";
  }
  std::string out;
  for (std::size_t k = common; k < be.size(); ++k) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t k = common; k < te.size(); ++k) {
    if (!out.empty()) out += '/';
    out += te[k];
  }
  return out.empty() ? "." : out;
}

std::string NameInArchive(const std::string& path,
                          const ArchiveFolders& folders,
                          const std::string& eventId) {
  std::string name = RawName(path, folders, eventId);
  if (Below(name, eventId)) return name;
  name = platform::JoinPath({eventId, LastElement(path)});
  return Below(name, eventId) ? name : std::string();
}

}  // namespace service::detail

namespace service {

std::string ArchiverPath() {
  return platform::JoinPath(
      {conf::ExecutableDir(), "../", "/env", "/7zip", "7zzs"});
}

}  // namespace service
