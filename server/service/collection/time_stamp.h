#pragma once
// Timestamps that the file selection reads from log lines and from file names.
// Every stamp is a local time of the machine (TZ) and is kept to the whole
// second.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace re2 {
class RE2;
}

namespace service {

// 1 January of year 1, 00:00:00 UTC: the time of a stamp that fits no layout,
// or of one that was not found at all. It lies more than 2,000 years before any
// real event.
inline constexpr std::chrono::sys_seconds kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// Reads a stamp found in a log line: the first comma is removed, then the
// layouts "MM/DD/YY hh:mm:ss", "MM/DD/YYYY hh:mm:ss", "YYYY-MM-DDThh:mm:ss",
// "YYYY/MM/DD hh:mm:ss" and "YYYY-MM-DD hh:mm:ss" are tried in this order (hh
// one or two digits, every other field its exact width, values in range,
// nothing after). kZeroTime when none reads the whole text. Never fails. Any
// thread.
std::chrono::sys_seconds DateTimeProcessingFun(std::string_view dateTime);

// Reads a stamp found in a file name: every "_" and "-" removed, the remaining
// 14 digits as year, month, day, hour, minute, second. Errors: "file name does
// not contain date time" for the empty text; a "parsing time ..." text for
// anything else that is no valid time. Any thread.
platform::Result<std::chrono::sys_seconds> ParseFileNameTime(
    std::string_view dateTime);

// Compiles the process-wide name-stamp pattern (start-up step after the
// database set-up). Idempotent and thread-safe; fileNameTimeRegexp() also
// compiles it on first use.
void InitFileNameTimeRegexp();

// The name-stamp pattern "(\d{4})(\d{2})(\d{2})[_-]?(\d{2})(\d{2})(\d{2})",
// shared read-only.
const re2::RE2& fileNameTimeRegexp();

namespace detail {

// Reads `text` with a layout made of the tokens YYYY, YY, MM, DD, hh (one or
// two digits), mm, ss and literal characters; the whole text must be used and
// every value be in range. A two-digit year 69-99 means 1969-1999, 00-68 means
// 2000-2068.
std::optional<platform::CivilTime> ParseLayout(std::string_view text,
                                               std::string_view layout);

// True when the bytes can hold a log stamp at all: every stamp shape contains a
// digit, ":", two digits and ":". Lets the reader skip the expression on most
// lines that cannot match.
bool MayHoldStamp(std::string_view head);

// The leftmost match of the log-line stamp pattern in `head` (at most 50 bytes
// of a line), or nullopt. The view points into `head`.
std::optional<std::string_view> FindLogStamp(std::string_view head);

// The stamp of one line head: nullopt when the pattern does not match,
// otherwise the matched text read by DateTimeProcessingFun (kZeroTime when it
// fits no layout).
std::optional<std::chrono::sys_seconds> StampOfLine(std::string_view head);

}  // namespace detail
}  // namespace service
