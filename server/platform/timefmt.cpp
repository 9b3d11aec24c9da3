#include "platform/timefmt.h"

#include <cstdio>
#include <ctime>

namespace platform {
namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::chrono::sys_days ToDays(const CivilTime& c) {
  return std::chrono::sys_days(
      std::chrono::year(c.year) /
      std::chrono::month(static_cast<unsigned>(c.month)) /
      std::chrono::day(static_cast<unsigned>(c.day)));
}

// The offset from UTC (seconds east) in force at `t` in the local zone.
std::optional<long> OffsetAt(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

}  // namespace

std::time_t MakeLocalTime(const CivilTime& c) {
  return static_cast<std::time_t>(
      FromCivilLocalSeconds(c).time_since_epoch().count());
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::optional<CivilTime> ParseEventTime(std::string_view s) {
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' ||
      s[13] != ':' || s[16] != ':' || s[19] != '.') {
    return std::nullopt;
  }
  CivilTime c;
  int ms = 0;
  if (!Digits(s, 0, 4, c.year) || !Digits(s, 5, 2, c.month) ||
      !Digits(s, 8, 2, c.day) || !Digits(s, 11, 2, c.hour) ||
      !Digits(s, 14, 2, c.minute) || !Digits(s, 17, 2, c.second) ||
      !Digits(s, 20, 3, ms)) {
    return std::nullopt;
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59 ||
      c.second > 59) {
    return std::nullopt;
  }
  c.nanos = ms * 1000000;
  return c;
}

TimePoint FromCivilUtc(const CivilTime& c) {
  auto t = ToDays(c) + std::chrono::hours(c.hour) +
           std::chrono::minutes(c.minute) + std::chrono::seconds(c.second) +
           std::chrono::nanoseconds(c.nanos);
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

TimePoint FromCivilLocal(const CivilTime& c) {
  std::time_t t = MakeLocalTime(c);
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<TimePoint::duration>(
             std::chrono::nanoseconds(c.nanos));
}

std::chrono::sys_seconds FromCivilUtcSeconds(const CivilTime& c) {
  return ToDays(c) + std::chrono::hours(c.hour) +
         std::chrono::minutes(c.minute) + std::chrono::seconds(c.second);
}

std::chrono::sys_seconds FromCivilLocalSeconds(const CivilTime& c) {
  // mktime with tm_isdst = -1 is not used: for an hour that occurs twice its
  // pick depends on the conversion made before (by any thread), so the same
  // stamp could mean two instants. Only localtime_r is asked here, which
  // depends on nothing but the instant and the zone.
  const std::chrono::sys_seconds naive = FromCivilUtcSeconds(c);
  const std::time_t n = naive.time_since_epoch().count();
  // Every zone's offset lies within about a day of UTC, and zones change their
  // offset far less often than every two days, so the offsets in force two
  // days either side (and at the naive reading itself) are all the candidates.
  constexpr std::time_t kReach = 2 * 24 * 60 * 60;
  const std::optional<long> before = OffsetAt(n - kReach);
  const std::optional<long> at = OffsetAt(n);
  const std::optional<long> after = OffsetAt(n + kReach);
  if (!before || !at || !after) return naive;  // outside what the zone knows
  std::optional<std::time_t> earliest;
  for (long offset : {*before, *at, *after}) {
    const std::time_t t = n - offset;
    // The candidate reads back as the same wall-clock time exactly when the
    // offset is the one in force at it.
    if (OffsetAt(t) != offset) continue;
    if (!earliest || t < *earliest) earliest = t;
  }
  // In a gap (the clock skips the time) the offset in force before the change
  // reads it, as a clock that was not put forward would.
  return std::chrono::sys_seconds(
      std::chrono::seconds(earliest ? *earliest : n - *before));
}

CivilTime ToCivilUtc(TimePoint t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(t - days);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  std::int64_t ns = rest.count();
  c.hour = static_cast<int>(ns / 3600000000000LL);
  c.minute = static_cast<int>(ns / 60000000000LL % 60);
  c.second = static_cast<int>(ns / 1000000000LL % 60);
  c.nanos = static_cast<int>(ns % 1000000000LL);
  return c;
}

CivilTime ToCivilUtcSeconds(std::chrono::sys_seconds t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss<std::chrono::seconds> hms(t - days);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  return c;
}

CivilTime ToCivilLocal(TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = static_cast<int>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  return c;
}

std::string FormatEventTime(const CivilTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year,
                c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1000000);
  return buf;
}

std::string FormatSeconds(const CivilTime& c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year,
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string FormatLocalMillis(TimePoint t) {
  return FormatEventTime(ToCivilLocal(t));
}

std::string FormatUtcSeconds(TimePoint t) {
  return FormatSeconds(ToCivilUtc(t));
}

}  // namespace platform
