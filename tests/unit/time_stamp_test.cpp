#include "service/time_stamp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>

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
