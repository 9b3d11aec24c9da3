#include "service/archive_fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/path.h"

namespace service::detail {

platform::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  std::string parent = platform::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    platform::Error err = MkdirAll(parent, mode);
    if (err) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else (or a link) may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::Error::FromErrno("mkdir " + path, e);
  }
  return {};
}

platform::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return platform::Error::Msg("unlinkat " + path + ": " + ec.message());
  }
  return {};
}

}  // namespace service::detail
