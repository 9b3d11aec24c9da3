/*
 * Checks RFC 3339 date-times by fixed positions and range-checked digit runs; Rfc3339Time keeps
 * only text that passes and writes the zero time when empty.
 */
#include "type_def/issue_info.h"

#include "platform/timefmt.h"

namespace type_def {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number of s[at, at + n) when all its bytes are digits and it lies
// in [min, max]; -1 otherwise.
int Number(std::string_view s, std::size_t at, std::size_t n, int min,
           int max) {
  int v = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (!IsDigit(s[k])) return -1;
    v = v * 10 + (s[k] - '0');
  }
  // The callers pass only non-negative ranges and fields of at most four digits, so the result
  // fits an int and -1 cannot be a valid value.
  return v >= min && v <= max ? v : -1;
}

}  // namespace

bool IsRfc3339DateTime(std::string_view s) {
  constexpr std::size_t kDateTime = 19;  // "2006-01-02T15:04:05"
  // At least the 19 date-time bytes plus "Z"; every fixed index checked below is within this
  // length.
  if (s.size() < kDateTime + 1) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  int year = Number(s, 0, 4, 0, 9999);
  int month = Number(s, 5, 2, 1, 12);
  if (year < 0 || month < 0) return false;
  // The day's upper bound comes from DaysInMonth of the parsed year and month, which is why both
  // are parsed first.
  if (Number(s, 8, 2, 1, platform::DaysInMonth(year, month)) < 0 ||
      Number(s, 11, 2, 0, 23) < 0 || Number(s, 14, 2, 0, 59) < 0 ||
      Number(s, 17, 2, 0, 59) < 0) {
    return false;
  }
  std::string_view rest = s.substr(kDateTime);
  if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1])) {
    // Index 1 is already a digit; a lone "." is left in rest and fails the zone checks.
    std::size_t n = 2;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    rest.remove_prefix(n);
  }
  if (rest == "Z") return true;
  // Only a zone of exactly "+HH:MM" or "-HH:MM" is left, e.g. "+08:00": hours 0-23, minutes 0-59.
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
         rest[3] == ':' && Number(rest, 1, 2, 0, 23) >= 0 &&
         Number(rest, 4, 2, 0, 59) >= 0;
}

bool Rfc3339Time::ReadJsonText(std::string_view s) {
  // A rejected string leaves text as it was.
  if (!IsRfc3339DateTime(s)) return false;
  text.assign(s);
  return true;
}

std::string Rfc3339Time::JsonText() const {
  return text.empty() ? std::string("0001-01-01T00:00:00Z") : text;
}

}  // namespace type_def
