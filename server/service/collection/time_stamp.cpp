/*
 * Turns stamps from log-line heads and file names into whole-second local instants. A line head
 * first passes the byte scan MayHoldStamp, then the shared stamp pattern, and the matched text is
 * tried against fixed layouts by ParseLayout, which reads each field with FixedDigits and checks
 * it with InRange before FromCivilLocalSeconds converts it. File names lose their separators and
 * must leave exactly 14 digits. Both patterns are compiled once with the same Latin-1 options and
 * then only read, so any thread may use them.
 */
#include "service/collection/time_stamp.h"

#include <re2/re2.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/text.h"

namespace service {
namespace {

RE2::Options PatternOptions() {
  // The patterns are pure ASCII; Latin-1 reads any byte of a name or a cut line
  // as one character, so invalid UTF-8 can neither break nor shift a match.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& LogStampPattern() {
  // A function-local static is built once on first call, and C++ makes that first build
  // thread-safe.
  static const RE2 pattern(
      R"(\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\b|\b\d{1,2}/\d{1,2}/\d{2} \d{2}:\d{2}:\d{2}\b|)"
      R"(\b(\d{4}\/\d{2}\/\d{2}\s\d{2}:\d{2}:\d{2})\b|(\d{2}/\d{2}/\d{4}), (\d{1,2}:\d{2}:\d{2}))",
      PatternOptions());
  return pattern;
}

// Stays null until InitFileNameTimeRegexp runs; fileNameTimeRegexp calls it first, so its
// dereference always sees the compiled pattern.
std::once_flag name_pattern_once;
const RE2* name_pattern = nullptr;

using platform::IsDigit;

// Reads exactly `n` digits at `pos`.
bool FixedDigits(std::string_view s, std::size_t& pos, std::size_t n,
                 int& out) {
  // Checked before the loop, so a short text fails without reading past its end; on any failure
  // `pos` and `out` are left unchanged.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool InRange(const platform::CivilTime& c) {
  // Hour, minute and second need only an upper bound, since FixedDigits reads digits alone and
  // cannot give a negative value.
  return c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         c.day <= platform::DaysInMonth(c.year, c.month) && c.hour <= 23 &&
         c.minute <= 59 && c.second <= 59;
}

}  // namespace

void InitFileNameTimeRegexp() {
  std::call_once(name_pattern_once, [] {
    static const RE2 pattern(
        R"((\d{4})(\d{2})(\d{2})[_-]?(\d{2})(\d{2})(\d{2}))", PatternOptions());
    name_pattern = &pattern;
  });
}

const RE2& fileNameTimeRegexp() {
  InitFileNameTimeRegexp();
  return *name_pattern;
}

std::chrono::sys_seconds DateTimeProcessingFun(std::string_view dateTime) {
  std::string text(dateTime);
  // Only the first comma goes: "05/14/2024, 13:02:07" becomes "05/14/2024 13:02:07". The YY layout
  // then reads "20", expects a space, meets "2" and fails, so the second layout reads it.
  if (auto comma = text.find(','); comma != std::string::npos)
    text.erase(comma, 1);
  static constexpr std::string_view kLayouts[] = {
      "MM/DD/YY hh:mm:ss", "MM/DD/YYYY hh:mm:ss", "YYYY-MM-DDThh:mm:ss",
      "YYYY/MM/DD hh:mm:ss", "YYYY-MM-DD hh:mm:ss"};
  for (std::string_view layout : kLayouts) {
    if (auto civil = detail::ParseLayout(text, layout)) {
      return platform::FromCivilLocalSeconds(*civil);
    }
  }
  return kZeroTime;
}

platform::Result<std::chrono::sys_seconds> ParseFileNameTime(
    std::string_view dateTime) {
  if (dateTime.empty())
    return platform::Error::Msg("file name does not contain date time");
  std::string digits;
  for (char c : dateTime) {
    // "20240514_130207" becomes "20240514130207".
    if (c != '_' && c != '-') digits += c;
  }
  auto civil = detail::ParseLayout(digits, "YYYYMMDDhhmmss");
  // The 14-digit layout must not let a one-digit hour shift the fields after
  // it.
  if (!civil || digits.size() != 14) {
    return platform::Error::Msg("parsing time \"" + digits +
                                "\": not a valid date and time");
  }
  return platform::FromCivilLocalSeconds(*civil);
}

namespace detail {

std::optional<platform::CivilTime> ParseLayout(std::string_view text,
                                               std::string_view layout) {
  platform::CivilTime c;
  std::size_t pos = 0;
  std::size_t i = 0;
  // YYYY is tested before YY so four Y's are one token; month MM and minute mm differ only by
  // case.
  auto starts = [&](std::string_view token) {
    return layout.substr(i, token.size()) == token;
  };
  while (i < layout.size()) {
    if (starts("YYYY")) {
      if (!FixedDigits(text, pos, 4, c.year)) return std::nullopt;
      i += 4;
    } else if (starts("YY")) {
      int yy = 0;
      if (!FixedDigits(text, pos, 2, yy)) return std::nullopt;
      c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
      i += 2;
    } else if (starts("MM")) {
      if (!FixedDigits(text, pos, 2, c.month)) return std::nullopt;
      i += 2;
    } else if (starts("DD")) {
      if (!FixedDigits(text, pos, 2, c.day)) return std::nullopt;
      i += 2;
    } else if (starts("hh")) {
      // One digit, or two when a second digit follows.
      std::size_t n = pos + 1 < text.size() && IsDigit(text[pos + 1]) ? 2 : 1;
      if (!FixedDigits(text, pos, n, c.hour)) return std::nullopt;
      i += 2;
    } else if (starts("mm")) {
      if (!FixedDigits(text, pos, 2, c.minute)) return std::nullopt;
      i += 2;
    } else if (starts("ss")) {
      if (!FixedDigits(text, pos, 2, c.second)) return std::nullopt;
      i += 2;
    } else {
      // Any other layout character, such as 'T', '/' or ' ', must match the text byte for byte.
      if (pos >= text.size() || text[pos] != layout[i]) return std::nullopt;
      ++pos;
      ++i;
    }
  }
  // Trailing text fails the layout: "2024-05-14T13:02:07Z" fits none, so DateTimeProcessingFun
  // gives kZeroTime.
  if (pos != text.size() || !InRange(c)) return std::nullopt;
  return c;
}

bool MayHoldStamp(std::string_view head) {
  const char* data = head.data();
  std::size_t n = head.size();
  // A colon with a digit before it and two digits and a colon after it.
  for (std::size_t i = 1; i + 3 < n;) {
    const void* hit = std::memchr(data + i, ':', n - 3 - i);
    if (hit == nullptr) return false;
    std::size_t k = static_cast<const char*>(hit) - data;
    if (IsDigit(data[k - 1]) && IsDigit(data[k + 1]) && IsDigit(data[k + 2]) &&
        data[k + 3] == ':') {
      return true;
    }
    // The search resumes just after the rejected colon.
    i = k + 1;
  }
  return false;
}

std::optional<std::string_view> FindLogStamp(std::string_view head) {
  re2::StringPiece match;
  // UNANCHORED finds the leftmost match anywhere in `head`; one submatch asks for the whole match
  // only.
  if (!LogStampPattern().Match(re2::StringPiece(head.data(), head.size()), 0,
                               head.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  return std::string_view(match.data(), match.size());
}

std::optional<std::chrono::sys_seconds> StampOfLine(std::string_view head) {
  if (!MayHoldStamp(head)) return std::nullopt;
  auto match = FindLogStamp(head);
  if (!match) return std::nullopt;
  return DateTimeProcessingFun(*match);
}

}  // namespace detail
}  // namespace service
