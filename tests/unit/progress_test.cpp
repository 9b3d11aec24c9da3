/*
 * Tests the archive progress helpers: the percent formula and the database writes that record a
 * report's compression progress and status. A fixture sets up a fresh database in a scratch
 * workspace and inserts report rows with every column filled. Each test can then compare a whole
 * stored row, through its value text, with the row it should be. Log output is captured to show
 * which failures are logged and which calls stay silent.
 */
#include "service/archives/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_init.h"
#include "db/store.h"
#include "platform/format.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using testing_support::LogCapture;
using testing_support::ScratchDir;
using type_def::ReportModel;

TEST(ProgressPercentTest, TruncatesTheDoubleQuotient) {
  // kMax and kMax - 1 cannot be held exactly as doubles; both become the same double, so their
  // quotient is 1.0 and the result is 100 rather than 99.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t done, total, want;
  };
  // The quotient times 100 is truncated: 0.29 times 100 lands just below 29 and gives 28, 36 of 37
  // is 0.9729 and gives 97, 2 of 3 gives 66. A done count equal to or above the total, 0 of 0
  // included, gives 100.
  const Case cases[] = {
      {29, 100, 28},  // the quotient is just below 0.29
      {36, 37, 97},         {0, 0, 100},           {0, 5, 0},
      {5, 5, 100},          {6, 5, 100},           {1, 3, 33},
      {2, 3, 66},           {99, 100, 99},         {1, 1000, 0},
      {kMax / 2, kMax, 50}, {kMax - 1, kMax, 100}, {-1, -1, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::detail::ProgressPercent(c.done, c.total), c.want)
        << c.done << " of " << c.total;
  }
}

// A fresh database in a temp control workspace, with a few report rows.
class ReportStatusTest : public ::testing::Test {
 protected:
  // The db folder must exist before the database is set up inside the workspace; the listing
  // stream receives whatever the setup writes and is not checked.
  void SetUp() override {
    ws_.Mkdir("db");
    std::ostringstream listing;
    ASSERT_TRUE(db::detail::SetUpDatabase(ws_.path(), listing).ok());
  }

  // Inserts a report with every column set, so a write that clobbers any of
  // them shows.
  static ReportModel AddReport(std::int64_t status, std::int64_t progress) {
    ReportModel r;
    r.Type = "type";
    r.Name = "name";
    r.EventId = "report_20261214_094219";
    r.Info = "info";
    r.Source = 5;
    r.Overdue = 1;
    r.Code = 7;
    r.Description = "description";
    r.FilePath = "/reports/report_20261214_094219.7z";
    r.FileSize = 12;
    r.Status = status;
    r.Progress = progress;
    r.AttchmentPaths = "/a,/b";
    r.Args = "args";
    r.LogTime = 30;
    r.EventTime = "2026-12-14 09:42:19.123";
    r.CreatedTime = "2026-12-14 09:42:20.000";
    // Rows are later read back by their Id, so the insert is relied on to fill r.Id; the returned
    // copy is the expected state of the row.
    auto id = db::InsertRow(r);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return r;
  }

  static ReportModel Read(std::int64_t id) {
    ReportModel r;
    platform::Error err = db::ReadOne(r, db::Query().Where("id", id));
    EXPECT_TRUE(err.ok()) << err.text();
    return r;
  }

  // Comparing value texts lets one equality cover every column and print the whole row on a
  // mismatch.
  static std::string Text(const ReportModel& r) {
    return platform::ValueText(r, true);
  }

  ScratchDir ws_;
};

TEST_F(ReportStatusTest, ProgressWriteChangesOnlyAnUnfinishedRow) {
  struct Case {
    const char* name;
    std::int64_t progress_before;
    std::int64_t done, total;
    std::int64_t want;
  };
  // The stored progress is replaced even when it goes down, 60 to 50, but a row already at 100
  // keeps 100.
  const Case cases[] = {
      {"29 of 100", 0, 29, 100, 28},
      {"36 of 37", 28, 36, 37, 97},
      {"0 of 0", 50, 0, 0, 100},
      {"going back is allowed", 60, 1, 2, 50},
      {"row at 100 stays", 100, 1, 2, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportModel before =
        AddReport(type_def::ReportStatusCompressing, c.progress_before);
    // A second row with the same status must keep its progress of 5, showing the write touches
    // only the given id.
    ReportModel other = AddReport(type_def::ReportStatusCompressing, 5);
    LogCapture capture;
    service::UpdateProgress(before.Id, c.done, c.total);
    // A successful write logs nothing.
    EXPECT_TRUE(capture.lines().empty());
    ReportModel want = before;
    want.Progress = c.want;
    EXPECT_EQ(Text(Read(before.Id)), Text(want));
    EXPECT_EQ(Text(Read(other.Id)), Text(other));
  }
}

TEST_F(ReportStatusTest, ProgressWriteForMissingRowIsSilent) {
  ReportModel r = AddReport(type_def::ReportStatusCompressing, 10);
  LogCapture capture;
  // An id with no row is not treated as an error: nothing is logged and the existing row stays as
  // it was.
  service::UpdateProgress(r.Id + 100, 1, 2);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(Text(Read(r.Id)), Text(r));
}

TEST_F(ReportStatusTest, FailedWritesAreLogged) {
  // With the table dropped, every call below fails at the database. Each failure is logged with
  // its own prefix, and UpdateCompressStatus logs two lines: its failed query and then an update
  // refused for id 0.
  ASSERT_TRUE(db::RunStatement("DROP TABLE event_report", {}).ok());
  LogCapture capture;
  service::UpdateProgress(1, 1, 2);
  service::MarkCompressErrorIfRunning(1);
  service::UpdateCompressStatus(1, 4);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "[E] UpdateReport  compress progress err: no such table: "
          "event_report",
          "[E] Query report before marking compress error err: no such table: "
          "event_report",
          "[E] Query compression status err: no such table: event_report",
          "[E] Update compression status err: refused: the record's id is 0",
      }));
}

TEST_F(ReportStatusTest, FailureMarkSetsOnlyRunningReportsToFailed) {
  struct Case {
    std::int64_t status;
    bool marked;
  };
  // Only Created and Compressing count as running. A mark sets status to CompressFailed and
  // progress to 100. Any other status is left alone with a warning naming the id and the status.
  const Case cases[] = {
      {type_def::ReportStatusCreated, true},
      {type_def::ReportStatusCompressing, true},
      {type_def::ReportStatusCompressed, false},
      {type_def::ReportStatusCompressFailed, false},
      {type_def::ReportStatusArchiveMissing, false},
      {type_def::ReportStatusArchiveDamaged, false},
      {type_def::ReportStatusArchiveUnreadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ReportModel before = AddReport(c.status, 42);
    LogCapture capture;
    service::MarkCompressErrorIfRunning(before.Id);
    ReportModel want = before;
    if (c.marked) {
      want.Status = type_def::ReportStatusCompressFailed;
      want.Progress = 100;
      EXPECT_TRUE(capture.lines().empty());
    } else {
      EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                     "[W] Report " + std::to_string(before.Id) +
                                     " status is " + std::to_string(c.status) +
                                     ", skip marking compress error"});
    }
    EXPECT_EQ(Text(Read(before.Id)), Text(want));
  }
}

TEST_F(ReportStatusTest, FailureMarkOnMissingRowLogsOnlyTheReadFailure) {
  ReportModel r = AddReport(type_def::ReportStatusCompressing, 42);
  LogCapture capture;
  // A missing row logs only the read failure, without the skip warning of a non-running status,
  // and the existing row is untouched.
  service::MarkCompressErrorIfRunning(r.Id + 1);
  EXPECT_EQ(
      capture.lines(),
      std::vector<std::string>{
          "[E] Query report before marking compress error err: no row found"});
  EXPECT_EQ(Text(Read(r.Id)), Text(r));
}

// The status write must name only status and progress in its SET list: a write
// of every column from the copy it read would undo a change another thread made
// to the row in between. A trigger "AFTER UPDATE OF <every other column>" fires
// whenever one of them is written, whatever the value, so it shows the columns
// written without needing a real race.
TEST_F(ReportStatusTest, FailureMarkWritesOnlyStatusAndProgress) {
  // The list of columns other than id, status and progress is built from the model's own field
  // list, so it follows the model's fields.
  std::string others;
  platform::ForEachField<ReportModel>([&](const auto& f) {
    if (f.column == "id" || f.column == "status" || f.column == "progress")
      return;
    others += (others.empty() ? "" : ", ") + std::string(f.column);
  });
  ASSERT_TRUE(db::RunStatement("CREATE TABLE touched (n INTEGER)", {}).ok());
  auto trigger = db::RunStatement(
      "CREATE TRIGGER touch AFTER UPDATE OF " + others +
          " ON event_report BEGIN INSERT INTO touched VALUES (1); END",
      {});
  ASSERT_TRUE(trigger.ok()) << trigger.error().text();
  // Each firing of the trigger adds one row to touched; the no-op update of all rows is taken to
  // return how many rows it changed, which is the firing count, and -1 if it fails.
  auto touched = [] {
    auto n = db::RunStatement("UPDATE touched SET n = n", {});
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  };

  // The row is Compressing, so the failure mark does write; UpdateCompressStatus with 4 then
  // writes the status a second time.
  ReportModel r = AddReport(type_def::ReportStatusCompressing, 42);
  service::MarkCompressErrorIfRunning(r.Id);
  EXPECT_EQ(touched(), 0) << "the failure mark wrote other columns";
  service::UpdateCompressStatus(r.Id, 4);
  EXPECT_EQ(touched(), 0) << "the status write wrote other columns";

  // The fixture does see a whole-row write.
  ASSERT_TRUE(db::UpdateRow(Read(r.Id)).ok());
  // A whole-row UpdateRow writes every column and fires the trigger once, so the two zero counts
  // above could have failed.
  EXPECT_EQ(touched(), 1);
}

}  // namespace
