#include "service/archive_fs.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace service::detail {

platform::Error SysError(const char* op, const std::string& path,
                         const std::string& path2) {
  int e = errno;
  std::string context = std::string(op) + " " + path;
  if (!path2.empty()) context += " " + path2;
  return platform::Error::FromErrno(context, e);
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
