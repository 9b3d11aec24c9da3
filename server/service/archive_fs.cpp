#include "service/archive_fs.h"

#include <filesystem>
#include <system_error>

#include "platform/gate.h"

namespace service::detail {

platform::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  {
    // A large tree takes a while to remove, all of it waiting on the disk.
    platform::GateRelease idle;
    std::filesystem::remove_all(path, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return platform::Error::FromErrno("unlinkat " + path, ec.value());
  }
  return {};
}

}  // namespace service::detail
