#pragma once
// Test seams of the logger: where the console lines and notices go, a sink
// that sees every log call, the file output's reset and the midnight timer.
// Tests and benchmarks only; of the service only log.cpp includes this header,
// for the setters.

#include <functional>
#include <string_view>

#include "conf/log.h"
#include "platform/scoped_test_hook.h"

namespace conf {

// A sink that also receives every log call (level, source base name, line,
// message), on the logging thread.
using LogSinkForTest =
    std::function<void(LogLevel level, std::string_view source_file, int line,
                       std::string_view message)>;

// Installs `sink` (an empty function removes it) and returns the previous
// one. Any thread. Prefer ScopedLogSink.
LogSinkForTest SetLogSinkForTest(LogSinkForTest sink);

namespace detail {

// Where the console lines and the notices go (stdout and stderr by default).
// Return the previous descriptor. Prefer ScopedLogFds.
int SetConsoleFdForTest(int fd);
int SetNoticeFdForTest(int fd);

// Closes the file output and forgets its rotation counter.
void ResetFileOutputForTest();

// Wakes the midnight timer and returns once it has made one check of the day.
void RunRotationTimerForTest();

}  // namespace detail

// RAII: `sink` sees every log call for the scope; the previous sink is back
// afterwards.
using ScopedLogSink =
    platform::ScopedTestHook<LogSinkForTest, &SetLogSinkForTest>;

// RAII: console lines go to `console_fd` and notices to `notice_fd` for the
// scope (the caller owns both); afterwards the file output a test may have set
// up is closed and the previous descriptors are back.
class ScopedLogFds {
 public:
  ScopedLogFds(int console_fd, int notice_fd)
      : previous_console_(detail::SetConsoleFdForTest(console_fd)),
        previous_notice_(detail::SetNoticeFdForTest(notice_fd)) {}
  ScopedLogFds(const ScopedLogFds&) = delete;
  ScopedLogFds& operator=(const ScopedLogFds&) = delete;
  ~ScopedLogFds() {
    detail::ResetFileOutputForTest();
    detail::SetConsoleFdForTest(previous_console_);
    detail::SetNoticeFdForTest(previous_notice_);
  }

 private:
  int previous_console_;
  int previous_notice_;
};

}  // namespace conf
