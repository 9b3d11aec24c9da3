#pragma once
// Removal of the compression's temporary folders. Error texts name the
// operation and the path.

#include <string>

#include "platform/error.h"

namespace service::detail {

// Removes `path` and everything below it without following symbolic links, so
// linked folders and the other names of hard-linked files stay untouched. A
// path that does not exist is no error.
platform::Error RemoveAll(const std::string& path);

}  // namespace service::detail
