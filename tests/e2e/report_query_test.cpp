// Reading one report, changing its description and listing reports through the
// real executable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/scratch.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using testing_support::InsertReport;
using testing_support::LogMessages;
using testing_support::MakeReport;
using testing_support::PickLines;
using testing_support::ReadReport;
using type_def::ReportModel;

// The whole reply body expected whenever no row is found: a missing, blank, unparseable or
// out-of-range id, an absent row, or an update that names no stored report. The HTTP status is
// still 200.
constexpr char kNotFound[] = R"({"Code":3001,"Data":null,"Msg":""})";

// Matches whole log messages exactly, not substrings, so a check for "res: 1" cannot be met by
// "res: 10".
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ReportQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executable must be running before the database at h.db_path() is opened. If it fails to
    // start, the test stops here and shows both output streams.
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
    testing_support::OpenServiceDb(h.db_path());
  }
  // Re-reads the log file on every call. A size taken before a request therefore marks where that
  // request's lines begin.
  std::vector<std::string> Log() const { return LogMessages(h.LogText()); }

  e2e::Harness h;
};

TEST_F(ReportQueryTest, QueryByIdAnswersTheWholeRecordOrNotFound) {
  ReportModel r = MakeReport(3, "2024-01-01 10:00:00.000");
  r.Info = "<info & more>";
  r.Description = "first";
  r.FilePath = h.tulm_ws() + "/reports/report_20240101_10_00_00.7z";
  r.FileSize = 12;
  r.AttchmentPaths = "/a,/b";
  r.Args = "-v";
  InsertReport(r);
  // Every URL below asks for id 1. This relies on the fresh database giving the first inserted row
  // that id.
  ASSERT_EQ(r.Id, 1);

  auto found = h.Get("/api/report/query-report-by-id?id=1");
  EXPECT_EQ(found.status, 200);
  // The expected Data is the encoding of the inserted model itself. Every field, including the
  // "<&>" characters in Info, must come back byte for byte.
  EXPECT_EQ(found.body,
            R"({"Code":1,"Data":)" + type_def::EncodeJson(r) + R"(,"Msg":""})");
  // A leading "+" is part of an integer ("%2B": a bare "+" decodes to a blank).
  EXPECT_EQ(h.Get("/api/report/query-report-by-id?id=%2B1").body, found.body);
  // When the id repeats, only its first value counts: "id=1&id=2" finds row 1, while "id=2&id=1"
  // below finds nothing.
  EXPECT_EQ(h.Get("/api/report/query-report-by-id?id=1&id=2").body, found.body);

  // Each target lacks a usable id of a stored row. None of them draws an error status, only
  // kNotFound with the JSON content type.
  for (const char* target : {
           "/api/report/query-report-by-id",
           "/api/report/query-report-by-id?id=",
           "/api/report/query-report-by-id?id=abc",
           "/api/report/query-report-by-id?id=12345678901234567890",
           "/api/report/query-report-by-id?id=-1",
           "/api/report/query-report-by-id?id=2",
           "/api/report/query-report-by-id?id=1.0",
           "/api/report/query-report-by-id?id=2&id=1",
       }) {
    auto r = h.Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, kNotFound) << target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(ReportQueryTest, UpdateDescriptionWritesOnlyThatColumn) {
  ReportModel r = MakeReport(3);
  r.Description = "before";
  r.FilePath = h.tulm_ws() + "/reports/" + r.EventId + ".7z";
  h.WriteFile("tulm_ws/reports/" + r.EventId + ".7z", "7z archive bytes");
  // The archive's timestamps are taken before any update. The checks at the end can then show the
  // updates left the file alone.
  struct stat before {};
  ASSERT_EQ(::stat(r.FilePath.c_str(), &before), 0);
  InsertReport(r);
  // Recording starts after the insert, so only the writes made by the update requests are counted.
  testing_support::TrackReportColumnWrites();

  // The cases run in order against the same row 1, so each expected description follows from the
  // one before. The first two cases leave "before" in place.
  struct Case {
    std::string body;
    std::string reply;
    std::string description;  // stored afterwards
  } cases[] = {
      {R"({"Id":2,"Description":"x"})", kNotFound, "before"},
      {R"({"Description":"x"})", kNotFound, "before"},
      {R"({"Id":1,"Description":"after <&>"})",
       R"({"Code":1,"Data":1,"Msg":""})", "after <&>"},
      // Keys match without regard to case.
      {R"({"id":1,"DESCRIPTION":"again"})", R"({"Code":1,"Data":1,"Msg":""})",
       "again"},
      // An empty text is a description too.
      {R"({"Id":1,"Description":""})", R"({"Code":1,"Data":1,"Msg":""})", ""},
  };
  for (const auto& c : cases) {
    auto reply = h.Post("/api/report/update-description", c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    ReportModel stored = ReadReport(1);
    EXPECT_EQ(stored.Description, c.description) << c.body;
    // Comparing the whole encoded row with the original, changed only in Description, shows that
    // no other column moved.
    ReportModel expected = r;
    expected.Description = c.description;
    EXPECT_EQ(type_def::EncodeJson(stored), type_def::EncodeJson(expected));
  }
  // Three writes, each of the description column alone: a status, progress or
  // archive mark written meanwhile by another thread survives.
  EXPECT_EQ(
      testing_support::TakeTouchedReportColumns(),
      (std::vector<std::string>{"description", "description", "description"}));
  auto log = Log();
  // "res" is the number of rows changed by the update.
  EXPECT_TRUE(Contains(log, "[I] UpdateReportDescription res: 1"));

  // The archive is left as it was.
  struct stat after {};
  ASSERT_EQ(::stat(r.FilePath.c_str(), &after), 0);
  // Both the nanosecond and the second parts of the modification time must match.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(testing_support::ReadFile(r.FilePath), "7z archive bytes");
}

TEST_F(ReportQueryTest, UndecodableDescriptionBodyIsLoggedAndGoesOn) {
  ReportModel r = MakeReport(3);
  InsertReport(r);
  struct Case {
    std::string body;
    std::string reply;
    std::string logged;
  } cases[] = {
      {"not json", kNotFound, "[E] json: "},
      // The wrong type for Id leaves it 0; the description alone finds nothing.
      {R"({"Id":"1","Description":"x"})", kNotFound, "[E] json: "},
      // A wrong type elsewhere: the Id was decoded and the change goes ahead.
      {R"({"Id":1,"Description":5})", R"({"Code":1,"Data":1,"Msg":""})",
       "[E] json: "},
  };
  for (const auto& c : cases) {
    // Only lines added after this point are searched, so an earlier case's error line cannot
    // satisfy a later case.
    auto before = Log().size();
    auto reply = h.Post("/api/report/update-description", c.body);
    EXPECT_EQ(reply.body, c.reply) << c.body;
    auto log = Log();
    ASSERT_GT(log.size(), before) << c.body;
    bool found = false;
    for (std::size_t i = before; i < log.size(); ++i)
      found = found || log[i].rfind(c.logged, 0) == 0;
    EXPECT_TRUE(found) << c.body << "\n" << h.LogText();
  }
}

TEST_F(ReportQueryTest, AFailedDescriptionWriteAnswersZeroRows) {
  ReportModel r = MakeReport(3);
  InsertReport(r);
  // The trigger aborts every update of the description column, so the service's write fails inside
  // the database.
  testing_support::RunSql(
      "CREATE TRIGGER refuse_description BEFORE UPDATE OF description ON "
      "event_report BEGIN SELECT RAISE(ABORT, 'description refused'); END");
  const std::size_t before = Log().size();
  auto reply =
      h.Post("/api/report/update-description", R"({"Id":1,"Description":"x"})");
  // A failed write still answers Code 1; the failure shows only as Data 0.
  EXPECT_EQ(reply.body, R"({"Code":1,"Data":0,"Msg":""})");
  EXPECT_EQ(PickLines(Log(), before, {"[E] ", "[I] UpdateReportDescription"}),
            (std::vector<std::string>{
                "[E] UpdateReportDescription err: description refused",
                "[I] UpdateReportDescription res: 0"}));
  // The row keeps the description it was inserted with, which MakeReport left empty.
  EXPECT_EQ(ReadReport(1).Description, "");
}

class ReportListTest : public ReportQueryTest {
 protected:
  void SetUp() override {
    ReportQueryTest::SetUp();
    // Ids 1..12 listed (Overdue 1); 13 expired and 14 deleted are never
    // listed. Statuses cycle 3, 4, 3, 1, ...; times one second apart.
    const std::int64_t statuses[] = {3, 4, 3, 1};
    for (int i = 1; i <= 14; ++i) {
      // The seconds are zero-padded, so the stored times sort as text. For example, i = 5 gives
      // "10:00:05.000" and i = 12 gives "10:00:12.000".
      std::string time = "2024-01-01 10:00:" + std::string(i < 10 ? "0" : "") +
                         std::to_string(i) + ".000";
      std::int64_t overdue = i == 13 ? 2 : i == 14 ? 3 : 1;
      // (i - 1) % 4 indexes the cycle. Status 3 falls on the odd ids, 4 on ids 2, 6 and 10, and 1
      // on ids 4, 8 and 12.
      ReportModel r = MakeReport(statuses[(i - 1) % 4], time, overdue);
      InsertReport(r);
      // The cases below name rows by id, so the ids must equal i.
      ASSERT_EQ(r.Id, i);
    }
  }

  // The ids of a list reply, or {-1} when it is not a Code 1 list.
  std::vector<std::int64_t> ListIds(const std::string& query) {
    auto reply = h.Get("/api/report/query-report-list" + query);
    EXPECT_EQ(reply.status, 200);
    type_def::CommonRes res;
    EXPECT_TRUE(type_def::DecodeJson(reply.body, res).ok()) << reply.body;
    std::vector<ReportModel> rows;
    // Data is decoded a second time as a list of reports. A reply that is not Code 1, or whose
    // Data does not decode as a list, yields {-1}, which differs from every case's ids.
    if (res.Code != 1 || !type_def::DecodeJson(res.Data.text, rows).ok())
      return {-1};
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.Id);
    return ids;
  }
};

TEST_F(ReportListTest, LimitStartStatusAndTimes) {
  using Ids = std::vector<std::int64_t>;
  const Ids all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::string query;
    Ids want;
  } cases[] = {
      {"", all},
      {"?limit=0", all},
      {"?limit=abc", all},
      {"?limit=-5", {12, 11, 10, 9, 8}},
      {"?limit=5&start=5", {6, 7, 8, 9, 10}},
      {"?limit=-3&start=2", {10, 9, 8}},
      {"?start=10", {11, 12}},
      {"?start=-4", all},
      {"?limit=-9223372036854775808", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"?limit=-99999999999999999999", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"?limit=99999999999999999999&start=11", {12}},
      {"?status=3", {1, 3, 5, 7, 9, 11}},
      {"?status=4&limit=-2", {10, 6}},
      {"?status=2", {}},
      {"?startTime=2024-01-01%2010:00:10.000", {10, 11, 12}},
      {"?endTime=2024-01-01%2010:00:02.000", {1, 2}},
      {"?startTime=2024-01-01%2010:00:04.000&endTime=2024-01-01%2010:00:06."
       "000&status=3",
       {5}},
      // Compared as text, as received: the comma of this looser form sorts
      // before the point of the stored 10:00:02.000.
      {"?startTime=none&endTime=2024-01-01%2010:00:02,500", {1}},
      {"?startTime=none&endTime=none", all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListIds(c.query), c.want) << c.query;
  }
  auto log = Log();
  // A count of 12 comes from the queries that list every row, and a count of 0 from status=2.
  EXPECT_TRUE(Contains(log, "[I] QueryReportList result count: 12"));
  EXPECT_TRUE(Contains(log, "[I] QueryReportList result count: 0"));
}

TEST_F(ReportListTest, BadTimesAreRefusedStartTimeFirst) {
  const std::string kStart =
      R"({"Code":-1,"Data":null,"Msg":"Can not format startTime by layout YYYY-MM-DD HH:mm:ss.SSS"})";
  const std::string kEnd =
      R"({"Code":-1,"Data":null,"Msg":"Can not format endTime by layout YYYY-MM-DD HH:mm:ss.SSS"})";
  struct Case {
    std::string query;
    std::string reply;
    std::string logged;
  } cases[] = {
      {"?startTime=2024-01-01", kStart,
       "[E] error in parse start time: 2024-01-01"},
      {"?endTime=2024-01-01", kEnd, "[E] error in parse end time: 2024-01-01"},
      {"?startTime=2024-02-30%2010:00:00.000", kStart,
       "[E] error in parse start time: 2024-02-30 10:00:00.000"},
      {"?startTime=bad&endTime=worse", kStart,
       "[E] error in parse start time: bad"},
      {"?startTime=2024-01-01%2010:00:00.000&endTime=None", kEnd,
       "[E] error in parse end time: None"},
  };
  for (const auto& c : cases) {
    auto before = Log().size();
    auto reply = h.Get("/api/report/query-report-list" + c.query);
    EXPECT_EQ(reply.body, c.reply) << c.query;
    // One error line and no count line: nothing was read.
    EXPECT_EQ(PickLines(Log(), before, {"[E] ", "[I] QueryReportList"}),
              std::vector<std::string>{c.logged})
        << h.LogText();
  }
}

TEST_F(ReportListTest, AFailedReadGivesDataNullAndCountZero) {
  // The table loses a column the service reads, so its query fails.
  testing_support::RunSql("ALTER TABLE event_report DROP COLUMN args");
  const std::size_t before = Log().size();
  auto reply = h.Get("/api/report/query-report-list");
  // A failed read still answers Code 1, with Data null. The log shows the database error followed
  // by a count of 0.
  EXPECT_EQ(reply.body, R"({"Code":1,"Data":null,"Msg":""})");
  EXPECT_EQ(PickLines(Log(), before, {"[E] ", "[I] QueryReportList"}),
            (std::vector<std::string>{"[E] no such column: args",
                                      "[I] QueryReportList result count: 0"}));
}

}  // namespace
