#pragma once
// Time layouts of the service. "Event time" is "YYYY-MM-DD HH:mm:ss.SSS" (23
// characters, no zone). Local time follows the process's TZ.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using TimePoint = std::chrono::system_clock::time_point;

// A date and time of day without a zone.
struct CivilTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;
  auto operator<=>(const CivilTime&) const = default;
};

// Strict "YYYY-MM-DD HH:mm:ss.SSS": exactly that shape and length, every field
// in range (including the day within its month). nullopt otherwise.
std::optional<CivilTime> ParseEventTime(std::string_view text);

// The instant of a civil time read in UTC, or in local time (TZ).
//
// Every local reading follows one fixed rule that no other call can change: a
// wall-clock time that occurs twice (the hour repeated when the clocks go
// back) is the earlier of its two instants; one that the clocks skip is read
// with the offset in force before the change. Any thread.
TimePoint FromCivilUtc(const CivilTime& c);
TimePoint FromCivilLocal(const CivilTime& c);

// The same to the whole second (nanos ignored), for any year 0 to 9999: a
// TimePoint holds only about 1678 to 2262, while stamps read from logs and
// names and the zero time (year 1) do not.
std::chrono::sys_seconds FromCivilUtcSeconds(const CivilTime& c);
std::chrono::sys_seconds FromCivilLocalSeconds(const CivilTime& c);

// A civil time read as local time (TZ) by the rule above, as a time_t; nanos
// ignored. Days, hours, minutes and seconds past their range carry over (day 32
// of a month is the 1st of the next). A time the zone cannot place is read as
// UTC.
std::time_t MakeLocalTime(const CivilTime& c);

CivilTime ToCivilUtc(TimePoint t);
// The civil time of a UTC second; for any year 0 to 9999, like
// FromCivilUtcSeconds.
CivilTime ToCivilUtcSeconds(std::chrono::sys_seconds t);
CivilTime ToCivilLocal(TimePoint t);

// "YYYY-MM-DD HH:mm:ss.SSS" of a civil time (milliseconds truncated).
std::string FormatEventTime(const CivilTime& c);
// "YYYY-MM-DD HH:mm:ss" of a civil time.
std::string FormatSeconds(const CivilTime& c);

// Local time of t as "YYYY-MM-DD HH:mm:ss.SSS".
std::string FormatLocalMillis(TimePoint t);
// UTC time of t as "YYYY-MM-DD HH:mm:ss" (the form of a point in time in a
// database filter).
std::string FormatUtcSeconds(TimePoint t);

int DaysInMonth(int year, int month);

}  // namespace platform
