// What the server reads from clients: query strings, escapes, dates and byte
// ranges.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/context.h"
#include "web/file_serve.h"
#include "web/http_date.h"

namespace {

// Pairs keep their order and duplicates; '+' decodes to a space and %2B to '+'; a key with no '='
// gets an empty value, an empty key is kept, and empty pieces between '&' are skipped. Any pair
// with a bad escape (%zz, a cut-off %4) or a ';' inside is dropped whole, which leaves only b=1 in
// the last case.
TEST(QueryTest, PairsAreDecodedInOrderAndBadOnesSkipped) {
  struct Case {
    const char* raw;
    web::QueryParams expected;
  } cases[] = {
      {"", {}},
      {"id=7", {{"id", "7"}}},
      {"id=7&id=8&name=a+b%2Bc", {{"id", "7"}, {"id", "8"}, {"name", "a b+c"}}},
      {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"a=%zz&b=1&c=2;d=3&e=%4", {{"b", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::ParseQuery(c.raw), c.expected) << c.raw;
  }
}

// With false, '+' stays a plus sign; an escape cut short or holding a non-hex digit makes the
// whole decode fail rather than pass the text through.
TEST(QueryTest, PathEscapesKeepPlusAndRefuseBadEscapes) {
  EXPECT_EQ(*web::PercentDecode("/a%20b+c", false), "/a b+c");
  EXPECT_FALSE(web::PercentDecode("/a%2", false).ok());
  EXPECT_FALSE(web::PercentDecode("/a%g0", false).ok());
}

// Output is always the first of the three forms, but input is accepted in all three; an unknown
// month, a zone other than GMT or a one-digit hour gives no value.
TEST(HttpDateTest, ClientFormsParseToTheSameInstant) {
  const std::time_t kInstant = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(web::FormatHttpDate(kInstant), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(web::ParseHttpDate(text), kInstant) << text;
  }
  for (const char* text :
       {"", "yesterday", "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Nov 1994 8:49:37 GMT"}) {
    EXPECT_FALSE(web::ParseHttpDate(text).has_value()) << text;
  }
}

// Against a 1000-byte file, suffix forms count back from the end (-10 gives 990 for 10) and clamp
// to the whole file. Ends past the file are cut at byte 999. Blank items are skipped, and a range
// that starts past the end is dropped while others remain. If none remain the result is
// kNoOverlap. Malformed text, start above end or a number that overflows make the header kInvalid,
// and the unit name is matched regardless of case.
TEST(RangeTest, HeaderValuesAgainstAThousandBytes) {
  using web::detail::ByteRange;
  using web::detail::RangeStatus;
  struct Case {
    const char* header;
    RangeStatus status;
    // Each range as start, length.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } cases[] = {
      {"", RangeStatus::kNone, {}},
      {"bytes=0-99", RangeStatus::kOk, {{0, 100}}},
      {"bytes=990-", RangeStatus::kOk, {{990, 10}}},
      {"bytes=-10", RangeStatus::kOk, {{990, 10}}},
      {"bytes=-5000", RangeStatus::kOk, {{0, 1000}}},
      {"bytes=900-5000", RangeStatus::kOk, {{900, 100}}},
      {"bytes= 0-0 , ,10-19", RangeStatus::kOk, {{0, 1}, {10, 10}}},
      {"bytes=0-1,2000-", RangeStatus::kOk, {{0, 2}}},
      {"bytes=1000-", RangeStatus::kNoOverlap, {}},
      {"bytes=-0", RangeStatus::kNoOverlap, {}},
      {"bytes=5-1", RangeStatus::kInvalid, {}},
      {"bytes=a-b", RangeStatus::kInvalid, {}},
      {"bytes=1", RangeStatus::kInvalid, {}},
      {"bytes=--5", RangeStatus::kInvalid, {}},
      {"bytes=99999999999999999999-", RangeStatus::kInvalid, {}},
      {"BYTES=0-99", RangeStatus::kOk, {{0, 100}}},
      // A unit other than bytes is not understood: the header is ignored.
      {"lines=0-1", RangeStatus::kNone, {}},
      {"bytes 0-1", RangeStatus::kInvalid, {}},
      {"bytes=", RangeStatus::kInvalid, {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> ranges;
    EXPECT_EQ(web::detail::ParseRange(c.header, 1000, ranges), c.status)
        << c.header;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& r : ranges) got.emplace_back(r.start, r.length);
    // Ranges are compared only for kOk, since other results carry no ranges to check.
    if (c.status == RangeStatus::kOk) {
      EXPECT_EQ(got, c.ranges) << c.header;
    }
  }
}

}  // namespace
