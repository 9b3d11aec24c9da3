#pragma once
// Selection of a folder's entries that belong to an event: by the stamps inside
// log files, by modification time, or by the stamp in the entries' names,
// measured against the event time and the report's log window.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "service/collection/compress_source.h"
#include "service/collection/log_content.h"

namespace service {

// Selection modes (the fileType of GetFileList).
// The name contains the filter; the log-content test.
inline constexpr int SelectByLogContent = 1;
// The name contains the filter, no folder; the modification time.
inline constexpr int SelectByModTime = 2;
// The stamp in the name; the filter is ignored, folders are taken too.
inline constexpr int SelectByNameTime = 3;

// The entries of `folder` that belong to the event at `eventTime` with a window
// of `logTime` minutes before it, each as the folder joined with its name and
// its folder flag. A negative logTime takes every entry (names beginning with
// "." too) in ascending byte order, whatever the mode and filter; otherwise the
// order is not part of the contract. `str` must occur in the name
// (case-sensitive; "" matches all) in modes 1 and 2. Any other mode gives
// nothing.
//
// Never fails: a folder that cannot be listed gives an empty list. Logs the
// warning "Skip file %s: read file info failed: %v" (name, error) when a mode-2
// candidate's time cannot be read, and the log-content test's warnings
// (ReadFIleLastLine). Log files are judged by a small fixed pool of threads
// that ends before the call returns. Any thread.
std::vector<compressSource> GetFileList(const std::string& folder,
                                        const std::string& str, int fileType,
                                        EventInstant eventTime,
                                        std::int64_t logTime);

namespace detail {

// The window test of modes 2 and 3, in whole seconds with d = event - t: the
// entry fits when |d| < 5 or 0 <= d <= 60 * logTime.
bool InWindow(std::chrono::sys_seconds t, std::chrono::sys_seconds event,
              std::int64_t logTime);

// How many log files are judged at once in mode 1.
inline constexpr unsigned kLogCheckWorkers = 4;

}  // namespace detail
}  // namespace service
