#include "service/archive_fs.h"

#include <filesystem>
#include <system_error>

namespace service::detail {

platform::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return platform::Error::FromErrno("unlinkat " + path, ec.value());
  }
  return {};
}

}  // namespace service::detail
