/*
 * Captures the calling thread's return addresses with backtrace, turns them into text with
 * backtrace_symbols and demangles the C++ names in it. StackFrames and StackText swallow any
 * exception and return what they had built.
 */
#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// backtrace_symbols gives "binary(mangled+0x1a) [0x4011]"; demangle the part in
// brackets.
std::string Demangle(const char* symbol) {
  std::string text = symbol;
  std::size_t open = text.find('(');
  std::size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  // Unchanged when no name sits between "(" and "+", as in "bin(+0x1a)".
  if (open == std::string::npos || plus == std::string::npos ||
      plus == open + 1)
    return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
      std::free);
  // A C name such as "main" is not mangled, so status is nonzero and the text stays;
  // "bin(_Z3foov+0x1a)" becomes "bin(foo()+0x1a)".
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

std::vector<std::string> StackFrames() {
  std::vector<std::string> frames;
  try {
    void* addresses[64];
    int n = ::backtrace(addresses, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(
        ::backtrace_symbols(addresses, n), std::free);
    // Frame 0 is this function itself.
    for (int i = 1; i < n; ++i) {
      // Numbering restarts at #0 for the caller; with 64 addresses taken, at most 63 frames are
      // listed.
      std::string line = "#" + std::to_string(i - 1) + " ";
      line += symbols ? Demangle(symbols.get()[i]) : "?";
      frames.push_back(std::move(line));
    }
  } catch (...) {
  }
  return frames;
}

std::string StackText() {
  std::string out;
  try {
    for (const auto& frame : StackFrames()) {
      if (!out.empty()) out += '\n';
      out += frame;
    }
  } catch (...) {
  }
  return out;
}

std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform
