#pragma once
// Small file-system helpers of the archive builder and the compression
// pipeline. Error texts name the operation and the path ("mkdir /a/b:
// Permission denied").

#include <sys/types.h>

#include <string>

#include "platform/error.h"

namespace service::detail {

// Creates `path` and any missing parents with `mode` (less the umask). Existing
// folders, also when reached through symbolic links, are fine. A non-folder in
// the way is an error.
platform::Error MkdirAll(const std::string& path, mode_t mode);

// Removes `path` and everything below it without following symbolic links. A
// path that does not exist is no error.
platform::Error RemoveAll(const std::string& path);

}  // namespace service::detail
