// A tracker address that carries a user name and password, the form of a git
// remote: the calls take them to the tracker, and nothing the service stores,
// answers, logs or archives holds them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_gitlab.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::InsertFinishedReport;
using testing_support::ReadIssue;
using testing_support::ReadReport;
using type_def::IssueModel;
using type_def::ReportModel;

constexpr char kUser[] = "trk-user-5q8";
constexpr char kPassword[] = "trk-pass-7w2";

// `needle` with some of what surrounds it in `text`, "" when it is not there:
// a failure shows where it stood, not the whole of a database or archive.
std::string Around(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const std::size_t from = at < 80 ? 0 : at - 80;
  return platform::EscapeControlChars(
      text.substr(from, at - from + needle.size() + 80));
}

class TrackerCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = gitlab.base_url();
    h.WriteAppConf(h.DefaultAppConf() + "tracker_base_url = http://" + kUser +
                   ":" + kPassword + "@" +
                   base.substr(std::string("http://").size()) +
                   "\ntracker_token = " + fakes::FakeGitlab::token() + "\n");
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
    testing_support::OpenServiceDb(h.db_path());
  }

  // A report created through the API now (the service's local time), once
  // compressed: its archive collects the service's log and database.
  std::string LaterArchive() {
    std::string now;
    {
      testing_support::ScopedTz service_zone(h.tz().c_str());
      now = platform::FormatLocalMillis(std::chrono::system_clock::now());
    }
    auto created = h.Post("/api/report/create",
                          R"({"EventTime":")" + now +
                              R"(","Source":5,"Code":7,"Type":"error",)"
                              R"("Name":"e2e","LogTime":15})");
    EXPECT_THAT(created.body, HasSubstr(R"("Code":1,)"));
    const std::int64_t id = 3;  // after the two reports of the test
    EXPECT_TRUE(testing_support::WaitUntilReportSettles(id)) << h.LogText();
    const ReportModel report = ReadReport(id);
    EXPECT_EQ(report.Status, type_def::ReportStatusCompressed);
    const auto names = testing_support::ListArchive(report.FilePath);
    for (const char* entry : {"/log/skarvel/skarvel.log", "/db/storage.db"}) {
      EXPECT_THAT(names, Contains(report.EventId + entry));
    }
    // Every entry's content, one after the other.
    return testing_support::ExtractEntry(report.FilePath, "*");
  }

  fakes::FakeGitlab gitlab;
  e2e::Harness h;
};

TEST_F(TrackerCredentialsTest, UserAndPasswordGoOnlyToTheTracker) {
  const std::string web = gitlab.base_url();  // without the credentials
  // Report 1 to submit, report 2 without an issue record to bind.
  testing_support::InsertIssueOf(
      InsertFinishedReport(h.tulm_ws(), "2024-01-01 10:00:00.000"),
      type_def::IssueStatusCreated);
  InsertFinishedReport(h.tulm_ws(), "2024-01-02 10:00:00.000");

  std::vector<std::pair<std::string, std::string>> shown;  // what, text
  shown.emplace_back("submit",
                     h.Post("/api/issue/submit-issue", R"({"id":1})").body);
  EXPECT_EQ(shown.back().second, R"({"Code":1,"Data":null,"Msg":""})");
  // Binds the record of report 2, which has none yet, to the same issue.
  shown.emplace_back("upload", h.Post("/api/issue/upload-report",
                                      R"({"reportId":2,"issueIid":1})")
                                   .body);
  EXPECT_EQ(shown.back().second, R"({"Code":1,"Data":null,"Msg":""})");

  // The calls reached the fake, with the credentials as basic
  // authentication ("trk-user-5q8:trk-pass-7w2") beside the token.
  const auto requests = gitlab.Requests();
  ASSERT_EQ(requests.size(), 7u);  // 4 of the submission, 3 of the upload
  for (const fakes::RecordedRequest& r : requests) {
    EXPECT_THAT(r.target, StartsWith("/api/v4/projects/602/"));
    EXPECT_EQ(r.Header("Authorization"),
              "Basic dHJrLXVzZXItNXE4OnRyay1wYXNzLTd3Mg==")
        << r.method << " " << r.target;
    EXPECT_EQ(r.Header("PRIVATE-TOKEN"), fakes::FakeGitlab::token());
  }

  const IssueModel submitted = ReadIssue(1);
  EXPECT_EQ(submitted.Url, web + "tulm/QV/-/issues/1");
  EXPECT_THAT(submitted.AttachmentUrl, StartsWith(web + "tulm/QV/uploads/"));
  const IssueModel bound = ReadIssue(2);
  EXPECT_EQ(bound.Iid, 1);
  EXPECT_THAT(bound.AttachmentUrl, StartsWith(web + "tulm/QV/uploads/"));
  const std::string log = h.LogText();
  EXPECT_THAT(log, HasSubstr("Update issue 1 AttachmentUrl to " +
                             submitted.AttachmentUrl + " res: 1"));

  for (const char* target :
       {"/api/issue/query-issue-by-id?id=1",
        "/api/issue/query-issue-by-id?id=2", "/api/issue/query-issue-list"}) {
    shown.emplace_back(target, h.Get(target).body);
    EXPECT_THAT(shown.back().second, HasSubstr(submitted.Url)) << target;
  }
  // The archive holds both records, and the log line of the first address
  // (a binding writes no line).
  const std::string archive = LaterArchive();
  EXPECT_GE(e2e::CountOf(archive, submitted.AttachmentUrl), 2u);
  EXPECT_GE(e2e::CountOf(archive, bound.AttachmentUrl), 1u);
  shown.emplace_back("archive", archive);
  shown.emplace_back("log", h.LogText());
  shown.emplace_back("stdout", h.Stdout());
  shown.emplace_back("stderr", h.Stderr());
  for (const auto& entry :
       std::filesystem::directory_iterator(h.tulm_ws() + "/db")) {
    if (entry.is_regular_file()) {
      shown.emplace_back(entry.path().string(),
                         testing_support::ReadFile(entry.path()));
    }
  }
  for (const auto& [what, text] : shown) {
    EXPECT_EQ(Around(text, kUser), "") << what;
    EXPECT_EQ(Around(text, kPassword), "") << what;
  }
}

}  // namespace
