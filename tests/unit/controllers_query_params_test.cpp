// The integer and text query parameters every handler reads, and the list
// query built from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "controllers/list_query.h"
#include "controllers/query_params.h"
#include "support/scratch.h"

namespace {

// The int64 extremes that out-of-range texts are clamped to.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The whole text must be an optional sign followed by decimal digits. Anything else gives 0,
// including blanks, points, exponents, hex, underscores or a lone sign. A well-formed number past
// either end clamps to kMax or kMin. A malformed text gives 0 however long it is.
TEST(QueryIntTest, ReadsDecimal64BitIntegersByTheOneRule) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 5", 0},
      {"5 ", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"12345678901234567890", kMax},
      {"+99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
      // Too long to fit and not a number either: malformed wins.
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controllers::ParseQueryInt(c.text), c.want)
        << '"' << c.text << '"';
  }
}

// The raw string is decoded as a live request's would be, so percent escapes and "+" behave as
// they do in production.
web::Request WithQuery(std::string raw) {
  web::Request r;
  r.method = "GET";
  r.raw_query = std::move(raw);
  r.query = web::ParseQuery(r.raw_query);
  return r;
}

// Only the first "id" value is read, so an empty first value gives 0 even though a later one is 4.
// Names match with case, so "Id" is absent.
TEST(QueryIntTest, FirstOfRepeatedValuesCountsAndAbsentIsZero) {
  EXPECT_EQ(controllers::QueryInt(WithQuery("id=3&id=4"), "id"), 3);
  EXPECT_EQ(controllers::QueryInt(WithQuery("id=&id=4"), "id"), 0);
  EXPECT_EQ(controllers::QueryInt(WithQuery("other=4"), "id"), 0);
  EXPECT_EQ(controllers::QueryInt(WithQuery("Id=4"), "id"), 0);
  // "+" in a query string is a blank once decoded; %2B is the sign.
  EXPECT_EQ(controllers::QueryInt(WithQuery("id=+4"), "id"), 0);
  EXPECT_EQ(controllers::QueryInt(WithQuery("id=%2B4"), "id"), 4);
}

// An empty value counts as absent: limit and start become 0 and startTime becomes "none". endTime
// arrives percent-decoded, with "%20" read as a blank.
TEST(ListQueryTest, ParametersDefaultWhenAbsentOrEmpty) {
  auto p = controllers::ReadListQueryParams(
      WithQuery("limit=&startTime=&endTime=2024-01-01%2010:00:00.000"));
  EXPECT_EQ(p.limit, 0);
  EXPECT_EQ(p.start, 0);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.startTime, "none");
  EXPECT_EQ(p.endTime, "2024-01-01 10:00:00.000");
}

// A negative limit asks for newest first: it becomes order "-Id" with its magnitude as the limit,
// so -5 gives "-Id" and 5. kMin has no positive counterpart, so its limit is 0 while the order
// stays "-Id". A negative start clamps to offset 0. Default times and status add no condition.
TEST(ListQueryTest, LimitAndStartBecomeOrderLimitAndOffset) {
  struct Case {
    std::int64_t limit;
    std::int64_t start;
    std::string order;
    std::int64_t want_limit;
    std::int64_t want_offset;
  } cases[] = {
      {0, 0, "", 0, 0},
      {5, 0, "", 5, 0},
      {5, 5, "", 5, 5},
      {-5, 0, "-Id", 5, 0},
      {-5, 2, "-Id", 5, 2},
      {0, 3, "", 0, 3},
      {kMin, 0, "-Id", 0, 0},
      {kMin, 4, "-Id", 0, 4},
      {kMax, kMax, "", kMax, kMax},
      {3, -2, "", 3, 0},
  };
  for (const auto& c : cases) {
    controllers::ListQueryParams p;
    p.limit = c.limit;
    p.start = c.start;
    db::Query q;
    EXPECT_FALSE(controllers::BuildListQuery(p, q).has_value());
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.start));
    EXPECT_EQ(q.order_by(), c.order);
    EXPECT_EQ(q.limit(), c.want_limit);
    EXPECT_EQ(q.offset(), c.want_offset);
    EXPECT_TRUE(q.conditions().empty());
  }
}

// Both times are malformed, but only startTime is reported and logged, so the check stops at the
// first failure. The refusal carries Code -1 and null Data.
TEST(ListQueryTest, BadStartTimeIsReportedBeforeBadEndTime) {
  testing_support::LogCapture log;
  controllers::ListQueryParams p;
  p.startTime = "2024-01-01";
  p.endTime = "yesterday";
  db::Query q;
  auto refusal = controllers::BuildListQuery(p, q);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->Code, -1);
  EXPECT_TRUE(refusal->Data.IsNull());
  EXPECT_EQ(refusal->Msg,
            "Can not format startTime by layout YYYY-MM-DD HH:mm:ss.SSS");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[E] error in parse start time: 2024-01-01"});
}

// The refused text came with the request; its log line stays one line.
TEST(ListQueryTest, ARefusedTimeIsLoggedWithItsControlCharactersEscaped) {
  // Newline and carriage return from the request are logged as \x0A and \x0D, so the forged text
  // stays inside one log line.
  testing_support::LogCapture log;
  controllers::ListQueryParams p;
  p.startTime = "x\n2026/01/01 00:00:00.000 [E] forged\r";
  p.endTime = "none";
  db::Query q;
  ASSERT_TRUE(controllers::BuildListQuery(p, q).has_value());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[E] error in parse start time: "
                                     "x\\x0A2026/01/01 00:00:00.000 [E] "
                                     "forged\\x0D"});
}

// Times are put in the conditions as received, not normalized. Conditions come in a fixed order:
// start (gte), end (lte), then status.
TEST(ListQueryTest, TimesAndStatusBecomeTextConditions) {
  controllers::ListQueryParams p;
  p.startTime = "2024-01-01 10:00:00.000";
  // The looser forms of the creation endpoint pass the check too; the text is
  // compared as received.
  p.endTime = "2024-01-02 9:00:00,500";
  p.status = 3;
  db::Query q;
  ASSERT_FALSE(controllers::BuildListQuery(p, q).has_value());
  ASSERT_EQ(q.conditions().size(), 3u);
  EXPECT_EQ(q.conditions()[0].key, "EventTime__gte");
  EXPECT_EQ(std::get<std::string>(q.conditions()[0].values[0]),
            "2024-01-01 10:00:00.000");
  EXPECT_EQ(q.conditions()[1].key, "EventTime__lte");
  EXPECT_EQ(std::get<std::string>(q.conditions()[1].values[0]),
            "2024-01-02 9:00:00,500");
  EXPECT_EQ(q.conditions()[2].key, "Status");
  EXPECT_EQ(std::get<std::int64_t>(q.conditions()[2].values[0]), 3);
}

}  // namespace
