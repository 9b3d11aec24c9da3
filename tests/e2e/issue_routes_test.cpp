// The issue routes through the real executable, with the fake tracker behind
// it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_gitlab.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using testing::Contains;
using testing::StartsWith;
using testing_support::InsertReport;
using testing_support::LogMessages;
using testing_support::MakeReport;
using testing_support::ReadIssue;
using type_def::IssueModel;
using type_def::ReportModel;

// Builds the whole body of a reply that carries no data. For example, CodeReply(3001) gives
// {"Code":3001,"Data":null,"Msg":""}. The tests compare bodies byte for byte, so the field order
// and the lack of spaces must match the service's output exactly.
std::string CodeReply(int code) {
  return R"({"Code":)" + std::to_string(code) + R"(,"Data":null,"Msg":""})";
}

// Looks for an exact whole-line match among the log messages. Where only the start of a line is
// known, the tests use the StartsWith matcher instead.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test its own fake tracker and a freshly started executable whose app configuration
// points at that fake.
class IssueRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration must be written before Start, because the executable reads it when it
    // starts.
    h.WriteAppConf(h.DefaultAppConf() + gitlab.AppConfLines());
    // If start-up fails, the process's stdout and stderr are printed with the failure.
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
    testing_support::OpenServiceDb(h.db_path());
  }
  // Reads the whole log again on each call. A count such as Times(1) taken after a later request
  // therefore also shows that no further line was added.
  std::vector<std::string> Log() const { return LogMessages(h.LogText()); }

  // A finished report whose archive exists.
  ReportModel FinishedReport(
      const std::string& event_time = "2024-01-01 10:00:00.000") {
    // Reports get ids 1, 2, 3 and so on in insertion order; the tests rely on this, for example
    // when they ask for id 7 after seven insertions.
    return testing_support::InsertFinishedReport(h.tulm_ws(), event_time);
  }

  // An iid of 0 leaves the record unbound to any tracker issue. The tests read a record back by
  // the id of its report.
  IssueModel Issue(const ReportModel& r, std::int64_t status,
                   std::int64_t iid = 0, std::string title = "") {
    return testing_support::InsertIssueOf(r, status, iid, std::move(title));
  }

  std::string PostUpload(const std::string& body) {
    return h.Post("/api/issue/upload-report", body).body;
  }

  // Declared before h, so the fake is built first and destroyed last, and it outlives the
  // executable that talks to it.
  fakes::FakeGitlab gitlab;
  e2e::Harness h;
};

TEST_F(IssueRoutesTest, QueryByIdCreatesAMissingRecordAndReadsTextIds) {
  for (int day = 1; day <= 7; ++day) {
    // Inserts seven reports, with ids 1 to 7, on consecutive days.
    FinishedReport("2024-01-0" + std::to_string(day) + " 10:00:00.000");
  }

  // The text "007" is read as id 7. Report 7 has no issue record yet, so the lookup fails, one
  // error line is logged, and a record is created with status created, no iid and no automatic
  // upload.
  auto first = h.Get("/api/issue/query-issue-by-id?id=007");
  IssueModel created = ReadIssue(7);
  ASSERT_EQ(created.Id, 7);
  EXPECT_EQ(created.Status, type_def::IssueStatusCreated);
  EXPECT_EQ(created.Iid, 0);
  EXPECT_FALSE(created.AutoUpload);
  EXPECT_EQ(first.body, R"({"Code":1,"Data":)" + type_def::EncodeJson(created) +
                            R"(,"Msg":""})");
  EXPECT_THAT(Log(), Contains(StartsWith("[E] QueryIssueById err:")).Times(1));

  // Found now: the same record, no further line.
  EXPECT_EQ(h.Get("/api/issue/query-issue-by-id?id=7").body, first.body);
  // The second query finds the record, so the count of error lines stays at one.
  EXPECT_THAT(Log(), Contains(StartsWith("[E] QueryIssueById err:")).Times(1));

  // A missing id, a non-numeric id and the id of a report that does not exist are all answered
  // with 3001.
  for (const char* target :
       {"/api/issue/query-issue-by-id", "/api/issue/query-issue-by-id?id=abc",
        "/api/issue/query-issue-by-id?id=99"}) {
    EXPECT_EQ(h.Get(target).body, CodeReply(3001)) << target;
  }
  // An Id of 0 means that no row was read, so no record was created for report 99.
  EXPECT_EQ(ReadIssue(99).Id, 0);
}

TEST_F(IssueRoutesTest, QueryByIdRefreshesABoundRecordFromTheTracker) {
  ReportModel r = FinishedReport();
  std::int64_t iid = gitlab.AddIssue("tracker title", "d");
  gitlab.SetIssueState(iid, "closed");
  // The stored record says opened and "old title", while the tracker says closed and "tracker
  // title". The query must take the tracker's values, store them and return them.
  Issue(r, type_def::IssueStatusOpened, iid, "old title");

  auto reply = h.Get("/api/issue/query-issue-by-id?id=1");
  IssueModel stored = ReadIssue(1);
  EXPECT_EQ(stored.Status, type_def::IssueStatusClosed);
  EXPECT_EQ(stored.Title, "tracker title");
  EXPECT_EQ(reply.body, R"({"Code":1,"Data":)" + type_def::EncodeJson(stored) +
                            R"(,"Msg":""})");

  // The tracker down: the stored values as they are.
  fakes::FakeReply hang_up;
  // The fake closes the connection on the request that fetches this issue, so the online refresh
  // fails.
  hang_up.action = fakes::FakeReply::Action::kCloseAtOnce;
  gitlab.SetReply("GET", "/api/v4/projects/602/issues/" + std::to_string(iid),
                  hang_up);
  // The title is changed directly in the database. The reply can then be shown to carry the stored
  // row unchanged, rather than any value from the tracker.
  testing_support::RunSql("UPDATE issue SET title = 'kept' WHERE id = 1");
  stored.Title = "kept";
  EXPECT_EQ(
      h.Get("/api/issue/query-issue-by-id?id=1").body,
      R"({"Code":1,"Data":)" + type_def::EncodeJson(stored) + R"(,"Msg":""})");
  EXPECT_EQ(ReadIssue(1).Title, "kept");
  // Each failed online refresh logs exactly one error line.
  EXPECT_THAT(
      Log(),
      Contains(StartsWith("[E] Query issue status online err:")).Times(1));
}

TEST_F(IssueRoutesTest, ListCoversEveryIssueRecord) {
  ReportModel a = FinishedReport("2024-01-01 10:00:00.000");
  ReportModel b = FinishedReport("2024-01-02 10:00:00.000");
  ReportModel c = FinishedReport("2024-01-03 10:00:00.000");
  Issue(a, type_def::IssueStatusOpened, 3);
  Issue(b, type_def::IssueStatusCreated);
  Issue(c, type_def::IssueStatusOpened, 4);
  // Reports that the report list no longer shows keep their issue records.
  testing_support::RunSql("UPDATE event_report SET overdue = 3 WHERE id = 1");
  testing_support::RunSql("DELETE FROM event_report WHERE id = 3");

  // status=4 selects records 1 and 3, the two inserted as opened. Record 2 is excluded.
  auto open =
      type_def::EncodeJson(std::vector<IssueModel>{ReadIssue(1), ReadIssue(3)});
  EXPECT_EQ(h.Get("/api/issue/query-issue-list?status=4").body,
            R"({"Code":1,"Data":)" + open + R"(,"Msg":""})");
  EXPECT_EQ(h.Get("/api/issue/query-issue-list?limit=-1").body,
            R"({"Code":1,"Data":)" +
                type_def::EncodeJson(std::vector<IssueModel>{ReadIssue(3)}) +
                R"(,"Msg":""})");
  // An unreadable startTime is answered with code -1 and a message naming the expected layout.
  EXPECT_EQ(h.Get("/api/issue/query-issue-list?startTime=x").body,
            R"({"Code":-1,"Data":null,"Msg":"Can not format startTime by )"
            R"(layout YYYY-MM-DD HH:mm:ss.SSS"})");
  auto log = Log();
  EXPECT_TRUE(Has(log, "[I] QueryIssueList result count: 2"));
  EXPECT_TRUE(Has(log, "[I] QueryIssueList result count: 1"));
}

TEST_F(IssueRoutesTest, SubmitChecksInOrderAndRepliesTheFlowsCode) {
  ReportModel r = FinishedReport();
  // This report is still compressing, yet it already has an issue record. Submitting it is refused
  // on the report's status.
  ReportModel unfinished = MakeReport(type_def::ReportStatusCompressing);
  InsertReport(unfinished);
  Issue(unfinished, type_def::IssueStatusCreated);
  // Report 3 is finished but has no issue record.
  ReportModel no_record = FinishedReport();
  Issue(r, type_def::IssueStatusSubmitting);

  auto submit = [&](const std::string& body) {
    return h.Post("/api/issue/submit-issue", body).body;
  };
  // A string id is read as 0, as the warning "id: 0 not found" below shows.
  EXPECT_EQ(submit(R"({"id":"1"})"), CodeReply(3001));
  EXPECT_EQ(submit(R"({"id":2})"), CodeReply(4004));
  EXPECT_EQ(submit(R"({"id":3})"), CodeReply(3001));
  // Unlike query-by-id, a submission for a report without a record does not create one.
  EXPECT_EQ(ReadIssue(3).Id, 0);  // not created by a submission
  // A record that is submitting (2), opened (4) or in status 5 is refused with 4005, and the
  // warning names the status.
  for (std::int64_t status : {2, 4, 5}) {
    testing_support::RunSql("UPDATE issue SET status = " +
                            std::to_string(status) + " WHERE id = 1");
    EXPECT_EQ(submit(R"({"id":1})"), CodeReply(4005)) << status;
    EXPECT_TRUE(Has(Log(), "[W] submit issue warning: issue.Status is: " +
                               std::to_string(status)));
  }
  auto log = Log();
  EXPECT_TRUE(Has(log, "[W] submit issue warning, id: 0 not found."));
  EXPECT_TRUE(Has(log, "[W] submit issue warning, id: 3 not found."));
  EXPECT_TRUE(Has(log, "[W] submit issue warning: report.Status is: 2"));
  // Every refusal happens before any request reaches the tracker.
  EXPECT_TRUE(gitlab.Requests().empty());

  // A failed creation is told to the client; the record is then open to a
  // new submission, which succeeds.
  testing_support::RunSql("UPDATE issue SET status = 3 WHERE id = 1");
  fakes::FakeReply refused;
  refused.status = 500;
  refused.body = "{}";
  // The tracker answers the create call with 500, so the flow replies 4001 and marks the record as
  // a failed submission.
  gitlab.SetReply("POST", "/api/v4/projects/602/issues", refused);
  EXPECT_EQ(submit(R"({"id":1})"), CodeReply(4001));
  EXPECT_EQ(ReadIssue(1).Status, type_def::IssueStatusSubmitFailed);
  // The issue created but the archive refused: told, and the record now names
  // an issue on the tracker, so a retry is refused.
  gitlab.ClearReplies();
  gitlab.SetReply("POST", "/api/v4/projects/602/uploads", refused);
  EXPECT_EQ(submit(R"({"id":1})"), CodeReply(4002));
  EXPECT_EQ(submit(R"({"id":1})"), CodeReply(4005));
  testing_support::RunSql("UPDATE issue SET status = 3 WHERE id = 1");
  gitlab.ClearReplies();
  // The iid is 2 because the attempt that got 4002 had already created the fake's first issue.
  EXPECT_EQ(submit(R"({"id":1})"), CodeReply(1));
  IssueModel done = ReadIssue(1);
  EXPECT_EQ(done.Status, type_def::IssueStatusOpened);
  EXPECT_EQ(done.Iid, 2);
  // An opened record refuses any further submission.
  EXPECT_EQ(submit(R"({"id":1})"), CodeReply(4005));
}

// Six clicks on "submit" at once while the tracker is slow to create the
// issue: one issue on the tracker, and the other five are told it is busy.
TEST_F(IssueRoutesTest, ParallelSubmissionsOfOneReportCreateOneIssue) {
  ReportModel r = FinishedReport();
  Issue(r, type_def::IssueStatusCreated);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> replies;
  // The create call is answered once five replies are in (or after 20 s).
  gitlab.SetHandler("POST", "/api/v4/projects/602/issues",
                    [&](const fakes::RecordedRequest&) {
                      {
                        // The handler holds the create call until the other five clients have
                        // their replies. Those five therefore arrive while the first submission is
                        // still inside its create call. The 20 s limit keeps the test from hanging
                        // if they never come.
                        std::unique_lock lock(mu);
                        cv.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return replies.size() >= 5; });
                      }
                      fakes::FakeReply created;
                      created.status = 201;
                      // Creates the issue in the fake and answers 201 with its JSON, which the
                      // service reads as the new issue.
                      created.body =
                          gitlab.IssueJson(gitlab.AddIssue("t", "d"));
                      return created;
                    });
  std::vector<std::thread> clients;
  for (int k = 0; k < 6; ++k) {
    clients.emplace_back([&] {
      std::string body = h.Post("/api/issue/submit-issue", R"({"id":1})").body;
      // The mutex guards replies, which are shared with the handler. notify_all wakes the handler
      // so it can re-check the count.
      std::lock_guard lock(mu);
      replies.push_back(std::move(body));
      cv.notify_all();
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), CodeReply(1)), 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), CodeReply(4005)), 5);
  auto requests = gitlab.Requests();
  // Exactly one create request must have reached the fake.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const fakes::RecordedRequest& q) {
                            return q.method == "POST" &&
                                   q.path == "/api/v4/projects/602/issues";
                          }),
            1);
  EXPECT_EQ(ReadIssue(r.Id).Status, type_def::IssueStatusOpened);
}

TEST_F(IssueRoutesTest, UploadChecksItsInputAndTheArchive) {
  ReportModel r = FinishedReport();
  struct Case {
    const char* body;
    const char* line;
  } cases[] = {
      {R"({"reportId":7,"issueIid":0})",
       "[W] upload report to issue with invalid params: "
       "{ReportId:7 IssueIid:0}, err: <nil>"},
      {R"({"reportId":7,"issueIid":-3})",
       "[W] upload report to issue with invalid params: "
       "{ReportId:7 IssueIid:-3}, err: <nil>"},
      {R"({"reportId":7})",
       "[W] upload report to issue with invalid params: "
       "{ReportId:7 IssueIid:0}, err: <nil>"},
  };
  // A zero, negative or missing issueIid is refused with -1. A missing issueIid is logged as
  // IssueIid:0.
  for (const Case& c : cases) {
    EXPECT_EQ(PostUpload(c.body), CodeReply(-1)) << c.body;
    EXPECT_TRUE(Has(Log(), c.line)) << c.body;
  }
  // A reportId that is not a number is logged as ReportId:0. Only the start of that line is
  // matched.
  EXPECT_EQ(PostUpload(R"({"reportId":"x","issueIid":12})"), CodeReply(-1));
  EXPECT_THAT(Log(), Contains(StartsWith("[W] upload report to issue with "
                                         "invalid params: {ReportId:0 "
                                         "IssueIid:"))
                         .Times(1));
  // A string issueIid with surrounding spaces is accepted as 12. The request then fails only
  // because report 9 is missing, with 3001.
  EXPECT_EQ(PostUpload(R"({"reportId":9,"issueIid":" 12 "})"), CodeReply(3001));
  EXPECT_TRUE(
      Has(Log(), "[W] upload report to issue warning, report id 9 not found"));

  // The archive gone, then a folder in its place.
  ASSERT_EQ(::unlink(r.FilePath.c_str()), 0);
  // With the archive removed, the stat error text is logged and the reply is 4004.
  EXPECT_EQ(PostUpload(R"({"reportId":1,"issueIid":12})"), CodeReply(4004));
  EXPECT_TRUE(Has(Log(),
                  "[W] upload report to issue warning: report 1 file "
                  "is unavailable: stat " +
                      r.FilePath + ": no such file or directory"));
  // With a folder at the archive's path, the stat succeeds, so the logged error is <nil>, yet the
  // reply is still 4004.
  ASSERT_EQ(::mkdir(r.FilePath.c_str(), 0755), 0);
  EXPECT_EQ(PostUpload(R"({"reportId":1,"issueIid":12})"), CodeReply(4004));
  EXPECT_TRUE(Has(Log(),
                  "[W] upload report to issue warning: report 1 file "
                  "is unavailable: <nil>"));
  // No archive path at all is stopped at the status check.
  testing_support::RunSql(
      "UPDATE event_report SET file_path = '' WHERE id = 1");
  EXPECT_EQ(PostUpload(R"({"reportId":1,"issueIid":12})"), CodeReply(4004));
  EXPECT_TRUE(
      Has(Log(), "[W] upload report to issue warning: report 1 status is 3"));
  // None of the refused uploads sent anything to the tracker.
  EXPECT_TRUE(gitlab.Requests().empty());
}

TEST_F(IssueRoutesTest, UploadBindsOnlyAnUnboundRecord) {
  ReportModel bound = FinishedReport();
  ReportModel unbound = FinishedReport();
  ReportModel busy = FinishedReport();
  std::int64_t own = gitlab.AddIssue("own", "d");
  std::int64_t target = gitlab.AddIssue("target", "d");
  // Report 1 is bound to its own issue, report 3 is in submission and report 2 has no record.
  Issue(bound, type_def::IssueStatusOpened, own, "own");
  Issue(busy, type_def::IssueStatusSubmitting);

  EXPECT_EQ(
      PostUpload(R"({"reportId":3,"issueIid":)" + std::to_string(target) + "}"),
      CodeReply(4005));
  EXPECT_TRUE(
      Has(Log(),
          "[W] upload report to issue warning: report 3 is creating an issue"));

  // Uploading report 1 to another issue succeeds and adds one note to that issue, but the record
  // stays bound to own.
  EXPECT_EQ(PostUpload(R"({"reportId":1,"issueIid":" )" +
                       std::to_string(target) + R"( "})"),
            CodeReply(1));
  EXPECT_EQ(ReadIssue(1).Iid, own);
  ASSERT_TRUE(gitlab.Issue(target).has_value());
  EXPECT_EQ(gitlab.Issue(target)->notes.size(), 1u);

  // No record yet: created, then bound to the requested issue.
  EXPECT_EQ(PostUpload(R"({"reportId":"2","issueIid":)" +
                       std::to_string(target) + "}"),
            CodeReply(1));
  // The record for report 2 is created, bound to target and set to opened, and a second note is
  // added to target.
  IssueModel now = ReadIssue(2);
  EXPECT_EQ(now.Iid, target);
  EXPECT_EQ(now.Status, type_def::IssueStatusOpened);
  EXPECT_EQ(gitlab.Issue(target)->notes.size(), 2u);
}

// The process ends while the tracker is asked to create the issue: the next
// start, before it serves, gives the record up as a failed submission, so the
// report can be submitted again.
TEST_F(IssueRoutesTest,
       ASubmissionCutOffByTheProcessEndIsReleasedAtTheNextStart) {
  // Created now, so that the database scans of the restarts keep it once it
  // is no longer protected by status 2.
  char now[32];
  // The event time is the current local time, in the layout the reports use.
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S.000", std::localtime(&t));
  ReportModel r = FinishedReport(now);
  Issue(r, type_def::IssueStatusCreated);
  // A sound archive, which the archive scans of the restarts leave finished.
  h.WriteFile("content.txt", "log lines");
  ASSERT_EQ(::unlink(r.FilePath.c_str()), 0);
  // Replaces the inserted archive with a real 7z archive built from content.txt.
  ASSERT_EQ(std::system(("/usr/bin/7zz a -bso0 -bsp0 " + r.FilePath + " " +
                         h.root() + "/content.txt")
                            .c_str()),
            0);
  fakes::FakeReply held;
  // The fake never answers the create call, so the submission stays in status 2 until the process
  // is killed.
  held.action = fakes::FakeReply::Action::kNeverAnswer;
  gitlab.SetReply("POST", "/api/v4/projects/602/issues", held);
  std::thread client([&] { h.Post("/api/issue/submit-issue", R"({"id":1})"); });
  // The wait returns once the create request has been recorded, which means the service is inside
  // the create call.
  const bool asked = gitlab.WaitForRequests(1);
  h.Kill();
  client.join();
  // Checked only after the join: an ASSERT failure returns early, and destroying a joinable thread
  // would terminate the test.
  ASSERT_TRUE(asked);
  EXPECT_EQ(ReadIssue(r.Id).Status, type_def::IssueStatusSubmitting);

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Only the log lines written after this point, by this start, are examined.
    const std::size_t before = Log().size();
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
    EXPECT_EQ(ReadIssue(r.Id).Status, type_def::IssueStatusSubmitFailed);
    // Named once, by the start that found it, before the server ran.
    const auto all = Log();
    const std::vector<std::string> lines(all.begin() + before, all.end());
    const auto released = std::find(
        lines.begin(), lines.end(),
        "[I] Issue 1 was left in submission by the previous run; set to "
        "status 3");
    const auto serving = std::find(lines.begin(), lines.end(),
                                   "[I] -------- skarvel server run --------");
    ASSERT_NE(serving, lines.end());
    if (start == 1) {
      // The record is released before the line that marks the server as running.
      EXPECT_LT(released - lines.begin(), serving - lines.begin());
      // Killed so that the next pass of the loop starts the executable again.
      h.Kill();
    } else {
      // The second start finds the record already at status 3, so it logs no release.
      EXPECT_TRUE(released == lines.end());
    }
  }

  // Without the held reply, the new submission of the released record succeeds.
  gitlab.ClearReplies();
  EXPECT_EQ(h.Post("/api/issue/submit-issue", R"({"id":1})").body,
            CodeReply(1));
  EXPECT_EQ(ReadIssue(r.Id).Status, type_def::IssueStatusOpened);
}

}  // namespace
