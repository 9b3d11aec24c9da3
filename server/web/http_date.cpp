/*
 * Converts between time_t and the HTTP date texts by hand. FormatHttpDate writes IMF-fixdate from
 * gmtime_r's fields through the two name tables. ParseHttpDate tells the three accepted forms
 * apart by their length and fixed separators, and reads each field at its fixed offset with
 * Digits, ParseClock and MonthIndex. It then hands the filled std::tm to Finish, which
 * range-checks it and converts it with timegm as UTC.
 */
#include "web/http_date.h"

#include <cstdio>
#include <cstring>

namespace web {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strptime depends on the locale for names; the forms are fixed English, so
// parse by hand.
int MonthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i;
  }
  return -1;
}

// Accepts only a non-empty run of ASCII digits; each caller passes a substring of at most four
// characters, so `out` stays small.
bool Digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Expects exactly "HH:MM:SS"; a second of 60 is let through.
bool ParseClock(std::string_view s, std::tm& tm) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' &&
         Digits(s.substr(0, 2), tm.tm_hour) &&
         Digits(s.substr(3, 2), tm.tm_min) &&
         Digits(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 &&
         tm.tm_min < 60 && tm.tm_sec < 61;
}

// MonthIndex's -1 for an unknown month name fails here, as does a day outside 1..31.
std::optional<std::time_t> Finish(std::tm& tm) {
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  return timegm(&tm);
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text.substr(25) == " GMT") {
    if (!Digits(text.substr(5, 2), tm.tm_mday) ||
        !Digits(text.substr(12, 4), year) ||
        !ParseClock(text.substr(17, 8), tm))
      return std::nullopt;
    tm.tm_mon = MonthIndex(text.substr(8, 3));
    tm.tm_year = year - 1900;
    return Finish(tm);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  std::size_t comma = text.find(", ");
  if (comma != std::string_view::npos && text.size() == comma + 24 &&
      text.substr(comma + 20) == " GMT") {
    std::string_view rest = text.substr(comma + 2);
    if (rest[2] != '-' || rest[6] != '-' ||
        !Digits(rest.substr(0, 2), tm.tm_mday) ||
        !Digits(rest.substr(7, 2), year) || !ParseClock(rest.substr(10, 8), tm))
      return std::nullopt;
    tm.tm_mon = MonthIndex(rest.substr(3, 3));
    // Two-digit years from 70 to 99 stay in the 1900s, and 00 to 69 move to the 2000s: "94" gives
    // 1994 and "06" gives 2006.
    tm.tm_year = year < 70 ? year + 100 : year;
    return Finish(tm);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' &&
      text[10] == ' ') {
    // asctime pads a one-digit day with a space ("Nov  6"), which is dropped before Digits reads
    // it.
    std::string_view day = text.substr(8, 2);
    if (day[0] == ' ') day.remove_prefix(1);
    if (!Digits(day, tm.tm_mday) || !ParseClock(text.substr(11, 8), tm) ||
        !Digits(text.substr(20, 4), year))
      return std::nullopt;
    tm.tm_mon = MonthIndex(text.substr(4, 3));
    tm.tm_year = year - 1900;
    return Finish(tm);
  }
  return std::nullopt;
}

}  // namespace web
