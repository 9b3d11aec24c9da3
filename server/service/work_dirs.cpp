/*
 * Derives the cache download folder from the configured TulmWsPath, and creates a folder with any
 * missing parents, succeeding when it already exists as a directory.
 */
#include "service/work_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "conf/config.h"
#include "platform/path.h"

namespace service {

std::string WorkingFolderOf(std::string_view tulm_ws) {
  return platform::JoinPath({tulm_ws, "../", "/cacheDownload"});
}

std::string WorkingFolder() {
  return WorkingFolderOf(conf::ConfigValue("TulmWsPath"));
}

platform::Error MakeDirAll(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::Error::FromErrno("mkdir " + folder, ENOTDIR);
  }
  // Parents are made first, by recursion; it stops at "." or "/", or where DirName returns the
  // path unchanged, so the walk up always ends.
  std::string parent = platform::DirName(folder);
  if (parent != folder && parent != "." && parent != "/") {
    if (platform::Error err = MakeDirAll(parent)) return err;
  }
  if (::mkdir(folder.c_str(), 0777) != 0) {
    int e = errno;
    // Another thread (or process) may have made it in between.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::Error::FromErrno("mkdir " + folder, e);
  }
  return {};
}

}  // namespace service
