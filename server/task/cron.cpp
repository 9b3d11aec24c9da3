/*
 * Parses a six-field schedule into one bitset per field, then finds its next due time by walking a
 * local civil time forward. Parse splits the spec on blanks and tabs, and ParseField sets a bit
 * for each value a field allows; the two day fields also record whether they were a bare wildcard.
 * Next starts one whole second after the given time and checks month, day, hour, minute and second
 * in that order, jumping to the start of the next unit at the first mismatch. A full match is
 * converted back to an instant and kept only if it converts back to the same civil time.
 */
#include "task/cron.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

namespace task {
namespace {

using platform::CivilTime;
using platform::Error;

struct Bounds {
  const char* name;
  int min;
  int max;
};

constexpr Bounds kSecond{"second", 0, 59};
constexpr Bounds kMinute{"minute", 0, 59};
constexpr Bounds kHour{"hour", 0, 23};
constexpr Bounds kDom{"day of month", 1, 31};
constexpr Bounds kMonth{"month", 1, 12};
// 7 is Sunday as well; it is folded onto 0 after parsing.
constexpr Bounds kDow{"day of week", 0, 7};

// Empty pieces are kept: "1,,2" gives three parts, and the empty one then fails as a number. Once
// no separator is left, end is npos and substr takes the rest.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A plain decimal number; nullopt for anything else (a sign included).
std::optional<int> Number(std::string_view text) {
  // More than four characters is refused before parsing, so the value always fits an int, and
  // "00005" is rejected.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

Error FieldError(const std::string& what, std::string_view part) {
  return Error::Msg(what + ": " + std::string(part));
}

// Sets the bits of one field. `any` tells whether the field is a plain "*" or
// "?", which matters for the two day fields.
template <std::size_t N>
Error ParseField(std::string_view field, const Bounds& b, std::bitset<N>& bits,
                 bool& any) {
  any = field == "*" || field == "?";
  for (std::string_view part : Split(field, ',')) {
    std::vector<std::string_view> step_parts = Split(part, '/');
    if (step_parts.size() > 2) return FieldError("too many slashes", part);
    int step = 1;
    if (step_parts.size() == 2) {
      std::optional<int> n = Number(step_parts[1]);
      if (!n || *n < 1) return FieldError("bad step", part);
      step = *n;
    }
    std::string_view range = step_parts[0];
    int first = 0;
    int last = 0;
    if (range == "*" || range == "?") {
      first = b.min;
      last = b.max;
    } else {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2) return FieldError("too many hyphens", part);
      std::optional<int> lo = Number(ends[0]);
      if (!lo) return FieldError(std::string("bad ") + b.name, part);
      first = *lo;
      if (ends.size() == 2) {
        std::optional<int> hi = Number(ends[1]);
        if (!hi) return FieldError(std::string("bad ") + b.name, part);
        last = *hi;
      } else {
        // "a/n" runs to the field's end; a lone "a" is just a.
        last = step_parts.size() == 2 ? b.max : first;
      }
    }
    if (first < b.min) {
      return FieldError("beginning of range (" + std::to_string(first) +
                            ") below minimum (" + std::to_string(b.min) + ")",
                        part);
    }
    if (last > b.max) {
      return FieldError("end of range (" + std::to_string(last) +
                            ") above maximum (" + std::to_string(b.max) + ")",
                        part);
    }
    if (first > last) {
      return FieldError("beginning of range (" + std::to_string(first) +
                            ") beyond end of range (" + std::to_string(last) +
                            ")",
                        part);
    }
    // For example, hour "8-17/4" sets 8, 12 and 16; a day of week of 7 lands on bit 7, which Parse
    // folds onto Sunday.
    for (int v = first; v <= last; v += step) {
      bits.set(static_cast<std::size_t>(v % static_cast<int>(N)));
    }
  }
  return Error();
}

// Moves `c` to the start of the next day.
void NextDay(CivilTime& c) {
  c.hour = c.minute = c.second = 0;
  // DaysInMonth gives the rollover, so 28 February of a common year moves to 1 March.
  if (++c.day > platform::DaysInMonth(c.year, c.month)) {
    c.day = 1;
    if (++c.month > 12) {
      c.month = 1;
      ++c.year;
    }
  }
}

void NextMonth(CivilTime& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}

void NextHour(CivilTime& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) NextDay(c);
}

void NextMinute(CivilTime& c) {
  c.second = 0;
  if (++c.minute > 59) NextHour(c);
}

void NextSecond(CivilTime& c) {
  if (++c.second > 59) NextMinute(c);
}

// Day of week of a civil date, 0 for Sunday.
int Weekday(const CivilTime& c) {
  std::chrono::year_month_day ymd{std::chrono::year(c.year),
                                  std::chrono::month(c.month),
                                  std::chrono::day(c.day)};
  // c_encoding numbers Sunday 0 through Saturday 6, the same indexing as dow_.
  return static_cast<int>(
      std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding());
}

}  // namespace

platform::Result<CronSchedule> CronSchedule::Parse(std::string_view spec) {
  std::vector<std::string_view> fields;
  for (std::string_view f : Split(spec, ' ')) {
    // Runs of blanks and tabs separate fields like one blank.
    for (std::string_view g : Split(f, '\t')) {
      if (!g.empty()) fields.push_back(g);
    }
  }
  // For example, "0 0 * * *" gives "expected exactly 6 fields, found 5: 0 0 * * *".
  if (fields.size() != 6) {
    return Error::Msg("expected exactly 6 fields, found " +
                      std::to_string(fields.size()) + ": " + std::string(spec));
  }
  CronSchedule s;
  bool any = false;
  // Eight bits because the day-of-week range admits 7; bit 7 is merged into bit 0 below, so "5-7"
  // ends as Friday, Saturday and Sunday.
  std::bitset<8> dow;
  if (Error err = ParseField(fields[0], kSecond, s.second_, any); !err.ok())
    return err;
  if (Error err = ParseField(fields[1], kMinute, s.minute_, any); !err.ok())
    return err;
  if (Error err = ParseField(fields[2], kHour, s.hour_, any); !err.ok())
    return err;
  if (Error err = ParseField(fields[3], kDom, s.dom_, s.dom_any_); !err.ok())
    return err;
  if (Error err = ParseField(fields[4], kMonth, s.month_, any); !err.ok())
    return err;
  if (Error err = ParseField(fields[5], kDow, dow, s.dow_any_); !err.ok())
    return err;
  for (std::size_t d = 0; d < 7; ++d) s.dow_[d] = dow[d];
  if (dow[7]) s.dow_.set(0);
  return s;
}

bool CronSchedule::DayMatches(const CivilTime& c) const {
  bool dom = dom_[static_cast<std::size_t>(c.day)];
  bool dow = dow_[static_cast<std::size_t>(Weekday(c))];
  // With a bare wildcard in either day field, both must match: "0 0 0 * * 1" fires on Mondays
  // only, while "0 0 0 1 * 1" fires on the 1st and on every Monday.
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

std::optional<platform::TimePoint> CronSchedule::Next(
    platform::TimePoint t) const {
  // Flooring and then adding one second makes the result strictly later: a t of 10:00:00.4 starts
  // the search at 10:00:01.
  const auto start =
      std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(1);
  CivilTime c = platform::ToCivilLocal(start);
  c.nanos = 0;
  // The five-year bound ends the walk for a day that never matches, such as day 30 of month 2.
  const int last_year = c.year + 5;
  while (c.year <= last_year) {
    // Each Next step resets every finer unit to zero, so after a jump the smaller fields are
    // searched again from their minimum.
    if (!month_[static_cast<std::size_t>(c.month)]) {
      NextMonth(c);
    } else if (!DayMatches(c)) {
      NextDay(c);
    } else if (!hour_[static_cast<std::size_t>(c.hour)]) {
      NextHour(c);
    } else if (!minute_[static_cast<std::size_t>(c.minute)]) {
      NextMinute(c);
    } else if (!second_[static_cast<std::size_t>(c.second)]) {
      NextSecond(c);
    } else {
      std::time_t when = platform::MakeLocalTime(c);
      if (when == static_cast<std::time_t>(-1)) return std::nullopt;
      const auto due = std::chrono::system_clock::from_time_t(when);
      // A skipped local time comes back from mktime as another time of day;
      // a repeated one may come back as its earlier instant, before `start`.
      if (due >= start && platform::ToCivilLocal(due) == c) return due;
      // A mismatch means this local time was skipped or falls before start; stepping one second on
      // continues the walk instead of giving up.
      NextSecond(c);
    }
  }
  return std::nullopt;
}

}  // namespace task
