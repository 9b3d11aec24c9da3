#pragma once
// The log-content test: does a log file's span of stamped lines belong to an
// event's window?

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace service {

// A point in time wide enough for every event time the service handles (years 1
// to 9999).
using EventInstant = std::chrono::sys_time<std::chrono::microseconds>;

// Returns `path` when the file passes the log-content test for the event at
// `eventTime` with a window of `logTime` minutes, and "" when it does not or
// cannot be read.
//
// The file is read as lines split at line feeds (a carriage return before a
// line feed dropped, a last line without one counted); a line of 10,485,760
// bytes or more, or a read error, ends the reading and the lines before it are
// used. Only the first 50 bytes of a line count. The first stamp F is the stamp
// of the first stamped line among all but the last line, the last stamp L that
// of the last stamped line (kZeroTime when none). With E the event and W the
// window in seconds: taken when E-L < W if L <= E, else when L-E < W or F <= E
// or F-E < W.
//
// Only a regular file or a pipe is read: anything else (a folder, a device
// such as a link to /dev/urandom, a socket) counts as a file without stamps and
// is not opened.
//
// Logs (warning) "Check log file %s failed: %v" when the lookup fails other
// than by absence and "Open log file %s failed: %v" when the file cannot be
// opened; nothing else. Any thread.
std::string ReadFIleLastLine(const std::string& path, EventInstant eventTime,
                             std::int64_t logTime);

namespace detail {

inline constexpr std::size_t kMaxLine = 10485760;

// Sizes of the reading; tests shrink them to reach every boundary with small
// files.
struct ScanLimits {
  // A line this long or longer (without its line feed) ends the reading.
  std::size_t max_line = kMaxLine;
  // Size of the forward reads; never more than max_line is used.
  std::size_t block = 1 << 20;
  // Size of the backward reads towards the last stamp.
  std::size_t back_chunk = 64 << 10;
};

struct LogStamps {
  std::chrono::sys_seconds first;  // F
  std::chrono::sys_seconds last;   // L
};

// F and L of an open file. Regular files are read forward in large blocks until
// the first stamp is found (and, when the file can hold an overlong line, on to
// its end looking at line ends only), then backward from the end of the read
// part to the last stamp.
LogStamps ScanLogStamps(int fd, const ScanLimits& limits);

// The same by one forward pass over every line; used for files that cannot be
// read at an offset (pipes and the like).
LogStamps ScanLogStampsStreaming(int fd, const ScanLimits& limits);

// The decision of the test in whole seconds; W = 60 * logTime (saturated).
bool LogFitsWindow(const LogStamps& stamps, std::chrono::sys_seconds event,
                   std::int64_t logTime);

// 60 * minutes, saturated at the int64 bounds.
std::int64_t WindowSeconds(std::int64_t minutes);

}  // namespace detail
}  // namespace service
