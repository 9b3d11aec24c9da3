#include "service/collection/time_stamp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/timefmt.h"
#include "support/scoped_tz.h"

namespace {

using std::chrono::sys_seconds;
using testing_support::ScopedTz;

class TimeStampTest : public ::testing::Test {
 protected:
  ScopedTz tz_{"UTC"};
};

sys_seconds At(int y, int mo, int d, int h, int mi, int s) {
  return platform::FromCivilUtcSeconds(
      platform::CivilTime{y, mo, d, h, mi, s, 0});
}

TEST_F(TimeStampTest, DateTimeProcessingFunReadsEachLayoutAndRejectsTheRest) {
  const sys_seconds zero = service::kZeroTime;
  struct Case {
    const char* text;
    sys_seconds want;
  } cases[] = {
      {"05/01/24 10:00:00", At(2024, 5, 1, 10, 0, 0)},
      {"05/01/69 10:00:00", At(1969, 5, 1, 10, 0, 0)},
      {"05/01/68 10:00:00", At(2068, 5, 1, 10, 0, 0)},
      {"05/01/2024 9:05:06", At(2024, 5, 1, 9, 5, 6)},
      {"05/01/2024, 9:05:06", At(2024, 5, 1, 9, 5, 6)},
      {"05/01/2024, 19:05:06", At(2024, 5, 1, 19, 5, 6)},
      {"2024-05-01T10:00:00", At(2024, 5, 1, 10, 0, 0)},
      {"2024/05/01 10:00:00", At(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01 10:00:00", At(2024, 5, 1, 10, 0, 0)},
      {"2024-02-29T23:59:59", At(2024, 2, 29, 23, 59, 59)},
      {"0001-01-01T00:00:00", zero},
      // Not fitting any layout.
      {"5/1/24 10:00:00", zero},       // one-digit month and day
      {"2024/05/01\t10:00:00", zero},  // white space other than a blank
      {"2024-13-01T10:00:00", zero},   // month 13
      {"2023-02-29T10:00:00", zero},   // no such day
      {"2024-05-01T24:00:00", zero},   // hour 24
      {"2024-05-01T10:60:00", zero},   // minute 60
      {"2024-05-01T10:00:00Z", zero},  // something after
      {"2024-05-01T10:00", zero},      // cut short
      {"05/01/2024, 9:5:06", zero},    // one-digit minute
      {"", zero},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::DateTimeProcessingFun(c.text), c.want) << c.text;
  }
}

TEST_F(TimeStampTest, StampsAreReadInTheLocalZone) {
  ScopedTz east("XYZ-2");  // two hours east of UTC, no daylight saving
  EXPECT_EQ(service::DateTimeProcessingFun("2024-05-01T10:00:00"),
            At(2024, 5, 1, 8, 0, 0));
  auto name = service::ParseFileNameTime("20240501_100000");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, At(2024, 5, 1, 8, 0, 0));
}

// Central European rules written out, so no zone database is needed: summer
// time from the last Sunday of March 02:00 to the last Sunday of October 03:00.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Each way a local wall-clock time becomes an instant: a stamp inside a log, a
// stamp in a file name, and the event time of a report.
struct LocalReader {
  const char* name;
  sys_seconds (*read)(const platform::CivilTime& c);
};

sys_seconds ReadAsLogStamp(const platform::CivilTime& c) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c.year,
                c.month, c.day, c.hour, c.minute, c.second);
  return service::DateTimeProcessingFun(text);
}

sys_seconds ReadAsNameStamp(const platform::CivilTime& c) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", c.year, c.month,
                c.day, c.hour, c.minute, c.second);
  auto t = service::ParseFileNameTime(text);
  return t.ok() ? *t : service::kZeroTime;
}

sys_seconds ReadAsEventTime(const platform::CivilTime& c) {
  return std::chrono::floor<std::chrono::seconds>(platform::FromCivilLocal(c));
}

TEST(LocalTimeRule, OneInstantPerWallClockTimeWhateverWasReadBefore) {
  ScopedTz berlin(kBerlin);
  const LocalReader readers[] = {{"log stamp", ReadAsLogStamp},
                                 {"name stamp", ReadAsNameStamp},
                                 {"event time", ReadAsEventTime}};
  const platform::CivilTime summer{2024, 7, 1, 12, 0, 0, 0};
  const platform::CivilTime winter{2024, 12, 1, 12, 0, 0, 0};
  struct Case {
    platform::CivilTime local;
    sys_seconds want;
  } cases[] = {
      // The hour that comes twice: the earlier instant (still summer time).
      {{2024, 10, 27, 2, 30, 0, 0}, At(2024, 10, 27, 0, 30, 0)},
      {{2024, 10, 27, 2, 0, 0, 0}, At(2024, 10, 27, 0, 0, 0)},
      {{2024, 10, 27, 2, 59, 59, 0}, At(2024, 10, 27, 0, 59, 59)},
      // Either side of it, only one reading exists.
      {{2024, 10, 27, 1, 59, 59, 0}, At(2024, 10, 26, 23, 59, 59)},
      {{2024, 10, 27, 3, 0, 0, 0}, At(2024, 10, 27, 2, 0, 0)},
      // The hour the clocks skip: read with the winter offset in force before.
      {{2024, 3, 31, 2, 30, 0, 0}, At(2024, 3, 31, 1, 30, 0)},
      {{2024, 3, 31, 3, 0, 0, 0}, At(2024, 3, 31, 1, 0, 0)},
  };
  for (const LocalReader& reader : readers) {
    for (const Case& c : cases) {
      for (const platform::CivilTime& before : {summer, winter, summer}) {
        // A conversion of the other season first must change nothing.
        platform::FromCivilLocal(before);
        EXPECT_EQ(reader.read(c.local), c.want)
            << reader.name << " " << platform::FormatSeconds(c.local)
            << " after " << platform::FormatSeconds(before);
      }
    }
  }
}

TEST(LocalTimeRule, ConcurrentReadersAgree) {
  ScopedTz berlin(kBerlin);
  const platform::CivilTime twice{2024, 10, 27, 2, 30, 0, 0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      const platform::CivilTime other =
          k % 2 ? platform::CivilTime{2024, 7, 1, 12, 0, 0, 0}
                : platform::CivilTime{2024, 12, 1, 12, 0, 0, 0};
      for (int i = 0; i < 2000; ++i) {
        platform::FromCivilLocal(other);
        if (ReadAsLogStamp(twice) != At(2024, 10, 27, 0, 30, 0)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TimeStampTest, LogStampPatternFindsTheLeftmostStampOfEachShape) {
  struct Case {
    const char* head;
    std::optional<std::string> match;
  } cases[] = {
      {"I 2024-05-01T10:00:00.123 [main.cpp:1] up", "2024-05-01T10:00:00"},
      {"[5/1/24 10:00:00] x", "5/1/24 10:00:00"},
      {"12/31/99 23:59:59", "12/31/99 23:59:59"},
      {"at 2024/05/01 10:00:00 ok", "2024/05/01 10:00:00"},
      {"at 2024/05/01\t10:00:00 ok", "2024/05/01\t10:00:00"},
      {"05/01/2024, 9:55:00 PM", "05/01/2024, 9:55:00"},
      // This shape needs no boundary.
      {"x05/01/2024, 9:55:00", "05/01/2024, 9:55:00"},
      {"05/01/2024, 9:55:00 2024-05-01T10:00:00", "05/01/2024, 9:55:00"},
      {"2024-05-01 10:00:00 not a recognised shape", std::nullopt},
      {"a2024-05-01T10:00:00", std::nullopt},  // no word boundary before it
      {"2024-05-01T10:00:001", std::nullopt},  // nor after it
      {"12:00:00 time only", std::nullopt},
      {"no digits at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = service::detail::FindLogStamp(c.head);
    if (c.match) {
      ASSERT_TRUE(found.has_value()) << c.head;
      EXPECT_EQ(std::string(*found), *c.match) << c.head;
    } else {
      EXPECT_FALSE(found.has_value())
          << c.head << " matched " << std::string(*found);
    }
    // The cheap pre-check never hides a line that the expression would match.
    EXPECT_EQ(service::detail::StampOfLine(c.head).has_value(),
              c.match.has_value())
        << c.head;
  }
}

TEST_F(TimeStampTest, StampOfLineConvertsTheMatchEvenToTheZeroTime) {
  EXPECT_EQ(service::detail::StampOfLine("x 2024-05-01T10:00:00 y"),
            At(2024, 5, 1, 10, 0, 0));
  // Found as text but fitting no layout: a stamp all the same, at the zero
  // time.
  EXPECT_EQ(service::detail::StampOfLine("[5/1/24 10:00:00]"),
            service::kZeroTime);
  EXPECT_EQ(service::detail::StampOfLine("2024-13-01T10:00:00"),
            service::kZeroTime);
}

TEST_F(TimeStampTest,
       ParseFileNameTimeReadsFourteenDigitsWithOptionalSeparator) {
  struct Case {
    const char* text;
    std::optional<sys_seconds> want;
  } cases[] = {
      {"20240501_100000", At(2024, 5, 1, 10, 0, 0)},
      {"20240501-100000", At(2024, 5, 1, 10, 0, 0)},
      {"20240501100000", At(2024, 5, 1, 10, 0, 0)},
      {"20241301100000", std::nullopt},  // month 13
      {"20240230100000", std::nullopt},  // no such day
      {"20240501250000", std::nullopt},  // hour 25
      {"2024050110000", std::nullopt},   // 13 digits
  };
  for (const Case& c : cases) {
    auto got = service::ParseFileNameTime(c.text);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  auto empty = service::ParseFileNameTime("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "file name does not contain date time");
}

TEST_F(TimeStampTest, NamePatternTakesTheLeftmostStamp) {
  struct Case {
    const char* name;
    const char* match;  // "" for none
  } cases[] = {
      {"vrek_control_20240501_100000.trace", "20240501_100000"},
      {"core-20240501-100000", "20240501-100000"},
      {"a20240501100000b20250101000000", "20240501100000"},
      {"log_2024-05-01_100000", ""},  // separators inside the date
      {"20240501__100000", ""},
      {"plain.log", ""},
  };
  for (const Case& c : cases) {
    re2::StringPiece m;
    std::string name = c.name;
    bool hit = service::fileNameTimeRegexp().Match(name, 0, name.size(),
                                                   RE2::UNANCHORED, &m, 1);
    EXPECT_EQ(hit ? std::string(m.data(), m.size()) : std::string(), c.match)
        << c.name;
  }
}

}  // namespace
