#pragma once
// Removal of the compression's temporary folders. Error texts name the
// operation and the path.

#include <string>

#include "platform/error.h"

namespace service::detail {

// The failure of the system call that just failed, as "<op> <path>[ <path2>]:
// <reason>". Reads errno before anything else can change it.
platform::Error SysError(const char* op, const std::string& path,
                         const std::string& path2 = std::string());

// Removes `path` and everything below it without following symbolic links, so
// linked folders and the other names of hard-linked files stay untouched. A
// path that does not exist is no error.
platform::Error RemoveAll(const std::string& path);

}  // namespace service::detail
