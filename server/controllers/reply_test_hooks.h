#pragma once
// Test seam of the reply writer (controllers/reply.h). Tests only; of the
// service only reply.cpp includes this header, for the setter.

#include <string>

#include "platform/scoped_test_hook.h"

namespace controllers {

// While `message` is not empty, encoding every JSON reply fails with it, as a
// failed encoding does: the reply is a 500 with that text and the handler gets
// the error. Returns the previous message. Any thread.
std::string SetReplyFailureForTest(std::string message);

// RAII form of the above.
using ScopedReplyFailure =
    platform::ScopedTestHook<std::string, &SetReplyFailureForTest>;

}  // namespace controllers
