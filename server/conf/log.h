#pragma once
// The process-wide logger. Every log call of the service goes through LogInfo,
// LogWarn, LogError or LogCritical, which apply the message rules of
// platform::FormatMessage and stamp the line with the calling source file's
// base name and line:
//
//   conf::LogInfo("skarvel.conf is: %+v", &settings);
//   conf::LogError("save skarvel.conf err: ", err);
//
// Lines are written at once in the calling thread to every output, each output
// under its own lock, so lines of different threads never mix. The writes give
// the process-wide gate up (platform/gate.h), so do not log while holding
// another lock unless the gate was given up first. Logging never fails towards
// the caller: a console or stderr write that fails (EPIPE once the reader of a
// piped console has gone, or any other error) drops that line of that output
// only. The entry point ignores SIGPIPE, so such a write cannot end the
// process.

#include <source_location>
#include <string>
#include <string_view>

#include "platform/format.h"

namespace conf {

enum class LogLevel { kInfo, kWarning, kError, kCritical };

// Writes one finished message to every output. Any thread.
void WriteLog(LogLevel level, std::string_view source_file, int line,
              std::string_view message);

template <class... Args>
struct LogInfo {
  explicit LogInfo(const Args&... args,
                   std::source_location loc = std::source_location::current()) {
    WriteLog(LogLevel::kInfo, loc.file_name(), static_cast<int>(loc.line()),
             platform::FormatMessage(args...));
  }
};
template <class... Args>
LogInfo(const Args&...) -> LogInfo<Args...>;

template <class... Args>
struct LogWarn {
  explicit LogWarn(const Args&... args,
                   std::source_location loc = std::source_location::current()) {
    WriteLog(LogLevel::kWarning, loc.file_name(), static_cast<int>(loc.line()),
             platform::FormatMessage(args...));
  }
};
template <class... Args>
LogWarn(const Args&...) -> LogWarn<Args...>;

template <class... Args>
struct LogError {
  explicit LogError(const Args&... args, std::source_location loc =
                                             std::source_location::current()) {
    WriteLog(LogLevel::kError, loc.file_name(), static_cast<int>(loc.line()),
             platform::FormatMessage(args...));
  }
};
template <class... Args>
LogError(const Args&...) -> LogError<Args...>;

template <class... Args>
struct LogCritical {
  explicit LogCritical(
      const Args&... args,
      std::source_location loc = std::source_location::current()) {
    WriteLog(LogLevel::kCritical, loc.file_name(), static_cast<int>(loc.line()),
             platform::FormatMessage(args...));
  }
};
template <class... Args>
LogCritical(const Args&...) -> LogCritical<Args...>;

// Adds the file output on `log_file` (folder created with all missing parents,
// mode 0770; file opened for appending, mode 0660). Replaces an earlier file
// output. On failure a one-line notice goes to stderr and the process logs on
// the console only. Main thread, at start-up.
//
// The file is rotated when the local day (of platform::GetClock()) changes:
// at the first line of a later day, or by a timer thread at midnight. It is
// moved in its folder to "<name>.<YYYY-MM-DD>.<NNN>.log" (the day it was
// opened; NNN from 001, one more per rotation of this process), mode 0440,
// and a fresh file is opened. Then every "<name>*.log" of the folder last
// modified more than 10 x 24 hours ago is removed (never the live file).
// When the target name exists, or a rotation step fails, a notice goes to
// stderr and writing goes on into the current file; the next attempt is at
// the next change of day (after a taken name, with the next number). A file
// removed from under the process is started afresh at that point.
void SetupFileOutput(const std::string& log_file);

// The console output (stdout) is on from process start. Test seams are in
// conf/log_test_hooks.h.

}  // namespace conf
