/*
 * Tests turning a stored report into an issue on a tracker and attaching its archive to an
 * existing issue, against a fake tracker that records each request and can be given canned
 * replies, handlers or held calls. Every flow first claims the issue record by moving it to status
 * 2. By the expected log lines, a failed creation then leaves it at 3, an issue made on the
 * tracker at 4, a bound closed issue at 5, and a failed attachment restores the status it had. A
 * submission sends create, upload, issue read and description update in that order, and each
 * step's failure has its own result code. Later tests run two flows against one record, or hold
 * the SQLite database from a second connection, to show that only the claimant reaches the tracker
 * and that the claim-ending write waits out a lock.
 */
#include "service/tracker/issue_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conf/user_settings.h"
#include "db/db_init.h"
#include "db/store.h"
#include "fakes/fake_gitlab.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/timefmt.h"
#include "service/tracker/tracker_test_hooks.h"
#include "support/pausing_clock.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/codes.h"
#include "type_def/models.h"

namespace {

using fakes::FakeGitlab;
using fakes::FakeReply;
using fakes::HeldCall;
using fakes::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::LogCapture;
using testing_support::PausingClock;
using testing_support::ScratchDir;
using type_def::IssueModel;
using type_def::ReportModel;

// Every tracker request the tests expect lies under this project prefix; Methods() and SetReply
// compare against the full target.
constexpr char kProject[] = "/api/v4/projects/602";

std::string ProjectPath(const std::string& rest) { return kProject + rest; }

FakeReply Reply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A database with one finished report (id 1) and its issue record, a fake
// tracker the calls go to, and the user name "op1".
class IssueFlowTest : public ::testing::Test {
 protected:
  // to_ reads gitlab_.base_url() here. This works only because gitlab_ is declared before to_ and
  // so is built first; swapping the two member declarations would read an unbuilt fake.
  IssueFlowTest() : to_(gitlab_.base_url(), FakeGitlab::token()) {}

  // The database is created fresh under the scratch workspace. The report gets its id from
  // InsertRow, and the issue record reuses that id, so report 1 and issue record 1 belong
  // together. The "<3> &" in the description lets the create body check JSON escaping.
  void SetUp() override {
    ws_.Mkdir("db");
    std::ostringstream listing;
    ASSERT_TRUE(db::detail::SetUpDatabase(ws_.path(), listing).ok());
    conf::UserSettings.Replace(type_def::DefaultUserSetting());
    conf::UserSettings.SetUserName("op1");
    archive_ = ws_.Write("reports/report_20240305_070809.7z", "7z archive");
    report_.Type = "Error";
    report_.Name = "机器人停止";
    report_.EventId = "report_20240305_070809";
    report_.Source = type_def::ReportSourceController;
    report_.Overdue = 1;
    report_.Description = "arm <3> & stuck";
    report_.FilePath = archive_;
    report_.Status = type_def::ReportStatusCompressed;
    report_.Progress = 100;
    report_.EventTime = "2024-03-05 07:08:09.123";
    report_.CreatedTime = "2024-03-05 07:08:10.000";
    ASSERT_TRUE(db::InsertRow(report_).ok());
    issue_.Id = report_.Id;
    issue_.EventId = report_.EventId;
    issue_.EventTime = report_.EventTime;
    issue_.Status = type_def::IssueStatusCreated;
    issue_.AutoUpload = true;
    ASSERT_TRUE(db::InsertRow(issue_).ok());
  }

  // UserSettings is process-wide, so the user name set in SetUp would otherwise leak into later
  // tests.
  void TearDown() override {
    conf::UserSettings.Replace(type_def::DefaultUserSetting());
  }

  // The record is read from the database on each call, so it shows what the flow wrote rather than
  // the fixture's copy. On a failed read the EXPECT fails and a default record is returned.
  static IssueModel Issue(std::int64_t id = 1) {
    IssueModel issue;
    EXPECT_TRUE(db::ReadOne(issue, db::Query().Where("id", id)).ok());
    return issue;
  }

  // archive_ is read at call time, so a test can point it elsewhere before submitting.
  int Submit() {
    service::IssueText text = service::AssemblyIssueInfoFromReport(report_);
    return service::SubmitIssueWithAttachment(report_.Id, text.title,
                                              text.description, archive_);
  }

  // Each entry is "METHOD target" in the order the fake received the requests.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : gitlab_.Requests()) {
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  FakeGitlab gitlab_;
  service::ScopedTrackerAddress to_;
  ScratchDir ws_;
  std::string archive_;
  ReportModel report_;
  IssueModel issue_;
};

// The description built from the fixture's report. Its last field, the source label, comes from
// Source = 1, as TitleAndDescriptionTexts shows.
const char kDescription[] =
    "用户标识: op1 \n\n 事件时间: 2024-03-05 07:08:09.123 \n\n 事件类型: Error "
    "\n\n 事件描述: arm <3> & stuck \n\n 事件来源: 控制器";

// On success the four calls go out in order: create, upload, read and update. Each carries the
// private token header.
TEST_F(IssueFlowTest, ASuccessfulSubmissionMakesTheseRequests) {
  LogCapture log;
  EXPECT_EQ(Submit(), type_def::CodeSuccess);

  EXPECT_THAT(Methods(), ElementsAre("POST " + ProjectPath("/issues"),
                                     "POST " + ProjectPath("/uploads"),
                                     "GET " + ProjectPath("/issues/1"),
                                     "PUT " + ProjectPath("/issues/1")));
  auto requests = gitlab_.Requests();
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.Header("private-token"), FakeGitlab::token());
  }
  EXPECT_EQ(requests[0].body,
            "{\"assignee_ids\":[],\"description\":\"用户标识: op1 \\n\\n "
            "事件时间: 2024-03-05 07:08:09.123 \\n\\n 事件类型: Error \\n\\n "
            "事件描述: arm \\u003c3\\u003e \\u0026 stuck \\n\\n 事件来源: "
            "控制器\",\"title\":\"【op1】机器人停止\",\"labels\":[\"bug\"]}");
  EXPECT_THAT(requests[1].body,
              HasSubstr("Content-Disposition: form-data; name=\"file\"; "
                        "filename=\"report_20240305_070809.7z\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n"
                        "7z archive\r\n--"));

  auto tracker = gitlab_.Issue(1);
  ASSERT_TRUE(tracker.has_value());
  // The upload path comes from the fake tracker's reply and is used as given.
  const std::string upload_url =
      "/uploads/00000000000000000000000"
      "5ec7e7001/report_20240305_070809.7z";
  const std::string markdown =
      "[report_20240305_070809.7z](" + upload_url + ")";
  // The updated description is the original, a blank line, and the upload's markdown link.
  EXPECT_EQ(tracker->description,
            std::string(kDescription) + "\n\n" + markdown);
  EXPECT_EQ(requests[3].body,
            "{\"description\":\"" +
                std::string("用户标识: op1 \\n\\n 事件时间: 2024-03-05 "
                            "07:08:09.123 \\n\\n 事件类型: Error \\n\\n "
                            "事件描述: arm \\u003c3\\u003e \\u0026 stuck "
                            "\\n\\n 事件来源: 控制器\\n\\n") +
                markdown + "\"}");

  // The record ends at status 4, bound to tracker issue 1. Its web URL is the base address plus
  // "tulm/QV/-/issues/1", and the attachment URL is the same prefix joined to the upload path.
  IssueModel issue = Issue();
  EXPECT_EQ(issue.Status, type_def::IssueStatusOpened);
  EXPECT_EQ(issue.Iid, 1);
  EXPECT_EQ(issue.Title, "【op1】机器人停止");
  EXPECT_EQ(issue.Url, gitlab_.base_url() + "tulm/QV/-/issues/1");
  EXPECT_EQ(issue.AttachmentUrl, gitlab_.base_url() + "tulm/QV" + upload_url);
  EXPECT_TRUE(issue.AutoUpload);
  EXPECT_EQ(issue.EventId, "report_20240305_070809");

  // The claim (status 2) is logged before creation, and status 4 is written before the upload
  // starts.
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[I] Update issue 1 status to 2 res: 1",
                  "[I] create issue for 1 success, issue id is 1",
                  "[I] Update issue 1, 【op1】机器人停止 status to 4 res: 1",
                  "[I] upload attachment into issue 1 for 1 success",
                  "[I] Update issue 1 AttachmentUrl to " + gitlab_.base_url() +
                      "tulm/QV" + upload_url + " res: 1",
                  "[I] update attachment into issue 1 for 1 success"));
}

// The record and the result after each outcome of a submission.
TEST_F(IssueFlowTest, TheRecordAfterEachOutcome) {
  // code is the result of Submit, status the record's status afterwards, and error the prefix the
  // [E] line must start with.
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    FakeReply reply;
    int code;
    std::int64_t status;
    bool bound;       // Iid, Title, Url of the new issue
    bool attachment;  // AttachmentUrl of the upload
    const char* error;
  };
  // A 200 reply to create counts as a failure, so nothing is bound. Once the issue exists, upload,
  // read or update failures leave the record at 4 and bound. The read and update failures come
  // after the upload, so AttachmentUrl is already set.
  const Case cases[] = {
      {"create answered 200", "POST", "/issues", Reply(200, "{\"iid\":9}"),
       type_def::CodeIssueCreateFailed, 3, false, false,
       "[E] submit issue for 1 error: create issue API error: 200 OK, "
       "{\"iid\":9}"},
      {"upload failed", "POST", "/uploads", Reply(500, "disk full"),
       type_def::CodeAttachmentUploadFailed, 4, true, false,
       "[E] upload attachment into issue 1 for 1 error: upload file API error "
       "[500]: disk full"},
      {"upload without markdown", "POST", "/uploads",
       Reply(201, "{\"markdown\":\"\"}"), type_def::CodeAttachmentUploadFailed,
       4, true, false,
       "[E] upload attachment into issue 1 for 1 error: no markdown file link "
       "error!"},
      {"upload not JSON", "POST", "/uploads", Reply(201, "<html>"),
       type_def::CodeAttachmentUploadFailed, 4, true, false,
       "[E] upload attachment into issue 1 for 1 error: parse response error: "
       "json: "},
      {"issue read with a plain due date", "GET", "/issues/1",
       Reply(200, "{\"iid\":1,\"due_date\":\"2024-03-05\"}"),
       type_def::CodeIssueUpdateFailed, 4, true, true,
       "[E] update attachment into issue 1 for 1 error: query issue "
       "description error: json: "},
      {"description update refused", "PUT", "/issues/1",
       Reply(403, "{\"message\":\"403 Forbidden\"}"),
       type_def::CodeIssueUpdateFailed, 4, true, true,
       "[E] update attachment into issue 1 for 1 error: update issue "
       "error[403]: {\"message\":\"403 Forbidden\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the fixture's copy back resets status, Iid, Title and URLs left by the previous
    // case.
    ASSERT_TRUE(db::UpdateRow(issue_).ok());  // back to status 1, unbound
    // A fresh fake per case restarts issue numbering, so each new issue is number 1 again.
    FakeGitlab gitlab;  // a fresh tracker: the new issue is number 1
    service::ScopedTrackerAddress to(gitlab.base_url(), FakeGitlab::token());
    gitlab.SetReply(c.method, ProjectPath(c.path), c.reply);
    LogCapture log;
    EXPECT_EQ(Submit(), c.code);
    IssueModel issue = Issue();
    EXPECT_EQ(issue.Status, c.status);
    if (c.bound) {
      EXPECT_EQ(issue.Iid, 1);
      EXPECT_EQ(issue.Title, "【op1】机器人停止");
      EXPECT_EQ(issue.Url, gitlab.base_url() + "tulm/QV/-/issues/1");
    } else {
      EXPECT_EQ(issue.Iid, 0);
      EXPECT_EQ(issue.Title, "");
      EXPECT_EQ(issue.Url, "");
    }
    if (c.attachment) {
      EXPECT_THAT(issue.AttachmentUrl,
                  StartsWith(gitlab.base_url() + "tulm/QV/uploads/"));
    } else {
      EXPECT_EQ(issue.AttachmentUrl, "");
    }
    // Only the prefix is checked, since the text after "json: " comes from the parser. At least
    // one [E] line must exist, and every one must match.
    bool found = false;
    for (const std::string& line : log.lines()) {
      if (line.starts_with("[E] ")) {
        EXPECT_THAT(line, StartsWith(c.error));
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

// When creation fails, no upload is attempted: one request, and the claim moves from 2 to 3.
TEST_F(IssueFlowTest, AFailedCreationUploadsNothing) {
  gitlab_.SetReply("POST", ProjectPath("/issues"), Reply(500, ""));
  LogCapture log;
  EXPECT_EQ(Submit(), type_def::CodeIssueCreateFailed);
  EXPECT_EQ(gitlab_.Requests().size(), 1u);
  EXPECT_THAT(log.lines(),
              ElementsAre("[I] Update issue 1 status to 2 res: 1",
                          "[I] Update issue 1 status to 3 res: 1",
                          "[E] submit issue for 1 error: create issue API "
                          "error: 500 Internal Server Error, "));
}

// A created reply must name the new issue: without a positive number every
// later call (upload link, description, refresh) would address no issue, and
// the record would stay "on the tracker" for good.
TEST_F(IssueFlowTest, ACreatedReplyWithoutAPositiveIidIsAFailedCreation) {
  // A missing, null, zero or negative iid in a 201 reply all count as a failed creation, and the
  // logged error quotes the reply body.
  for (const char* body : {"{}", "null", "{\"iid\": 0}", "{\"iid\": -5}"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(db::UpdateRow(issue_).ok());  // back to status 1, unbound
    FakeGitlab gitlab;
    service::ScopedTrackerAddress to(gitlab.base_url(), FakeGitlab::token());
    gitlab.SetReply("POST", ProjectPath("/issues"), Reply(201, body));
    LogCapture log;
    EXPECT_EQ(Submit(), type_def::CodeIssueCreateFailed);
    EXPECT_EQ(gitlab.Requests().size(), 1u);  // nothing uploaded
    IssueModel issue = Issue();
    EXPECT_EQ(issue.Status, type_def::IssueStatusSubmitFailed);
    EXPECT_EQ(issue.Iid, 0);
    EXPECT_EQ(issue.Url, "");
    EXPECT_THAT(log.lines(),
                ElementsAre("[I] Update issue 1 status to 2 res: 1",
                            "[I] Update issue 1 status to 3 res: 1",
                            "[E] submit issue for 1 error: create issue API "
                            "error: 201 Created, no positive iid in the "
                            "reply: " +
                                std::string(body)));
  }
}

// From the cases: the link path is the text up to ')', after '(' when there is one. Repeated or
// missing leading slashes become a single one. Without a closing ')', or with ')' before '(', no
// link is found and the result is 4002, while the record stays at 4.
TEST_F(IssueFlowTest, TheLinkPathIsTakenFromTheMarkdown) {
  struct Case {
    const char* markdown;
    int code;
    const char* attachment;  // after the base address
  };
  const Case cases[] = {
      {"[a.7z](/uploads/ab/a.7z)", 1, "tulm/QV/uploads/ab/a.7z"},
      {"[a.7z](//uploads/ab/a.7z)", 1, "tulm/QV/uploads/ab/a.7z"},
      {"[a.7z](uploads/ab/a.7z)", 1, "tulm/QV/uploads/ab/a.7z"},
      {"uploads/ab/a.7z)", 1, "tulm/QV/uploads/ab/a.7z"},
      {"[a.7z](/uploads/ab/a.7z", 4002, ""},
      {"[a.7z) (/uploads/ab/a.7z", 4002, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    // gitlab_ is shared by the cases, so issue numbers keep growing; the URL is therefore checked
    // by prefix only.
    ASSERT_TRUE(db::UpdateRow(issue_).ok());
    gitlab_.SetReply(
        "POST", ProjectPath("/uploads"),
        Reply(201, std::string("{\"markdown\":\"") + c.markdown + "\"}"));
    EXPECT_EQ(Submit(), c.code);
    IssueModel issue = Issue();
    EXPECT_EQ(issue.Status, type_def::IssueStatusOpened);
    EXPECT_THAT(issue.Url,
                StartsWith(gitlab_.base_url() + "tulm/QV/-/issues/"));
    EXPECT_EQ(issue.AttachmentUrl,
              *c.attachment ? gitlab_.base_url() + c.attachment : "");
  }
}

// The archive is read locally before the upload request, so a missing file stops the flow after
// the create call, with the issue already at status 4.
TEST_F(IssueFlowTest, AMissingArchiveStillCreatesTheIssue) {
  archive_ = ws_ / "reports/gone.7z";
  LogCapture log;
  EXPECT_EQ(Submit(), type_def::CodeAttachmentUploadFailed);
  EXPECT_EQ(gitlab_.Requests().size(), 1u);
  EXPECT_EQ(Issue().Status, type_def::IssueStatusOpened);
  EXPECT_THAT(log.lines().back(),
              StartsWith("[E] upload attachment into issue 1 for 1 error: open "
                         "file " +
                         archive_ + " error: open " + archive_));
}

// The tracker address carries a user part. The logged URL is the base without it, and neither the
// user part nor the private token may appear in the error line.
TEST_F(IssueFlowTest, AnUnreachableTrackerFailsTheCreation) {
  // The address carries a token as its user name, as a git remote may.
  const std::string base = FakeGitlab::ClosedBaseUrl();
  const std::string user = "glpat-GivenAsTheUser0000";
  service::ScopedTrackerAddress at(
      "http://" + user + "@" + base.substr(std::string("http://").size()),
      FakeGitlab::token());
  LogCapture log;
  EXPECT_EQ(Submit(), type_def::CodeIssueCreateFailed);
  EXPECT_EQ(Issue().Status, type_def::IssueStatusSubmitFailed);
  EXPECT_THAT(log.lines().back(),
              StartsWith("[E] submit issue for 1 error: Post \"" + base +
                         "api/v4/projects/602/issues\": unreachable host: "));
  EXPECT_THAT(log.lines().back(), Not(HasSubstr(FakeGitlab::token())));
  EXPECT_THAT(log.lines().back(), Not(HasSubstr(user)));
}

// An empty user name drops the bracketed prefix from the title. Sources 1 to 5 map to labels,
// while 6 and -1 give an empty label.
TEST_F(IssueFlowTest, TitleAndDescriptionTexts) {
  EXPECT_EQ(service::AssemblyIssueInfoFromReport(report_).description,
            kDescription);
  conf::UserSettings.SetUserName("");
  ReportModel r = report_;
  r.Source = 0;
  service::IssueText text = service::AssemblyIssueInfoFromReport(r);
  EXPECT_EQ(text.title, "机器人停止");
  EXPECT_EQ(text.description,
            "用户标识:  \n\n 事件时间: 2024-03-05 07:08:09.123 \n\n 事件类型: "
            "Error \n\n 事件描述: arm <3> & stuck \n\n 事件来源: ");
  const std::pair<std::int64_t, const char*> sources[] = {
      {1, "控制器"}, {2, "有线示教器"}, {3, "无线示教器后端"},
      {4, "App"},    {5, "用户"},       {6, ""},
      {-1, ""}};
  for (const auto& [source, name] : sources) {
    r.Source = source;
    EXPECT_THAT(service::AssemblyIssueInfoFromReport(r).description,
                ::testing::EndsWith(std::string(" \n\n 事件来源: ") + name));
  }
  // '%' in the user name or report name comes out literally, so neither value is used as a format
  // string.
  conf::UserSettings.SetUserName("100%");
  r.Name = "%s name";
  EXPECT_EQ(service::AssemblyIssueInfoFromReport(r).title, "【100%】%s name");
}

// The time is formatted in local time; "CST-8" is a POSIX zone 8 hours ahead of UTC, and
// FromCivilLocal uses the same zone, so the text shows 07:08:09. An empty user leaves the leading
// '-'.
TEST_F(IssueFlowTest, TheCommentText) {
  testing_support::ScopedTz tz("CST-8");
  platform::TimePoint t = platform::FromCivilLocal({2024, 3, 5, 7, 8, 9, 0});
  EXPECT_EQ(service::buildReportComment("op1", t, "[a.7z](/uploads/x/a.7z)"),
            "op1-2024-03-05 07:08:09 上传日志包：[a.7z](/uploads/x/a.7z)");
  EXPECT_EQ(service::buildReportComment("", t, ""),
            "-2024-03-05 07:08:09 上传日志包：");
}

// Attachment to an existing tracker issue.
class ExistingIssueTest : public IssueFlowTest {
 protected:
  // bind chooses whether the local record is tied to the target issue or only the tracker receives
  // the archive and note.
  int Attach(std::int64_t iid, bool bind) {
    return service::UploadReportToExistingIssue(report_.Id, iid, archive_,
                                                bind);
  }
};

// The fake clock fixes the time in the note. Issue 2 is the target because "first" was added
// before it.
TEST_F(ExistingIssueTest, BindingAnUnboundRecordToAnOpenIssue) {
  testing_support::ScopedTz tz("CST-8");
  platform::ScopedFakeClock clock(
      platform::FromCivilLocal({2024, 3, 5, 7, 8, 9, 0}));
  gitlab_.AddIssue("first", "");
  std::int64_t iid = gitlab_.AddIssue("remote title", "remote description");
  LogCapture log;
  EXPECT_EQ(Attach(iid, true), type_def::CodeSuccess);
  // Binding reads the target issue first, then uploads, then posts a note, and never rewrites the
  // tracker description.
  EXPECT_THAT(Methods(), ElementsAre("GET " + ProjectPath("/issues/2"),
                                     "POST " + ProjectPath("/uploads"),
                                     "POST " + ProjectPath("/issues/2/notes")));
  const std::string upload_url =
      "/uploads/00000000000000000000000"
      "5ec7e7001/report_20240305_070809.7z";
  EXPECT_THAT(gitlab_.Issue(iid)->notes,
              ElementsAre("op1-2024-03-05 07:08:09 上传日志包：["
                          "report_20240305_070809.7z](" +
                          upload_url + ")"));
  EXPECT_EQ(gitlab_.Issue(iid)->description, "remote description");
  // The record takes the remote issue's title and number, keeps its event fields and AutoUpload,
  // and moves to 4.
  IssueModel issue = Issue();
  EXPECT_EQ(issue.Iid, 2);
  EXPECT_EQ(issue.Status, type_def::IssueStatusOpened);
  EXPECT_EQ(issue.Title, "remote title");
  EXPECT_EQ(issue.Url, gitlab_.base_url() + "tulm/QV/-/issues/2");
  EXPECT_EQ(issue.AttachmentUrl, gitlab_.base_url() + "tulm/QV" + upload_url);
  EXPECT_EQ(issue.EventId, issue_.EventId);
  EXPECT_EQ(issue.EventTime, issue_.EventTime);
  EXPECT_TRUE(issue.AutoUpload);
  // The binding claims the record before it asks the tracker.
  EXPECT_THAT(log.lines(),
              ElementsAre("[I] Update issue 1 status to 2 res: 1",
                          "[I] upload report 1 into existing issue 2 success"));
}

// A closed remote issue binds with status 5 instead of 4.
TEST_F(ExistingIssueTest, BindingToAClosedIssueTakesStatusFive) {
  std::int64_t iid = gitlab_.AddIssue("done", "", "closed");
  EXPECT_EQ(Attach(iid, true), type_def::CodeSuccess);
  EXPECT_EQ(Issue().Status, type_def::IssueStatusClosed);
  EXPECT_EQ(Issue().Iid, iid);
}

// Without binding, no claim line is logged. The note is still posted, and the record stays at
// status 1 with no issue number or attachment URL.
TEST_F(ExistingIssueTest, WithoutBindingTheRecordStaysAsItIs) {
  for (const char* state : {"closed", "opened"}) {
    SCOPED_TRACE(state);
    std::int64_t iid = gitlab_.AddIssue("other", "", state);
    LogCapture log;
    EXPECT_EQ(Attach(iid, false), type_def::CodeSuccess);
    EXPECT_EQ(gitlab_.Issue(iid)->notes.size(), 1u);
    IssueModel issue = Issue();
    EXPECT_EQ(issue.Status, type_def::IssueStatusCreated);
    EXPECT_EQ(issue.Iid, 0);
    EXPECT_EQ(issue.AttachmentUrl, "");
    EXPECT_THAT(
        log.lines(),
        ElementsAre("[I] report 1 already has an issue association; keep local "
                    "issue data unchanged",
                    "[I] upload report 1 into existing issue " +
                        std::to_string(iid) + " success"));
  }
}

// The issues are numbered 1, 2 and 3 in the fake in the order added here, which is why the state
// errors name issues 1 and 2. A failed lookup or unknown state gives 4006 after one request, an
// upload failure 4002 after two, and a note failure 4007 after three.
TEST_F(ExistingIssueTest, FailuresAndTheirCodes) {
  std::int64_t locked = gitlab_.AddIssue("t", "", "locked");
  std::int64_t empty_state = gitlab_.AddIssue("t", "", "");
  std::int64_t open = gitlab_.AddIssue("t", "", "opened");
  struct Case {
    const char* name;
    std::int64_t iid;
    const char* method;
    std::string path;
    FakeReply reply;
    int code;
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {"no such issue",
       99,
       nullptr,
       "",
       {},
       4006,
       1,
       "[E] query target issue 99 for report 1 error: query issue "
       "description error: 404 Not Found"},
      {"another state",
       locked,
       nullptr,
       "",
       {},
       4006,
       1,
       "[E] read target issue 1 state error: unknown issue state: locked"},
      {"empty state",
       empty_state,
       nullptr,
       "",
       {},
       4006,
       1,
       "[E] read target issue 2 state error: unknown issue state: "},
      {"upload failed", open, "POST", ProjectPath("/uploads"), Reply(500, "x"),
       4002, 2,
       "[E] upload report 1 into issue 3 error: upload file API error [500]: "
       "x"},
      {"comment failed", open, "POST", ProjectPath("/issues/3/notes"),
       Reply(404, "{}"), 4007, 3,
       "[E] create report 1 comment in issue 3 error: create issue comment "
       "API error [404]: {}"},
  };
  // A failed attachment gives the claimed record back in the status it had.
  for (std::int64_t status :
       {type_def::IssueStatusCreated, type_def::IssueStatusSubmitFailed}) {
    issue_.Status = status;
    ASSERT_TRUE(db::UpdateRow(issue_).ok());
    const std::string restored =
        "[I] Update issue 1 status to " + std::to_string(status) + " res: 1";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from status " +
                   std::to_string(status));
      // Clearing first keeps one case's override from affecting the next.
      gitlab_.ClearReplies();
      if (c.method) gitlab_.SetReply(c.method, c.path, c.reply);
      // gitlab_ is shared, so only the requests made by this attempt are counted.
      std::size_t before = gitlab_.Requests().size();
      LogCapture log;
      EXPECT_EQ(Attach(c.iid, true), c.code);
      EXPECT_EQ(gitlab_.Requests().size() - before, c.requests);
      // Each failure is logged between the claim and a write that puts back the status the record
      // had, 1 or 3.
      EXPECT_THAT(log.lines(),
                  ElementsAre("[I] Update issue 1 status to 2 res: 1", c.error,
                              restored));
      IssueModel issue = Issue();
      EXPECT_EQ(issue.Status, status);
      EXPECT_EQ(issue.Iid, 0);
    }
  }
}

TEST_F(ExistingIssueTest, ABindingThatCannotBeSavedGivesFourThousandThree) {
  // The handler deletes the record during the note call. The final save then finds nothing and the
  // result is CodeIssueUpdateFailed, with no restoring line.
  std::int64_t iid = gitlab_.AddIssue("t", "");
  // The record goes while the comment is posted.
  gitlab_.SetHandler("POST",
                     ProjectPath("/issues/" + std::to_string(iid) + "/notes"),
                     [this](const RecordedRequest&) {
                       EXPECT_TRUE(db::DeleteRow(issue_).ok());
                       return Reply(201, "{\"id\":1,\"body\":\"b\"}");
                     });
  LogCapture log;
  EXPECT_EQ(Attach(iid, true), type_def::CodeIssueUpdateFailed);
  EXPECT_THAT(log.lines(),
              ElementsAre("[I] Update issue 1 status to 2 res: 1",
                          "[E] save target issue 1 for report 1 error"));
}

// Without a record, or with one that another flow holds, a binding stops
// before the tracker.
TEST_F(ExistingIssueTest, ABindingWithoutTheClaimAsksNothing) {
  std::int64_t iid = gitlab_.AddIssue("t", "");
  // 0 stands for a deleted row. For 2, 4, 5 and a missing row the claim updates no row ("res: 0"),
  // so the result is CodeIssueBusy and no tracker request is made.
  for (std::int64_t status : {2, 4, 5, 0}) {
    SCOPED_TRACE(status);
    issue_.Status = status;
    if (status == 0) {
      ASSERT_TRUE(db::DeleteRow(issue_).ok());
    } else {
      ASSERT_TRUE(db::UpdateRow(issue_).ok());
    }
    LogCapture log;
    EXPECT_EQ(Attach(iid, true), type_def::CodeIssueBusy);
    EXPECT_THAT(log.lines(),
                ElementsAre("[I] Update issue 1 status to 2 res: 0",
                            "[W] upload report to issue warning: report 1 is "
                            "creating an issue"));
  }
  EXPECT_TRUE(gitlab_.Requests().empty());
}

// With AutoUpload off, the only effect is one warning naming the event id.
TEST_F(IssueFlowTest, AutomaticSubmissionDisabledLogsOneWarning) {
  issue_.AutoUpload = false;
  ASSERT_TRUE(db::UpdateRow(issue_).ok());
  LogCapture log;
  service::AutoSubmitIssue(report_);
  EXPECT_THAT(log.lines(),
              ElementsAre("[W] The automatic issue upload has been disabled: "
                          "report_20240305_070809"));
  EXPECT_TRUE(gitlab_.Requests().empty());
}

// The automatic path reads the report from the database, so the stale FilePath and Name are not
// used. Status 3 can still be claimed, so a failed submission is retried.
TEST_F(IssueFlowTest, AutomaticSubmissionUsesTheRowAsStoredNow) {
  // The record carried by the task is stale; a record whose earlier creation
  // failed is submitted again.
  issue_.Status = type_def::IssueStatusSubmitFailed;
  ASSERT_TRUE(db::UpdateRow(issue_).ok());
  ReportModel stale = report_;
  stale.FilePath = "";
  stale.Name = "stale";
  LogCapture log;
  service::AutoSubmitIssue(stale);
  auto requests = gitlab_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[0].body, HasSubstr("\"title\":\"【op1】机器人停止\""));
  EXPECT_THAT(requests[1].body, HasSubstr("7z archive"));
  EXPECT_EQ(Issue().Status, type_def::IssueStatusOpened);
  EXPECT_EQ(Issue().Iid, 1);
  EXPECT_EQ(log.lines().back(),
            "[I] update attachment into issue 1 for 1 success");
}

// The create call, answered with a new issue of the fake's store.
class HeldCreate : public HeldCall {
 public:
  // The create call is held until Release. Its reply then adds a real issue to the fake's store,
  // so the rest of the flow finds it. gitlab must outlive this object.
  explicit HeldCreate(FakeGitlab& gitlab)
      : HeldCall(gitlab, "POST", ProjectPath("/issues"), [&gitlab] {
          return Reply(201, gitlab.IssueJson(gitlab.AddIssue("t", "d")));
        }) {}
};

// Runs `first` on a thread of its own and, once the tracker has received a
// request of it (the call `held` holds), `second` on this thread; then lets
// the held call be answered. False, without running `second`, when `first`
// never reached the tracker.
bool Meet(FakeGitlab& gitlab, HeldCall& held, const std::function<int()>& first,
          const std::function<int()>& second, int& first_code,
          int& second_code) {
  // The second flow starts only once the first has reached the tracker, that is, after the first
  // has taken its claim. Release runs even when nothing arrived, so the first thread can end and
  // be joined.
  std::thread thread([&] { first_code = first(); });
  const bool reached = gitlab.WaitForRequests(1);
  if (reached) second_code = second();
  held.Release();
  thread.join();
  return reached;
}

// Counts create calls only; the path is compared without the query.
std::size_t CreateCalls(const FakeGitlab& gitlab) {
  auto requests = gitlab.Requests();
  return std::count_if(
      requests.begin(), requests.end(), [](const RecordedRequest& r) {
        return r.method == "POST" && r.path == ProjectPath("/issues");
      });
}

// A double click, six times over: the submissions that come while the first
// one waits for the tracker get the answer they would get a moment later.
TEST_F(IssueFlowTest, OfParallelSubmissionsOnlyOneCreatesAnIssue) {
  // The held create is released only after five submissions have returned. A loser that waited for
  // the create instead of returning at once would hang the test. Five losers returning 4005 and
  // one create call show a single claim.
  HeldCreate create(gitlab_);
  std::mutex mu;
  std::vector<int> codes;
  std::vector<std::thread> threads;
  for (int k = 0; k < 6; ++k) {
    threads.emplace_back([&] {
      const int code = Submit();
      std::lock_guard lock(mu);
      codes.push_back(code);
      // The tracker answers once every other submission has ended.
      if (codes.size() == 5) create.Release();
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(codes.begin(), codes.end());
  EXPECT_THAT(codes, ElementsAre(1, 4005, 4005, 4005, 4005, 4005));
  EXPECT_EQ(CreateCalls(gitlab_), 1u);
  EXPECT_EQ(Issue().Status, type_def::IssueStatusOpened);
  EXPECT_EQ(Issue().Iid, 1);
}

// A client's submission and the automatic one of the issue queue take the same
// claim, whichever comes first.
TEST_F(IssueFlowTest, AutomaticAndClientSubmissionsMeet) {
  // The automatic flow has no result, so 0 stands in for it. Whichever flow loses logs the
  // status-2 warning, and the client flow returns success or CodeIssueBusy depending on whether it
  // came first.
  for (bool automatic_first : {true, false}) {
    SCOPED_TRACE(automatic_first ? "automatic first" : "client first");
    ASSERT_TRUE(db::UpdateRow(issue_).ok());  // back to status 1, unbound
    FakeGitlab gitlab;
    service::ScopedTrackerAddress to(gitlab.base_url(), FakeGitlab::token());
    HeldCreate create(gitlab);
    auto automatic = [&] {
      service::AutoSubmitIssue(report_);
      return 0;
    };
    auto client = [&] { return Submit(); };
    LogCapture log;
    int first_code = 0;
    int second_code = 0;
    // The second comes while the first waits for the tracker.
    ASSERT_TRUE(
        automatic_first
            ? Meet(gitlab, create, automatic, client, first_code, second_code)
            : Meet(gitlab, create, client, automatic, first_code, second_code));
    EXPECT_EQ(CreateCalls(gitlab), 1u);
    EXPECT_EQ(
        automatic_first ? second_code : first_code,
        automatic_first ? type_def::CodeIssueBusy : type_def::CodeSuccess);
    EXPECT_THAT(
        log.lines(),
        testing::Contains("[W] submit issue warning: issue.Status is: 2"));
    EXPECT_EQ(Issue().Status, type_def::IssueStatusOpened);
  }
}

// A record already at 2, 4 or 5 is not claimed. The warning gives its status, and the record is
// left as it was.
TEST_F(IssueFlowTest, AutomaticSubmissionOfAClaimedRecordStops) {
  for (std::int64_t status : {2, 4, 5}) {
    SCOPED_TRACE(status);
    issue_.Status = status;
    ASSERT_TRUE(db::UpdateRow(issue_).ok());
    LogCapture log;
    service::AutoSubmitIssue(report_);
    EXPECT_THAT(log.lines(),
                ElementsAre("[I] Update issue 1 status to 2 res: 0",
                            "[W] submit issue warning: issue.Status is: " +
                                std::to_string(status)));
    EXPECT_EQ(Issue().Status, status);
  }
  EXPECT_TRUE(gitlab_.Requests().empty());
}

// Report 7 and issue record 7 are both missing, and the issue error is logged, so the issue record
// is read before the report. With only the report deleted, its own error is logged. Neither case
// sends a request or changes the record.
TEST_F(IssueFlowTest, AutomaticSubmissionStopsWhenARowIsMissing) {
  ReportModel other = report_;
  other.Id = 7;
  LogCapture log;
  service::AutoSubmitIssue(other);
  EXPECT_THAT(log.lines(), ElementsAre("[E] The issue retrieved through the "
                                       "ID is empty: no row found"));
  ASSERT_TRUE(db::DeleteRow(report_).ok());
  LogCapture log2;
  service::AutoSubmitIssue(report_);
  EXPECT_THAT(log2.lines(), ElementsAre("[E] The event report retrieved "
                                        "through the ID is empty: no row "
                                        "found"));
  EXPECT_TRUE(gitlab_.Requests().empty());
  EXPECT_EQ(Issue().Status, type_def::IssueStatusCreated);
}

// Another connection to the service's database, as another process would
// have, used from a tracker handler's thread: Run opens it and runs one
// statement, Close rolls back what the statement left open and closes it.
// Any thread.
class OtherConnection {
 public:
  // A raw SQLite connection beside the service's own store, so its transaction can hold the write
  // lock the flow needs.
  explicit OtherConnection(std::string file) : file_(std::move(file)) {}
  ~OtherConnection() { Close(); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  // ran_ is true only if both the open and the statement succeed. The mutex is there because Run
  // is called from the fake tracker's handler thread while Close may come from the clock's pause
  // callback or the test thread.
  void Run(const char* sql) {
    std::lock_guard lock(mu_);
    ran_ = sqlite3_open(file_.c_str(), &conn_) == SQLITE_OK &&
           sqlite3_exec(conn_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void Close() {
    std::lock_guard lock(mu_);
    if (conn_ == nullptr) return;
    // The result is ignored: with no transaction open, as after a plain UPDATE, the rollback
    // simply fails.
    sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(conn_);
    conn_ = nullptr;
  }
  // Whether the statement ran.
  bool ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  const std::string file_;
  std::mutex mu_;
  sqlite3* conn_ = nullptr;
  bool ran_ = false;
};

// The database held by another connection while the tracker is asked: the
// write that ends the claim meets the lock, waits it out and lands, so the
// record does not stay in status 2. Each try waits the store's busy timeout.
TEST_F(IssueFlowTest, AClaimEndingWriteOutlastsAHeldDatabase) {
  // For a failed and a successful creation, the claim-ending write must land after the lock is
  // released, giving 3 or 4.
  struct Case {
    const char* name;
    FakeReply (*answer)(FakeGitlab&);
    std::int64_t status;
    int code;
  };
  const Case cases[] = {
      {"creation failed", [](FakeGitlab&) { return Reply(500, "{}"); },
       type_def::IssueStatusSubmitFailed, type_def::CodeIssueCreateFailed},
      {"issue created",
       [](FakeGitlab& g) {
         return Reply(201, g.IssueJson(g.AddIssue("t", "d")));
       },
       type_def::IssueStatusOpened, type_def::CodeSuccess},
  };
  const std::string db_file = ws_.path() + "/db/storage.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::UpdateRow(issue_).ok());  // back to status 1, unbound
    FakeGitlab gitlab;
    service::ScopedTrackerAddress to(gitlab.base_url(), FakeGitlab::token());
    OtherConnection holder(db_file);  // the write lock from the create call on
    gitlab.SetHandler("POST", ProjectPath("/issues"),
                      [&](const RecordedRequest&) {
                        // BEGIN IMMEDIATE takes the write lock while the flow waits for the
                        // tracker, so the flow's next write, which ends the claim, meets a locked
                        // database.
                        holder.Run("BEGIN IMMEDIATE");
                        return c.answer(gitlab);
                      });
    // The lock passes during the first pause between tries.
    PausingClock clock([&] { holder.Close(); });
    platform::ScopedClock use(&clock);
    LogCapture log;
    const int code = Submit();
    holder.Close();
    // The ending write met the lock and waited for it.
    EXPECT_TRUE(holder.ran());
    EXPECT_GE(clock.sleeps(), 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Issue().Status, c.status);
    EXPECT_THAT(
        log.lines(),
        testing::Not(testing::Contains(StartsWith("[E] Update issue err:"))));
  }
}

// The write that ends the claim after the tracker created the issue does not
// land: the claim is gone (another flow ended it while the tracker was
// asked), or the database stays held until the tries run out. The record is
// not written again, since it may be another claimant's by now; the tracker
// issue is still completed, and the result says the record was not updated.
TEST_F(IssueFlowTest, AClaimThatCannotBeEndedLeavesTheRecordAndAnswers4003) {
  // status is the record afterwards, retried whether the flow paused between tries, and uploaded
  // whether the upload succeeds.
  struct Case {
    const char* name;
    // Run on another connection when the tracker is asked to create the
    // issue; that connection is closed, and its transaction rolled back, once
    // the archive is uploaded.
    const char* at_create;
    std::int64_t status;  // of the record after the flow
    bool retried;
    bool uploaded;  // the upload succeeds
  };
  // Setting status 3 during the create call takes the claim away, so the write matches no claimed
  // row and nothing is retried. Holding the lock through all tries leaves the record at 2. An
  // upload failure after a lost claim still answers 4003.
  const Case cases[] = {
      {"claim gone", "UPDATE issue SET status = 3 WHERE id = 1",
       type_def::IssueStatusSubmitFailed, false, true},
      // Claimed until the next start releases it.
      {"database held through the tries", "BEGIN IMMEDIATE",
       type_def::IssueStatusSubmitting, true, true},
      // Nothing to put into the description, and still not 4002.
      {"claim gone, upload failed", "UPDATE issue SET status = 3 WHERE id = 1",
       type_def::IssueStatusSubmitFailed, false, false},
  };
  const std::string db_file = ws_.path() + "/db/storage.db";
  const std::string markdown = "[r.7z](/uploads/5ec7/r.7z)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::UpdateRow(issue_).ok());  // back to status 1, unbound
    FakeGitlab gitlab;
    service::ScopedTrackerAddress to(gitlab.base_url(), FakeGitlab::token());
    OtherConnection other(db_file);
    gitlab.SetHandler(
        "POST", ProjectPath("/issues"), [&](const RecordedRequest&) {
          other.Run(c.at_create);
          return Reply(201, gitlab.IssueJson(gitlab.AddIssue("t", "d")));
        });
    // Let go before the upload's reply: a write by id that the flow made
    // after it would land.
    gitlab.SetHandler("POST", ProjectPath("/uploads"),
                      [&](const RecordedRequest&) {
                        // Releasing here, before the upload reply, means any later write by id
                        // could land. The record staying unbound shows the flow does not write it
                        // again.
                        other.Close();
                        if (!c.uploaded) return Reply(500, "disk full");
                        return Reply(201, "{\"markdown\":\"" + markdown +
                                              "\",\"url\":\"/uploads/5ec7/"
                                              "r.7z\"}");
                      });
    // Each pause between tries passes the whole bound of the tries (30 s), so
    // the try after the first pause is the last.
    platform::FakeClock* moved = nullptr;
    // The callback needs the clock it belongs to, so the pointer is filled in after construction.
    // Each pause moves the clock a full 30 s, so the try after the first pause is the last.
    PausingClock clock([&] { moved->Advance(std::chrono::seconds(30)); });
    moved = &clock;
    platform::ScopedClock use(&clock);
    LogCapture log;
    const int code = Submit();
    other.Close();
    ASSERT_TRUE(other.ran());
    EXPECT_EQ(clock.sleeps() > 0, c.retried);

    EXPECT_EQ(code, type_def::CodeIssueUpdateFailed);
    const std::string url = gitlab.base_url() + "tulm/QV/-/issues/1";
    // Only the tail of the log is compared: the unclaimed write ("res: 0"), the error naming the
    // tracker issue URL, then the upload lines.
    std::vector<std::string> expected = {
        "[I] Update issue 1, 【op1】机器人停止 status to 4 res: 0",
        "[E] save issue 1 for 1 error: local record not updated, tracker "
        "issue " +
            url};
    if (c.uploaded) {
      expected.push_back("[I] upload attachment into issue 1 for 1 success");
      expected.push_back("[I] update attachment into issue 1 for 1 success");
    } else {
      expected.push_back(
          "[E] upload attachment into issue 1 for 1 error: upload file API "
          "error [500]: disk full");
    }
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - expected.size(), lines.end()),
        expected);
    // The record keeps no issue number or URLs, since its write did not land.
    IssueModel issue = Issue();
    EXPECT_EQ(issue.Status, c.status);
    EXPECT_EQ(issue.Iid, 0);
    EXPECT_EQ(issue.Url, "");
    EXPECT_EQ(issue.AttachmentUrl, "");

    // The tracker issue got the archive and, once uploaded, the link to it.
    auto requests = gitlab.Requests();
    // Create, upload, read and update when the upload succeeds; only create and upload when it
    // fails.
    ASSERT_EQ(requests.size(), c.uploaded ? 4u : 2u);
    EXPECT_EQ(requests[1].path, ProjectPath("/uploads"));
    EXPECT_THAT(requests[1].body, HasSubstr("7z archive"));
    auto tracker = gitlab.Issue(1);
    ASSERT_TRUE(tracker.has_value());
    // The fake created the issue with description "d"; the link is appended after a blank line
    // only when the upload succeeded.
    EXPECT_EQ(tracker->description, c.uploaded ? "d\n\n" + markdown : "d");
  }
}

// Attaching to an existing issue with binding, while the issue queue submits
// the same report automatically: whichever claims the record first goes on,
// the other stops before the tracker, so no second tracker issue is made and
// the record names the one it was bound to.
TEST_F(ExistingIssueTest, ABindingAndAnAutomaticSubmissionMeet) {
  for (bool bind_first : {true, false}) {
    SCOPED_TRACE(bind_first ? "binding first" : "automatic first");
    ASSERT_TRUE(db::UpdateRow(issue_).ok());  // back to status 1, unbound
    FakeGitlab gitlab;
    service::ScopedTrackerAddress to(gitlab.base_url(), FakeGitlab::token());
    // The target is added first, so it is issue 1 and any issue the automatic flow creates is
    // issue 2, which EXPECT_NE relies on.
    const std::int64_t target = gitlab.AddIssue("target", "d");
    auto automatic = [&] {
      service::AutoSubmitIssue(report_);
      return 0;
    };
    auto bind = [&] { return Attach(target, true); };
    std::unique_ptr<HeldCall> held;
    // Whichever flow goes first is held at its first tracker call: the target read for binding,
    // the create call for the automatic flow.
    if (bind_first) {
      held = std::make_unique<HeldCall>(
          gitlab, "GET", ProjectPath("/issues/" + std::to_string(target)),
          [&] { return Reply(200, gitlab.IssueJson(target)); });
    } else {
      held = std::make_unique<HeldCreate>(gitlab);
    }
    LogCapture log;
    int first_code = 0;
    int second_code = 0;
    // The second comes while the first waits for the tracker.
    ASSERT_TRUE(
        bind_first
            ? Meet(gitlab, *held, bind, automatic, first_code, second_code)
            : Meet(gitlab, *held, automatic, bind, first_code, second_code));
    IssueModel issue = Issue();
    // If binding claims first, the automatic flow stops before any create call and the record
    // names the target. Otherwise the binding gets CodeIssueBusy, the target gets no note, and the
    // record names the newly created issue.
    if (bind_first) {
      EXPECT_EQ(first_code, type_def::CodeSuccess);
      EXPECT_EQ(CreateCalls(gitlab), 0u);
      EXPECT_EQ(issue.Iid, target);
      EXPECT_THAT(
          log.lines(),
          testing::Contains("[W] submit issue warning: issue.Status is: 2"));
    } else {
      EXPECT_EQ(second_code, type_def::CodeIssueBusy);
      EXPECT_EQ(CreateCalls(gitlab), 1u);
      EXPECT_NE(issue.Iid, target);
      EXPECT_TRUE(gitlab.Issue(target)->notes.empty());
    }
    EXPECT_EQ(issue.Status, type_def::IssueStatusOpened);
  }
}

}  // namespace
