#pragma once
// Six-field schedule expressions, the first field being the second:
//
//   second minute hour day-of-month month day-of-week
//
// Each field is "*" (or "?"), a number, a range "a-b", a step "*/n", "a-b/n"
// or "a/n" (from a to the field's end), or a comma list of these. Ranges:
// second and minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of
// week 0-6 with 0 for Sunday (7 is taken as Sunday too). When both day fields
// are restricted a day matches either of them; otherwise both must match.
// Times are the machine's local time (TZ).

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace task {

class CronSchedule {
 public:
  // The schedule of `spec`, or an error naming the field that cannot be read
  // ("expected exactly 6 fields, found 5: ...", "end of range (61) above
  // maximum (59): 0-61", ...).
  static platform::Result<CronSchedule> Parse(std::string_view spec);

  // The first due time strictly after `t`, to the whole second, in local
  // time; nullopt when none comes within five years (a day that never exists,
  // such as 30 February). A local time that the clock skips (the gap of a
  // change to summer time) is never due; one that occurs twice is due at its
  // first occurrence. Any thread.
  std::optional<platform::TimePoint> Next(platform::TimePoint t) const;

 private:
  std::bitset<60> second_;
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1-31
  std::bitset<13> month_;  // 1-12
  std::bitset<7> dow_;
  bool dom_any_ = false;
  bool dow_any_ = false;

  bool DayMatches(const platform::CivilTime& c) const;
};

}  // namespace task
