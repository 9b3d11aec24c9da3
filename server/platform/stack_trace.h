#pragma once
// The stack of the calling thread as text, for guards that log an unexpected
// failure.

#include <exception>
#include <string>
#include <vector>

namespace platform {

// One text per frame of the calling thread, innermost first ("#0 function+0x1a
// [0x4011]"), names demangled where the symbol table allows. Never throws;
// empty when unavailable.
std::vector<std::string> StackFrames();

// StackFrames joined with line feeds.
std::string StackText();

// The text of a caught failure: what() of a std::exception, "unknown
// exception" for anything else. Never throws.
std::string FailureText(const std::exception_ptr& failure);

}  // namespace platform
