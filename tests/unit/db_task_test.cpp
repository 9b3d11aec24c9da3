// The database scan on a fixture database: the count and age retention with
// protected issues, the issue refresh against a fake tracker, the registration
// of "tk1", and the start step's re-compression of unfinished reports.

#include "task/db_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "conf/user_settings.h"
#include "db/store.h"
#include "fakes/fake_gitlab.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/timefmt.h"
#include "service/tracker/tracker_test_hooks.h"
#include "support/archive_fixture.h"
#include "support/eventually.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "task/task_test_hooks.h"
#include "type_def/dto.h"
#include "type_def/models.h"
#include "type_def/user_setting.h"
#include "utils/task_channels_test_hooks.h"

namespace {

using conf::LogLevel;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::Eventually;
using type_def::IssueModel;
using type_def::ReportModel;

// 2024-06-30 12:00:00 UTC; the machine's zone is 8 hours ahead of UTC.
platform::TimePoint Now() {
  // A fixed instant that the fake clock serves to every test, so each time computation gives the
  // same result. With the zone at eight hours ahead, local wall time reads 20:00, and a ten-day
  // age limit puts the cut-off at 12:00 UTC ten days earlier.
  return platform::TimePoint(
      platform::FromCivilUtcSeconds({2024, 6, 30, 12, 0, 0, 0}));
}

// Each test gets its own fresh database file in a scratch directory, default user settings, a
// clock frozen at Now(), the zone set to CST-8, and a log capture that the assertions read back.
class DbTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT here stops the test before its body when the database cannot be opened, so no test
    // then runs against a missing store.
    ASSERT_TRUE(testing_support::OpenTestDb(tmp_ / "storage.db"));
    // The settings object is shared by the whole process. Resetting it to defaults for each test
    // keeps a limit set by an earlier test from changing this one.
    conf::UserSettings.Replace(type_def::DefaultUserSetting());
  }

  // A finished report; its Id is returned.
  std::int64_t AddReport(
      std::string created = "2024-06-30 19:00:00.000",
      std::int64_t status = type_def::ReportStatusCompressed) {
    // Every row gets the same event time and event id. Only the creation text and the status vary,
    // so retention can tell rows apart only by CreatedTime, by Id and by their issue records.
    ReportModel row;
    row.EventTime = "2024-06-30 18:59:00.000";
    row.EventId = "report_20240630_18_59_00";
    row.Status = status;
    row.CreatedTime = std::move(created);
    // The Id is read back after the insert, and the tests expect consecutive Ids from 1, as
    // Range(1, rows) shows. EXPECT rather than ASSERT is used because the helper returns a value,
    // so a failed insert is recorded and the test goes on.
    EXPECT_TRUE(db::InsertRow(row).ok());
    return row.Id;
  }

  // An issue record is tied to a report by sharing its Id, which is why the retention cases key
  // issues by report id. Iid is the tracker-side issue number that the refresh asks the tracker
  // about.
  void AddIssue(std::int64_t id, std::int64_t status, std::int64_t iid = 0,
                std::string title = "") {
    IssueModel issue;
    issue.Id = id;
    issue.Status = status;
    issue.Iid = iid;
    issue.Title = std::move(title);
    EXPECT_TRUE(db::InsertRow(issue).ok());
  }

  // Reads every row of type R through an empty query. On a read failure it records the failure and
  // returns an empty set, so the caller's comparison fails too rather than passing on stale data.
  template <class R>
  std::set<std::int64_t> Ids() {
    std::set<std::int64_t> ids;
    auto rows = db::ReadRows<R>(db::Query());
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const R& row : *rows) ids.insert(row.Id);
    }
    return ids;
  }

  // A missing row fails the expectation, and the default-built model is returned.
  IssueModel Issue(std::int64_t id) {
    IssueModel issue;
    EXPECT_TRUE(db::ReadOne(issue, db::Query().Where("Id", id)).ok());
    return issue;
  }

  // Info-level messages without the level prefix. Raw lines from log_.lines() carry a prefix such
  // as "[I] ".
  std::vector<std::string> Info() { return log_.Messages(LogLevel::kInfo); }

  // "CST-8" is POSIX TZ syntax for eight hours east of UTC. Local creation texts are therefore
  // read as eight hours ahead of the UTC clock.
  testing_support::ScopedTz tz_{"CST-8"};
  platform::ScopedFakeClock clock_{Now()};
  testing_support::ScratchDir tmp_;
  testing_support::LogCapture log_;
};

// ---- DelOverMaxNumData ---------------------------------------------------

struct CountCase {
  // Used both as the printed name and as the generated test name, so it must be unique and a valid
  // identifier.
  const char* name;
  // Number of reports inserted, which get Ids 1 through rows.
  int rows;
  // Passed to SetDBMaxNumber. The zero and negative cases expect no deletion and no log line at
  // all.
  std::int64_t limit;
  // Issue status by report id; the other reports have no issue record.
  std::vector<std::pair<std::int64_t, std::int64_t>> issues;
  std::vector<std::string> lines;  // information lines, in order
  std::set<std::int64_t> deleted;  // report ids gone afterwards
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class CountRetention : public DbTaskTest,
                       public testing::WithParamInterface<CountCase> {};

// Inclusive at both ends. When first is greater than last the set is empty.
std::set<std::int64_t> Range(std::int64_t first, std::int64_t last) {
  std::set<std::int64_t> ids;
  for (std::int64_t i = first; i <= last; ++i) ids.insert(i);
  return ids;
}

// Expected log when all 105 reports are protected and the limit is 100. Each pass deletes nothing,
// and the count that cannot be deleted grows by five per pass: pass 1 reports 5, pass 3 reports
// 15, and pass 10 reports 50, after which the scan stops.
std::vector<std::string> AllProtectedLines() {
  std::vector<std::string> lines = {
      "Total number of items in the query list: 105"};
  for (int pass = 1; pass <= 10; ++pass) {
    lines.push_back("Delete data exceeding the reserved quantity:  0");
    lines.push_back("Total number of items can not delete : " +
                    std::to_string(5 * pass));
  }
  return lines;
}

// Gives each report 1 through n an issue record with the same status.
std::vector<std::pair<std::int64_t, std::int64_t>> AllIssues(
    int n, std::int64_t status) {
  std::vector<std::pair<std::int64_t, std::int64_t>> issues;
  for (int i = 1; i <= n; ++i) issues.emplace_back(i, status);
  return issues;
}

// All reports share one creation time, so the oldest are the lowest Ids. In the second case, 105
// rows over a limit of 100 leave 5 too many; ids 1 and 2 are protected, so 3–5 go. The next pass
// is 2 over and reads 1, 2, 6 and 7, deleting 6 and 7. That leaves 100 rows with Range(3, 7) gone.
// In the first case, issue 6 is opened but lies outside the oldest five, so it protects nothing.
const CountCase kCountCases[] = {
    {"OnePassDeletesTheOldestWithTheirIssues",
     105,
     100,
     // Created, submission failed and closed issues give no protection.
     {{1, type_def::IssueStatusCreated},
      {3, type_def::IssueStatusSubmitFailed},
      {5, type_def::IssueStatusClosed},
      {6, type_def::IssueStatusOpened}},
     {"Total number of items in the query list: 105",
      "Delete data exceeding the reserved quantity:  5",
      "Total number of items can not delete : 0"},
     Range(1, 5)},
    {"ProtectedOldestAreReadAgainInTheNextPass",
     105,
     100,
     {{1, type_def::IssueStatusOpened}, {2, type_def::IssueStatusSubmitting}},
     {"Total number of items in the query list: 105",
      "Delete data exceeding the reserved quantity:  3",
      "Total number of items can not delete : 2",
      "Delete data exceeding the reserved quantity:  2",
      "Total number of items can not delete : 2"},
     Range(3, 7)},
    {"EverythingProtectedStopsAfterTenPasses",
     105,
     100,
     AllIssues(105, type_def::IssueStatusOpened),
     AllProtectedLines(),
     {}},
    {"WithinTheLimitDeletesNothing",
     100,
     100,
     {},
     {"Total number of items in the query list: 100"},
     {}},
    {"ZeroLimitIsNoLimit", 5, 0, {}, {}, {}},
    {"NegativeLimitIsNoLimit", 5, -1, {}, {}, {}},
};

// Rows are inserted before the limit is set, so only DelOverMaxNumData can remove them.
TEST_P(CountRetention, KeepsAtMostTheLimit) {
  const CountCase& c = GetParam();
  for (int i = 0; i < c.rows; ++i) AddReport();
  for (const auto& [id, status] : c.issues) AddIssue(id, status);
  conf::UserSettings.SetDBMaxNumber(c.limit);

  task::DbTaskService().DelOverMaxNumData();

  // ElementsAreArray checks both the exact lines and their order, including the double space after
  // the colon.
  EXPECT_THAT(Info(), ElementsAreArray(c.lines));
  // Survivors are all inserted Ids minus the case's deleted set.
  std::set<std::int64_t> expected = Range(1, c.rows);
  for (std::int64_t id : c.deleted) expected.erase(id);
  EXPECT_EQ(Ids<ReportModel>(), expected);
  // An issue record goes with its report, and only then.
  std::set<std::int64_t> issues;
  // Issue records of deleted reports are expected gone; all others, protecting or not, must
  // remain.
  for (const auto& [id, status] : c.issues) {
    if (!c.deleted.count(id)) issues.insert(id);
  }
  EXPECT_EQ(Ids<IssueModel>(), issues);
}

// The name generator gives each instance its case name, so failures read as the scenario rather
// than as an index.
INSTANTIATE_TEST_SUITE_P(DbTask, CountRetention, testing::ValuesIn(kCountCases),
                         [](const testing::TestParamInfo<CountCase>& info) {
                           return info.param.name;
                         });

// ---- DelOverTimeData -----------------------------------------------------

TEST_F(DbTaskTest, AgeRetentionComparesLocalCreationTextWithUtcCutOff) {
  conf::UserSettings.SetDBMaxDay(10);
  // The cut-off is 2024-06-20 12:00:00, written in UTC although creation
  // times are local (8 hours ahead): a row goes 8 hours late.
  AddReport("2024-06-20 11:59:59.999");  // just older: goes
  // A row exactly at the cut-off text stays, so only strictly older texts are removed.
  const std::int64_t at_cut_off = AddReport("2024-06-20 12:00:00.000");
  // 19:00 local is 11:00 UTC, before the cut-off, yet its text sorts after the UTC cut-off text,
  // so the row stays.
  const std::int64_t local_older = AddReport("2024-06-20 19:00:00.000");
  // Old but protected by its opened issue, so it survives.
  const std::int64_t protected_old = AddReport("2023-01-01 00:00:00.000");
  // A closed issue gives no protection, so this report and its issue record both go.
  const std::int64_t unprotected_old = AddReport("2023-01-02 00:00:00.000");
  const std::int64_t fresh = AddReport();
  AddIssue(protected_old, type_def::IssueStatusOpened);
  AddIssue(unprotected_old, type_def::IssueStatusClosed);
  // A created issue on a surviving report stays with it.
  AddIssue(fresh, type_def::IssueStatusCreated);

  task::DbTaskService().DelOverTimeData();

  EXPECT_EQ(Ids<ReportModel>(), (std::set<std::int64_t>{at_cut_off, local_older,
                                                        protected_old, fresh}));
  // The count 3 is the two removed rows plus the protected one.
  EXPECT_EQ(Ids<IssueModel>(), (std::set<std::int64_t>{protected_old, fresh}));
  // The protected row is counted with the deleted ones.
  EXPECT_THAT(
      Info(),
      ElementsAre("Delete data that has exceeded the retention time:  3"));
}

TEST_F(DbTaskTest, AgeRetentionDeletesNothingOutsideItsLimits) {
  AddReport("0001-01-02 00:00:00.000");
  AddReport("2000-01-01 00:00:00.000");
  // Limits of 0 or less are no limits, and days that reach back before the
  // year 1 must not wrap around into a later time.
  for (std::int64_t days : {std::int64_t{0}, std::int64_t{-3},
                            std::int64_t{1000000}, INT64_MAX, INT64_MIN}) {
    // Adds the current days value to any failure message from this iteration.
    SCOPED_TRACE(days);
    conf::UserSettings.SetDBMaxDay(days);
    task::DbTaskService().DelOverTimeData();
    // Both rows must survive every value, checked after each call rather than only at the end.
    EXPECT_EQ(Ids<ReportModel>().size(), 2u);
  }
  // No value may even log a deletion count.
  EXPECT_THAT(Info(), IsEmpty());
}

TEST_F(DbTaskTest, AgeRetentionIsSilentWhenNothingIsOlder) {
  // Its text is less than ten days before the cut-off time in either zone, so it is not older.
  AddReport("2024-06-21 00:00:00.000");
  AddReport();
  conf::UserSettings.SetDBMaxDay(10);
  task::DbTaskService().DelOverTimeData();
  EXPECT_EQ(Ids<ReportModel>().size(), 2u);
  // Checks every log level, not only info: no warning or error may be written either.
  EXPECT_THAT(log_.lines(), IsEmpty());
}

// ---- UpdateAllIssueStatus ------------------------------------------------

class IssueRefresh : public DbTaskTest {
 protected:
  fakes::FakeGitlab gitlab_;
  // Points the tracker service at the fake server for the fixture's lifetime.
  service::ScopedTrackerAddress to_{gitlab_.base_url(), gitlab_.token()};
};

TEST_F(IssueRefresh, WritesOnlyWhatTheTrackerChanged) {
  const std::int64_t same = gitlab_.AddIssue("Same", "");
  const std::int64_t closed = gitlab_.AddIssue("Renamed", "", "closed");
  const std::int64_t failing = gitlab_.AddIssue("Failing", "");
  const std::int64_t odd_state = gitlab_.AddIssue("Odd", "", "locked");
  const std::int64_t reopened = gitlab_.AddIssue("Reopened", "");
  const std::int64_t not_asked = gitlab_.AddIssue("Local only", "");
  // Issue `failing` answers 500 with an empty body. Its record must keep its old status and title.
  fakes::FakeReply server_error;
  server_error.status = 500;
  server_error.body = "{}";
  gitlab_.SetReply("GET",
                   "/api/v4/projects/602/issues/" + std::to_string(failing),
                   server_error);
  // Records 1 to 5 are opened or closed and are asked about. Records 6 and 7 are created or
  // submitting and are never sent, though they point at a real tracker issue.
  AddIssue(1, type_def::IssueStatusOpened, same, "Same");
  AddIssue(2, type_def::IssueStatusOpened, closed, "Old title");
  AddIssue(3, type_def::IssueStatusOpened, failing, "Failing before");
  // Closed locally while the tracker reports "locked": an unknown state leaves both status and
  // title untouched.
  AddIssue(4, type_def::IssueStatusClosed, odd_state, "Odd before");
  // Closed locally but open on the tracker, with the same title, so only the status is written.
  AddIssue(5, type_def::IssueStatusClosed, reopened, "Reopened");
  AddIssue(6, type_def::IssueStatusCreated, not_asked, "Local");
  AddIssue(7, type_def::IssueStatusSubmitting, not_asked, "Local");

  task::DbTaskService().UpdateAllIssueStatus();

  std::set<std::string> asked;
  for (const auto& r : gitlab_.Requests()) asked.insert(r.path);
  const std::string base = "/api/v4/projects/602/issues/";
  // Compared as a set, so neither request order nor repeats affect the result.
  EXPECT_EQ(asked, (std::set<std::string>{base + std::to_string(same),
                                          base + std::to_string(closed),
                                          base + std::to_string(failing),
                                          base + std::to_string(odd_state),
                                          base + std::to_string(reopened)}));

  struct Expect {
    std::int64_t id;
    std::int64_t status;
    std::string title;
  };
  for (const Expect& e :
       std::vector<Expect>{{1, type_def::IssueStatusOpened, "Same"},
                           {2, type_def::IssueStatusClosed, "Renamed"},
                           {3, type_def::IssueStatusOpened, "Failing before"},
                           {4, type_def::IssueStatusClosed, "Odd before"},
                           {5, type_def::IssueStatusOpened, "Reopened"},
                           {6, type_def::IssueStatusCreated, "Local"}}) {
    SCOPED_TRACE(e.id);
    IssueModel issue = Issue(e.id);
    EXPECT_EQ(issue.Status, e.status);
    EXPECT_EQ(issue.Title, e.title);
  }
  const std::vector<std::string> info = Info();
  // The first and last info lines bracket the run; the candidate count of 5 covers records 1 to 5.
  EXPECT_EQ(info.front(), "start update all issue status!");
  EXPECT_THAT(info, testing::Contains("need update issue number: 5"));
  EXPECT_EQ(info.back(), "update issue status over.");
  // Only what differs is written: one status and one title for issue 2, the
  // status alone for issue 5.
  EXPECT_THAT(info, testing::Contains("Update issue 2 status to 5 res: 1"));
  EXPECT_THAT(info,
              testing::Contains("Update issue 2 title to Renamed res: 1"));
  EXPECT_THAT(info, testing::Contains("Update issue 5 status to 4 res: 1"));
  // Exactly three update lines: unchanged records, failed requests and odd states cause no write.
  EXPECT_EQ(log_.WithPrefix(LogLevel::kInfo, "Update issue").size(), 3u);
}

TEST_F(IssueRefresh, UnreachableTrackerEndsTheRefreshButNotTheScan) {
  // The test points the tracker at an address with no listening server, in place of the fixture's
  // fake.
  service::ScopedTrackerAddress nowhere{fakes::FakeGitlab::ClosedBaseUrl(),
                                        gitlab_.token()};
  // Issue records of reports that are not among the rows below.
  AddIssue(10, type_def::IssueStatusOpened, 11, "One");
  // Records 10 and 20 belong to no inserted report, so the retention step does not touch them.
  AddIssue(20, type_def::IssueStatusClosed, 12, "Two");
  for (int i = 0; i < 3; ++i) AddReport();
  // Three reports against a limit of two make the count step delete one, which shows retention ran
  // after the refresh stopped.
  conf::UserSettings.SetDBMaxNumber(2);

  task::DbTaskService().DbTask();

  EXPECT_THAT(log_.Messages(LogLevel::kWarning),
              ElementsAre("no network! break update task"));
  const std::vector<std::string> info = Info();
  EXPECT_THAT(info,
              testing::Not(testing::Contains("update issue status over.")));
  EXPECT_EQ(info.front(), "Database scan task started.");
  EXPECT_THAT(info, testing::Contains("need update issue number: 2"));
  // The retention steps still run.
  EXPECT_THAT(info, testing::Contains(
                        "Delete data exceeding the reserved quantity:  1"));
  EXPECT_THAT(info.back(),
              StartsWith("Database scan task finished. duration="));
  // A tracker that cannot be reached leaves every issue record as it was.
  EXPECT_EQ(Issue(10).Title, "One");
  EXPECT_EQ(Issue(20).Status, type_def::IssueStatusClosed);
}

TEST_F(IssueRefresh, ATextThatReadsUnreachableDoesNotEndTheRefresh) {
  // The tracker answers, with a state that merely reads like the connection
  // failure: an odd state for that issue, not a tracker out of reach.
  const std::int64_t lookalike =
      gitlab_.AddIssue("Lookalike", "", "unreachable host");
  const std::int64_t renamed = gitlab_.AddIssue("Renamed", "", "closed");
  AddIssue(1, type_def::IssueStatusOpened, lookalike, "Lookalike");
  AddIssue(2, type_def::IssueStatusOpened, renamed, "Old title");

  task::DbTaskService().UpdateAllIssueStatus();

  // No warning is written, and the run reaches issue 2 and logs its normal end.
  EXPECT_THAT(log_.Messages(LogLevel::kWarning), IsEmpty());
  EXPECT_EQ(Info().back(), "update issue status over.");
  EXPECT_EQ(Issue(1).Status, type_def::IssueStatusOpened);
  EXPECT_EQ(Issue(2).Status, type_def::IssueStatusClosed);
  EXPECT_EQ(Issue(2).Title, "Renamed");
}

// ---- RestartTask and the start step --------------------------------------

struct ScanCounter {
  // Scans that have begun. Atomic because the scan body runs on the scheduler's threads.
  std::atomic<int> started{0};
  // Raised while a scan body runs and lowered at its end, so zero means no scan is mid-run.
  std::atomic<int> running{0};
};

class DbTaskStart : public DbTaskTest {
 protected:
  // Every scan a registration started has ended, so none outlives the
  // test's database and hooks.
  void TearDown() override {
    // Waits until each logged registration has a started scan and none is running. Otherwise a
    // late scan could touch the database or hooks after they are torn down.
    const std::size_t registered =
        log_.WithPrefix(LogLevel::kInfo, "Database scan task registered.")
            .size();
    EXPECT_TRUE(Eventually([&] {
      return static_cast<std::size_t>(scans_->started) == registered &&
             scans_->running == 0;
    }));
  }

  task::ScopedScheduler scheduler_;
  // The counter is held by shared_ptr and copied into the lambda, so a scan that runs late still
  // has a live counter.
  std::shared_ptr<ScanCounter> scans_ = std::make_shared<ScanCounter>();
  // Replaces the real scan body with one that only counts.
  task::ScopedDbScan scan_{[scans = scans_] {
    ++scans->running;
    ++scans->started;
    --scans->running;
  }};
};

// With the frozen local time of 20:00, the six-field spec (second 0, minute 30, every second hour)
// next fires at 20:30:00. Each RestartTask logs a registration and starts one scan, so two
// restarts give two scans under one name.
TEST_F(DbTaskStart, RestartReplacesTk1AndScansAtOnce) {
  // 20:29 local: the next due time is 20:30:00 local.
  const auto next = platform::TimePoint(
      platform::FromCivilLocalSeconds({2024, 6, 30, 20, 30, 0, 0}));
  task::DbTaskService().RestartTask();
  task::DbTaskService().RestartTask();
  EXPECT_TRUE(Eventually([&] { return scans_->started == 2; }));
  EXPECT_THAT(Info(), ElementsAre("Database scan task registered. task=tk1 "
                                  "spec=0 30 */2 * * *",
                                  "Database scan task registered. task=tk1 "
                                  "spec=0 30 */2 * * *"));
  EXPECT_EQ(scheduler_.scheduler().NextRun("tk1"), next);
  // Only one registration is held under tk1 after both restarts, and it carries the spec that was
  // logged.
  auto registered = task::tk1.load();
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->spec, "0 30 */2 * * *");
}

struct RecompressCall {
  std::int64_t id;
  type_def::CreateReportDto request;
  bool cancellable;
  // Holding the log size at call time lets the test prove the registration line came before any
  // compression.
  std::size_t lines_before;  // log lines written before the call
};

TEST_F(DbTaskStart, RecompressesUnfinishedReportsOneByOneFromTheirRows) {
  // Fresh task queues, so the waiting counts checked at the end begin at zero.
  utils::detail::ScopedTaskChannels queues;
  auto add = [&](std::int64_t status, std::string paths,
                 std::int64_t log_time) {
    ReportModel row;
    row.EventTime = "2024-06-30 18:59:00.123";
    row.Status = status;
    row.Source = type_def::ReportSourceUser;
    row.AttchmentPaths = std::move(paths);
    row.LogTime = log_time;
    EXPECT_TRUE(db::InsertRow(row).ok());
    // Each report gets a created issue record, which plays no part in whether it is recompressed.
    AddIssue(row.Id, type_def::IssueStatusCreated);
    return row.Id;
  };
  // Created, with no paths and a LogTime of -1. The hook throws for this id to exercise the
  // failure path.
  const std::int64_t throwing = add(type_def::ReportStatusCreated, "", -1);
  // Compressed and compress-failed reports are finished, so the hook is never called for them.
  add(type_def::ReportStatusCompressed, "", 15);
  // The paths text is split on commas with spaces kept, giving "/a" and "/b c".
  const std::int64_t queued =
      add(type_def::ReportStatusCompressing, "/a,/b c", 15);
  add(type_def::ReportStatusCompressFailed, "", 15);
  // A trailing comma yields an empty second path.
  const std::int64_t last = add(type_def::ReportStatusCreated, "/only,", 0);

  std::vector<RecompressCall> calls;
  task::ScopedRecompress compress{[&](std::int64_t id,
                                      const type_def::CreateReportDto& request,
                                      const service::Context& ctx) -> bool {
    // stop_possible() being false means the compression context cannot be cancelled.
    calls.push_back({id, request, ctx.stop_possible(), log_.lines().size()});
    if (id == throwing) throw std::runtime_error("boom");
    return true;
  }};

  task::StartDbMaintenance();

  // One call per unfinished report, in the database's order (which groups
  // them by status), each request rebuilt from its row.
  std::map<std::int64_t, RecompressCall> by_id;
  for (const RecompressCall& call : calls) by_id.emplace(call.id, call);
  // Three calls, one each for the created, compressing and second created report. Distinct ids
  // mean no report was sent twice.
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_NE(calls.back().id, throwing);  // the loop went on after the failure
  for (const RecompressCall& call : calls) {
    EXPECT_EQ(call.request.EventTime, "2024-06-30 18:59:00.123");
    // The request's source is 0 whatever source the row holds.
    EXPECT_EQ(call.request.Source, 0);  // whatever the row's source
    EXPECT_FALSE(call.request.AutoUpload);
    EXPECT_FALSE(call.cancellable);
    // The scan was registered (and started) before the first compression.
    EXPECT_GE(call.lines_before, 1u);
  }
  EXPECT_THAT(by_id[queued].request.AttchmentPaths, ElementsAre("/a", "/b c"));
  EXPECT_EQ(by_id[queued].request.LogTime, 15);
  EXPECT_THAT(by_id[throwing].request.AttchmentPaths, IsEmpty());
  EXPECT_EQ(by_id[throwing].request.LogTime, -1);
  EXPECT_THAT(by_id[last].request.AttchmentPaths, ElementsAre("/only", ""));
  EXPECT_EQ(by_id[last].request.LogTime, 0);

  // The first raw line is the registration, with its "[I] " prefix, so nothing was logged before
  // it.
  EXPECT_EQ(log_.lines().front(),
            "[I] Database scan task registered. task=tk1 spec=0 30 */2 * * *");
  const auto errors = log_.Messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start of the message is checked; the text after the newline is not.
  EXPECT_THAT(errors[0],
              StartsWith("Compress queued report " + std::to_string(throwing) +
                         " panic: boom\n"));
  ReportModel failed;
  ASSERT_TRUE(db::ReadOne(failed, db::Query().Where("Id", throwing)).ok());
  // A throwing compression marks its report as failed with progress 100, so it is not picked up
  // again as unfinished.
  EXPECT_EQ(failed.Status, type_def::ReportStatusCompressFailed);
  EXPECT_EQ(failed.Progress, 100);
  // Nothing was handed to a queue.
  EXPECT_EQ(utils::detail::WaitingTasksForTest(0), 0u);
  EXPECT_EQ(utils::detail::WaitingTasksForTest(1), 0u);
}

TEST_F(DbTaskStart, NoUnfinishedReportGoesStraightOn) {
  AddReport();
  int calls = 0;
  task::ScopedRecompress compress{[&](std::int64_t,
                                      const type_def::CreateReportDto&,
                                      const service::Context&) {
    ++calls;
    return true;
  }};
  task::StartDbMaintenance();
  EXPECT_EQ(calls, 0);
  // Only the registration line is logged when no report is unfinished.
  EXPECT_EQ(log_.lines().size(), 1u);
}

}  // namespace
