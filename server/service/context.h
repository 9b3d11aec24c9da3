#pragma once
// The cancellation context a task carries from its producer to the compression
// run and on to the archive builder and the progress writer. Its source side
// (std::stop_source) is the task's cancel function. Nothing in a compression
// run looks at it: a started run always runs to its end.

#include <stop_token>

namespace service {

using Context = std::stop_token;

}  // namespace service
