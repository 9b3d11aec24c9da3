/*
 * Exercises the service functions that create, update, claim and release issue records in a
 * scratch SQLite store. Each test checks the stored row, the columns each UPDATE names and the log
 * lines it writes. SetUp builds the database and adds one trigger per column, which copies that
 * column's name into a "touched" table whenever an UPDATE names it; Touched reads these names back
 * after the call under test. AddIssue fills every column with a value no update writes, so
 * comparing against an expected model with Same shows both what changed and what stayed. Status 2
 * is the claimed state: ClaimIssue moves a record into it, and the claim-ending writes change only
 * a record already in it.
 */
#include "service/tracker/issue_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_init.h"
#include "db/store.h"
#include "platform/clock_test_hooks.h"
#include "support/pausing_clock.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using ::testing::ElementsAre;
using testing_support::LogCapture;
using testing_support::PausingClock;
using testing_support::ScratchDir;
using type_def::IssueModel;

// A fresh database whose "issue" table notes every column an UPDATE names in
// its SET list (SQLite's "UPDATE OF" triggers fire on the list, not on a
// change of value), so a test sees exactly which columns a write touched.
class IssueRecordTest : public ::testing::Test {
 protected:
  // The database must exist before the triggers, since they attach to its issue table. The listing
  // stream receives SetUpDatabase's output and is never checked.
  void SetUp() override {
    ws_.Mkdir("db");
    std::ostringstream listing;
    ASSERT_TRUE(db::detail::SetUpDatabase(ws_.path(), listing).ok());
    Exec("CREATE TABLE touched (col TEXT)");
    for (const char* col : {"event_id", "event_time", "status", "iid", "title",
                            "url", "attachment_url", "auto_upload"}) {
      // For "iid" this builds: CREATE TRIGGER touched_iid AFTER UPDATE OF iid ON issue BEGIN
      // INSERT INTO touched VALUES ('iid'); END
      Exec(std::string("CREATE TRIGGER touched_") + col + " AFTER UPDATE OF " +
           col + " ON issue BEGIN INSERT INTO touched VALUES ('" + col +
           "'); END");
    }
  }

  // Runs a statement with no bound values. The ASSERT returns only from this helper, so the caller
  // goes on, but the test is still marked failed.
  static void Exec(const std::string& sql) {
    auto r = db::RunStatement(sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }

  // Reads the touched table with the raw SQLite API on a connection leased from db::DB. The set
  // sorts the names and drops repeats, so it compares directly against a case's expected columns.
  static std::set<std::string> Touched() {
    std::set<std::string> cols;
    auto lease = db::DB.Acquire();
    EXPECT_TRUE(lease.ok());
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(lease->get(), "SELECT col FROM touched", -1, &stmt,
                       nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      cols.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return cols;
  }

  // A record with every column set to a value no update writes.
  static IssueModel AddIssue(std::int64_t id) {
    IssueModel issue;
    issue.Id = id;
    issue.EventId = "report_20240305_070809";
    issue.EventTime = "2024-03-05 07:08:09.123";
    issue.Status = type_def::IssueStatusSubmitFailed;
    issue.Iid = 77;
    issue.Title = "old title";
    issue.Url = "http://gitlab.example/tulm/QV/-/issues/77";
    issue.AttachmentUrl = "http://gitlab.example/tulm/QV/uploads/old/a.7z";
    issue.AutoUpload = true;
    // EXPECT rather than ASSERT, so the model is returned even when the insert fails. The row
    // keeps the id the test chose.
    EXPECT_TRUE(db::InsertRow(issue).ok());
    return issue;
  }

  // When no row has this id, the test is marked failed and a default model is returned.
  static IssueModel Read(std::int64_t id) {
    IssueModel issue;
    platform::Error err = db::ReadOne(issue, db::Query().Where("id", id));
    EXPECT_TRUE(err.ok()) << err.text();
    return issue;
  }

  // Ordered by Id so tests can index the rows. On an error the test is marked failed and gets an
  // empty list.
  static std::vector<IssueModel> All() {
    auto rows = db::ReadRows<IssueModel>(db::Query().OrderBy("Id"));
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<IssueModel>{};
  }

  // Compares every stored column, Id included, so an unexpected write to any column is caught.
  static bool Same(const IssueModel& a, const IssueModel& b) {
    return a.Id == b.Id && a.EventId == b.EventId &&
           a.EventTime == b.EventTime && a.Status == b.Status &&
           a.Iid == b.Iid && a.Title == b.Title && a.Url == b.Url &&
           a.AttachmentUrl == b.AttachmentUrl && a.AutoUpload == b.AutoUpload;
  }

  ScratchDir ws_;
};

// A compressed report whose event id and time match AddIssue's. Only Id varies, so a created issue
// can be checked against these fixed values.
type_def::ReportModel Report(std::int64_t id) {
  type_def::ReportModel r;
  r.Id = id;
  r.EventId = "report_20240305_070809";
  r.EventTime = "2024-03-05 07:08:09.123";
  r.Name = "name";
  r.Status = type_def::ReportStatusCompressed;
  return r;
}

// A new record takes the report's id, event id and time, status Created and the given auto-upload
// flag. Its tracker fields are empty and nothing is logged.
TEST_F(IssueRecordTest, CreateStoresANewRecordUnderTheReportsId) {
  LogCapture log;
  IssueModel made = service::CreateIssueIntoDB(Report(42), true);
  EXPECT_EQ(made.Id, 42);
  IssueModel stored = Read(42);
  EXPECT_TRUE(Same(made, stored));
  EXPECT_EQ(stored.EventId, "report_20240305_070809");
  EXPECT_EQ(stored.EventTime, "2024-03-05 07:08:09.123");
  EXPECT_EQ(stored.Status, type_def::IssueStatusCreated);
  EXPECT_EQ(stored.Iid, 0);
  EXPECT_EQ(stored.Title, "");
  EXPECT_EQ(stored.Url, "");
  EXPECT_EQ(stored.AttachmentUrl, "");
  EXPECT_TRUE(stored.AutoUpload);
  EXPECT_TRUE(log.lines().empty());
}

// The insert fails on the existing primary key. The returned model still carries the report's id,
// status Created and the false flag, while the stored row stays AddIssue's. The single error line
// carries SQLite's UNIQUE message.
TEST_F(IssueRecordTest, CreateForAnIdWithARecordLogsAndKeepsTheStoredOne) {
  IssueModel old = AddIssue(42);
  LogCapture log;
  IssueModel made = service::CreateIssueIntoDB(Report(42), false);
  EXPECT_EQ(made.Id, 42);
  EXPECT_EQ(made.Status, type_def::IssueStatusCreated);
  EXPECT_FALSE(made.AutoUpload);
  EXPECT_TRUE(Same(Read(42), old));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The first value ends with a blank, and one more joins the error: two.
  EXPECT_TRUE(lines[0].starts_with("[E] Event report data create failed:  "))
      << lines[0];
  EXPECT_NE(lines[0].find("UNIQUE"), std::string::npos) << lines[0];
}

// With report id 0 the store assigns the id: with 5 present the new row gets 6, and the returned
// model carries that id.
TEST_F(IssueRecordTest, CreateFromAReportWithIdZeroTakesANewId) {
  AddIssue(5);
  IssueModel made = service::CreateIssueIntoDB(Report(0), false);
  EXPECT_EQ(made.Id, 6);
  EXPECT_TRUE(Same(Read(6), made));
}

// Each update: what it writes, the columns its statement names, its line.
struct UpdateCase {
  // Label shown by SCOPED_TRACE.
  const char* name;
  // Calls one update for the given id and returns its result.
  std::function<bool(std::int64_t)> run;
  // Applies the same change to the expected model.
  std::function<void(IssueModel&)> expect;
  // Exact set of column names the touched table must hold after the call.
  std::set<std::string> columns;
  // The only log line expected, written for id 9 and a row count of 1; the missing-id test
  // rewrites both numbers.
  std::string line;
  // Ends a submission's claim: writes only a record in status 2.
  bool ends_claim = false;
};

std::vector<UpdateCase> UpdateCases() {
  return {
      {"status",
       [](std::int64_t id) { return service::UpdateIssueStatusInDB(id, 4); },
       [](IssueModel& m) { m.Status = 4; },
       {"status"},
       "[I] Update issue 9 status to 4 res: 1"},
      {"title",
       [](std::int64_t id) {
         // The expected log line carries these non-ASCII characters unescaped, unlike the control
         // characters tested further down.
         return service::UpdateIssueTitleInDB(id, "【op1】new");
       },
       [](IssueModel& m) { m.Title = "【op1】new"; },
       {"title"},
       "[I] Update issue 9 title to 【op1】new res: 1"},
      {"title and url",
       [](std::int64_t id) {
         // Arguments are iid 12, status 4, title and url. The statement names all four columns,
         // yet the log line names only the status.
         return service::UpdateIssueTitleAndUrl(
             id, 12, 4, "new", "http://h:8001/tulm/QV/-/issues/12");
       },
       [](IssueModel& m) {
         m.Iid = 12;
         m.Status = 4;
         m.Title = "new";
         m.Url = "http://h:8001/tulm/QV/-/issues/12";
       },
       {"status", "title", "iid", "url"},
       "[I] Update issue 9, new status to 4 res: 1",
       true},
      {"end of claim",
       [](std::int64_t id) { return service::EndIssueClaim(id, 3); },
       [](IssueModel& m) { m.Status = 3; },
       {"status"},
       "[I] Update issue 9 status to 3 res: 1",
       true},
      {"attachment url",
       [](std::int64_t id) {
         return service::UpdateIssueAttachmentUrl(id, "http://h/tulm/QV/x");
       },
       [](IssueModel& m) { m.AttachmentUrl = "http://h/tulm/QV/x"; },
       {"attachment_url"},
       "[I] Update issue 9 AttachmentUrl to http://h/tulm/QV/x res: 1"},
  };
}

// Each case starts from empty issue and touched tables and a fresh record 9, so no case sees
// another's rows.
TEST_F(IssueRecordTest, EachUpdateWritesOnlyItsOwnColumns) {
  for (const UpdateCase& c : UpdateCases()) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM issue");
    Exec("DELETE FROM touched");
    IssueModel want = AddIssue(9);
    if (c.ends_claim) {
      // A claim-ending write changes only a record in status 2, so the record is put there by
      // hand. The touched row this UPDATE leaves is then cleared, so only the call's own columns
      // are counted.
      Exec("UPDATE issue SET status = 2");
      Exec("DELETE FROM touched");
      want.Status = type_def::IssueStatusSubmitting;
    }
    LogCapture log;
    EXPECT_TRUE(c.run(9));
    c.expect(want);
    EXPECT_TRUE(Same(Read(9), want));
    EXPECT_EQ(Touched(), c.columns);
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
}

// AddIssue already stores status 3. SQLite counts a row an UPDATE matches as changed even when the
// value is the same, so the result is true and the line says "res: 1".
TEST_F(IssueRecordTest, WritingTheStoredValueAgainCountsAsWritten) {
  AddIssue(9);
  LogCapture log;
  EXPECT_TRUE(service::UpdateIssueStatusInDB(9, 3));
  EXPECT_THAT(log.lines(),
              ElementsAre("[I] Update issue 9 status to 3 res: 1"));
}

// Only updates that need no claim run here. For them a missing id gives a lookup error, a refusal
// because the model read back kept id 0, and the info line written with 0 for both the id and the
// row count. Record 8 stays as it was.
TEST_F(IssueRecordTest, AnUpdateForAnIdWithoutRecordLogsThreeLinesAndFails) {
  for (const UpdateCase& c : UpdateCases()) {
    if (c.ends_claim) continue;
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM issue");
    IssueModel other = AddIssue(8);
    LogCapture log;
    EXPECT_FALSE(c.run(9));
    auto all = All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(Same(all[0], other));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[E] Query issue by id err: no row found");
    EXPECT_EQ(lines[1], "[E] Update issue err: refused: the record's id is 0");
    // The information line names the id as read (0) and no row.
    std::string info = c.line;
    // The first " 9" in every expected line is the id after "issue"; the last character is the row
    // count's "1".
    info.replace(info.find(" 9"), 2, " 0");
    info.replace(info.size() - 1, 1, "0");
    EXPECT_EQ(lines[2], info);
  }
}

// The newline is stored as given but logged as \x0A, so one update still writes exactly one log
// line.
TEST_F(IssueRecordTest, ControlCharactersInATitleCannotBreakTheLogLine) {
  AddIssue(9);
  LogCapture log;
  EXPECT_TRUE(service::UpdateIssueTitleInDB(9, "a\nb"));
  EXPECT_EQ(Read(9).Title, "a\nb");
  EXPECT_THAT(log.lines(),
              ElementsAre("[I] Update issue 9 title to a\\x0Ab res: 1"));
}

// A tracker issue as it comes from the remote side. State is set, but only IID, Title and WebURL
// are checked against the stored row.
type_def::IssueInfo Remote() {
  type_def::IssueInfo remote;
  remote.IID = 12;
  remote.Title = "remote title";
  remote.State = "closed";
  remote.WebURL = "http://h:8001/tulm/QV/-/issues/12";
  return remote;
}

// The binding write also needs status 2, so the record is claimed by hand first. It writes the
// remote IID, title and URL with the given status and attachment URL in a single statement naming
// five columns, and logs nothing.
TEST_F(IssueRecordTest, BindingToATrackerIssueWritesItsFiveColumns) {
  IssueModel want = AddIssue(9);
  Exec("UPDATE issue SET status = 2");
  Exec("DELETE FROM touched");
  LogCapture log;
  EXPECT_TRUE(service::detail::updateIssueFromRemote(
      9, Remote(), type_def::IssueStatusClosed, "http://h:8001/tulm/QV/up/b"));
  want.Iid = 12;
  want.Status = 5;
  want.Title = "remote title";
  want.Url = "http://h:8001/tulm/QV/-/issues/12";
  want.AttachmentUrl = "http://h:8001/tulm/QV/up/b";
  EXPECT_TRUE(Same(Read(9), want));
  EXPECT_EQ(Touched(), (std::set<std::string>{"iid", "status", "title", "url",
                                              "attachment_url"}));
  EXPECT_TRUE(log.lines().empty());
}

// The writes that end a claim leave a record that is not claimed, or gone,
// as it is, and tell so without a pause.
TEST_F(IssueRecordTest, AClaimEndingWriteChangesOnlyAClaimedRecord) {
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"status",
       [] { return service::EndIssueClaim(9, 3); },
       {"[I] Update issue 9 status to 3 res: 0"}},
      {"title and url",
       [] { return service::UpdateIssueTitleAndUrl(9, 12, 4, "new", "u"); },
       {"[I] Update issue 9, new status to 4 res: 0"}},
      {"binding",
       [] {
         return service::detail::updateIssueFromRemote(9, Remote(), 4, "x");
       },
       {}},
  };
  for (const Case& c : cases) {
    // When present, record 9 keeps AddIssue's status 3, so it is not claimed. The fake clock
    // records any pause, so zero slept shows that a write matching no row is not retried.
    for (bool present : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (present ? " in status 3" : " gone"));
      platform::ScopedFakeClock clock(std::chrono::system_clock::now());
      Exec("DELETE FROM issue");
      IssueModel other = AddIssue(8);
      if (present) AddIssue(9);
      Exec("DELETE FROM touched");
      LogCapture log;
      EXPECT_FALSE(c.run());
      EXPECT_EQ(log.lines(), c.lines);
      EXPECT_TRUE(Touched().empty());
      EXPECT_EQ(clock.clock().slept(), std::chrono::nanoseconds(0));
      EXPECT_TRUE(Same(Read(8), other));
    }
  }
}

// ClaimIssue returns the status it took the claim from, or 0 when the status is 2, 4 or 5. The
// record moves to 2 only from 1 or 3, and the log line's row count is 1 or 0 to match.
TEST_F(IssueRecordTest, AClaimIsTakenFromStatusOneOrThreeOnly) {
  for (std::int64_t status : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(status);
    Exec("DELETE FROM issue");
    AddIssue(9);
    Exec("UPDATE issue SET status = " + std::to_string(status));
    const bool claimable = status == 1 || status == 3;
    LogCapture log;
    auto before = service::ClaimIssue(9);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(*before, claimable ? status : 0);
    EXPECT_EQ(Read(9).Status, claimable ? 2 : status);
    EXPECT_THAT(
        log.lines(),
        ElementsAre(std::string("[I] Update issue 9 status to 2 res: ") +
                    (claimable ? "1" : "0")));
  }
  // A missing record is not an error: the result is ok and holds 0.
  Exec("DELETE FROM issue");
  auto gone = service::ClaimIssue(9);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, 0);
}

// A store whose writes to "issue" fail with a database error while
// fail_writes.n is above 0 (a PausingClock can end such a spell), and record 9
// claimed.
class FailingWritesTest : public IssueRecordTest {
 protected:
  // While fail_writes.n is above 0, the BEFORE UPDATE trigger aborts every update of issue with
  // "database is locked". n starts at 0, so the setup's own UPDATE to status 2 still lands.
  void SetUp() override {
    IssueRecordTest::SetUp();
    Exec("CREATE TABLE fail_writes (n INTEGER)");
    Exec("INSERT INTO fail_writes VALUES (0)");
    Exec(
        "CREATE TRIGGER fail_issue_writes BEFORE UPDATE ON issue WHEN "
        "(SELECT n FROM fail_writes) > 0 BEGIN SELECT RAISE(ABORT, 'database "
        "is locked'); END");
    AddIssue(9);
    Exec("UPDATE issue SET status = 2");
  }
  // This update targets fail_writes rather than issue, so the trigger cannot block it, even while
  // failures are on.
  static void FailWrites(int n) {
    Exec("UPDATE fail_writes SET n = " + std::to_string(n));
  }
};

// The first try fails and the retry pauses once through PausingClock. The pause's callback clears
// the failure, so the second try lands. The failed attempt leaves no error line, only the success
// line.
TEST_F(FailingWritesTest, AClaimEndingWriteIsTriedAgainUntilItLands) {
  FailWrites(1);
  PausingClock clock([] { FailWrites(0); });
  platform::ScopedClock use(&clock);
  LogCapture log;
  EXPECT_TRUE(service::EndIssueClaim(9, 3));
  EXPECT_EQ(Read(9).Status, 3);
  EXPECT_EQ(clock.sleeps(), 1);
  EXPECT_THAT(log.lines(),
              ElementsAre("[I] Update issue 9 status to 3 res: 1"));
}

// With failures never cleared, the retries stop after more than two pauses totalling at most 30
// seconds. The record stays claimed, and the log holds one error line followed by "res: 0".
TEST_F(FailingWritesTest, AClaimEndingWriteGivesUpAfterItsBound) {
  FailWrites(1);
  PausingClock clock([] {});
  platform::ScopedClock use(&clock);
  LogCapture log;
  EXPECT_FALSE(service::EndIssueClaim(9, 3));
  EXPECT_EQ(Read(9).Status, 2);  // released by the next start
  EXPECT_GT(clock.sleeps(), 2);
  EXPECT_LE(clock.slept(), std::chrono::seconds(30));
  EXPECT_THAT(log.lines(),
              ElementsAre("[E] Update issue err: database is locked",
                          "[I] Update issue 9 status to 3 res: 0"));
}

// Records 1 to 5 start in statuses 1, 2, 3, 2 and 5. Each record in status 2 moves to 3 with one
// line, and the lines may come in any order. A second run finds no claimed record and logs
// nothing.
TEST_F(IssueRecordTest, AStartReleasesEveryClaimLeftBehind) {
  for (std::int64_t id = 1; id <= 5; ++id) AddIssue(id);
  Exec("UPDATE issue SET status = id");  // record n in status n
  Exec("UPDATE issue SET status = 2 WHERE id = 4");
  LogCapture log;
  service::ReleaseStaleIssueClaims();
  std::vector<std::int64_t> statuses;
  for (const IssueModel& issue : All()) statuses.push_back(issue.Status);
  EXPECT_THAT(statuses, ElementsAre(1, 3, 3, 3, 5));
  EXPECT_THAT(log.lines(),
              testing::UnorderedElementsAre(
                  "[I] Issue 2 was left in submission by the previous run; "
                  "set to status 3",
                  "[I] Issue 4 was left in submission by the previous run; "
                  "set to status 3"));
  LogCapture again;
  service::ReleaseStaleIssueClaims();
  EXPECT_TRUE(again.lines().empty());
}

}  // namespace
