#include "service/tracker/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "fakes/fake_gitlab.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "service/tracker/tracker_http.h"
#include "service/tracker/tracker_test_hooks.h"
#include "support/scratch.h"
#include "type_def/json_codec.h"

namespace {

using fakes::FakeGitlab;
using fakes::FakeReply;
using fakes::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ScratchDir;

constexpr char kProject[] = "/api/v4/projects/602";

// A fake tracker with the calls pointed at it.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : to_(gitlab_.base_url(), FakeGitlab::token()) {}

  RecordedRequest OnlyRequest() {
    auto requests = gitlab_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  FakeReply Reply(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  FakeGitlab gitlab_;
  service::ScopedTrackerAddress to_;
  ScratchDir dir_;
};

// Headers every call carries, and the content type only where a body is.
void ExpectHeaders(const RecordedRequest& r, const char* content_type) {
  EXPECT_EQ(r.Header("PRIVATE-TOKEN"), FakeGitlab::token()) << r.target;
  if (content_type == nullptr) {
    EXPECT_FALSE(r.Header("Content-Type").has_value()) << r.target;
  } else {
    EXPECT_THAT(r.Header("Content-Type").value_or(""), StartsWith(content_type))
        << r.target;
  }
  EXPECT_FALSE(r.Header("Expect").has_value()) << r.target;
}

TEST_F(TrackerTest, CreateSendsTheBodyByteForByteAndReturnsTheIid) {
  gitlab_.AddIssue("earlier", "");
  auto iid =
      service::SubmitIssueOnGitlab("【op1】robot <stop> & go", "line\n\"two\"");
  ASSERT_TRUE(iid.ok()) << iid.error().text();
  EXPECT_EQ(*iid, 2);
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string(kProject) + "/issues");
  ExpectHeaders(r, "application/json");
  EXPECT_EQ(r.body,
            "{\"assignee_ids\":[],\"description\":\"line\\n\\\"two\\\"\","
            "\"title\":\"【op1】robot \\u003cstop\\u003e \\u0026 go\","
            "\"labels\":[\"bug\"]}");
  EXPECT_EQ(gitlab_.Issue(2)->title, "【op1】robot <stop> & go");
}

TEST_F(TrackerTest, ExactlyOneSlashStandsBeforeApiWhateverTheBaseEndsWith) {
  std::string host = "http://127.0.0.1:" + std::to_string(gitlab_.port());
  for (std::string base : {host, host + "/", host + "///"}) {
    service::ScopedTrackerAddress at(base, FakeGitlab::token());
    EXPECT_TRUE(service::SubmitIssueOnGitlab("t", "d").ok()) << base;
  }
  for (const RecordedRequest& r : gitlab_.Requests()) {
    EXPECT_EQ(r.target, std::string(kProject) + "/issues");
  }
}

TEST(TrackerConfTest, TheBaseAddressGetsItsSlashAndComesFromAppConf) {
  conf::ScopedConfig config;
  EXPECT_EQ(service::GitlabBaseUrl(), "");
  conf::SetConfigValue("tracker_base_url", "http://gitlab.example:8001");
  EXPECT_EQ(service::GitlabBaseUrl(), "http://gitlab.example:8001/");
  conf::SetConfigValue("tracker_base_url", "http://gitlab.example:8001/");
  EXPECT_EQ(service::GitlabBaseUrl(), "http://gitlab.example:8001/");
}

TEST(TrackerConfTest, ConfiguredAddressAndTokenAreReadAtEachCall) {
  FakeGitlab gitlab;
  conf::ScopedConfig config;
  conf::SetConfigValue("tracker_base_url", gitlab.base_url());
  conf::SetConfigValue("tracker_token", FakeGitlab::token());
  EXPECT_TRUE(service::SubmitIssueOnGitlab("t", "d").ok());
  conf::SetConfigValue("tracker_token", "glpat-00000000000000000000");
  auto wrong = service::SubmitIssueOnGitlab("t", "d");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(),
            "create issue API error: 401 Unauthorized, "
            "{\"message\":\"401 Unauthorized\"}");
  EXPECT_EQ(gitlab.Requests().size(), 2u);
}

TEST_F(TrackerTest, WithoutABaseAddressEveryCallFailsAtOnce) {
  service::ScopedTrackerAddress none("", "glpat-SecretSecretSecret12");
  std::string file = dir_.Write("a.7z", "x");
  std::vector<std::string> errors = {
      service::SubmitIssueOnGitlab("t", "d").error().text(),
      service::UploadAttachment(file).error().text(),
      service::UpdateIssueDescription(1, "m").text(),
      service::CreateIssueComment(1, "c").text(),
      service::GetIssueInfo(1).error().text(),
      service::QuerySimpleByIssueId(1).error().text(),
  };
  for (const std::string& e : errors) {
    EXPECT_THAT(e, HasSubstr("tracker_base_url")) << e;
    EXPECT_THAT(e, Not(HasSubstr("Secret"))) << e;
  }
  EXPECT_EQ(errors[1],
            "create post request error: tracker address not configured: set "
            "tracker_base_url in conf/app.conf");
  EXPECT_TRUE(gitlab_.Requests().empty());
}

TEST_F(TrackerTest, CreateFailsOnAnyStatusButCreated) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {200, gitlab_.IssueJson(gitlab_.AddIssue("t", "")),
       "create issue API error: 200 OK, "},
      {422, "{\"message\":{\"title\":[\"is too long\"]}}",
       "create issue API error: 422 Unprocessable Entity, "
       "{\"message\":{\"title\":[\"is too long\"]}}"},
      {599, "", "create issue API error: 599 status code 599, "},
      // A body that would forge a log line is written with escapes.
      {500, "oops\n2024/03/05 [E] forged",
       "create issue API error: 500 Internal Server Error, "
       "oops\\x0A2024/03/05 [E] forged"},
  };
  for (const Case& c : cases) {
    gitlab_.SetReply("POST", std::string(kProject) + "/issues",
                     Reply(c.status, c.body));
    auto iid = service::SubmitIssueOnGitlab("t", "d");
    ASSERT_FALSE(iid.ok()) << c.status;
    if (c.status == 200) {
      EXPECT_THAT(iid.error().text(), StartsWith(c.error));
    } else {
      EXPECT_EQ(iid.error().text(), c.error);
    }
  }
}

TEST_F(TrackerTest, CreateReadsOnlyTheFirstJsonValueOfTheReply) {
  const std::string path = std::string(kProject) + "/issues";
  gitlab_.SetReply(
      "POST", path,
      Reply(201, "{\"iid\":7,\"title\":\"t\"} trailing } garbage"));
  auto iid = service::SubmitIssueOnGitlab("t", "d");
  ASSERT_TRUE(iid.ok()) << iid.error().text();
  EXPECT_EQ(*iid, 7);

  gitlab_.SetReply("POST", path, Reply(201, "{\"iid\":\"7\"}"));
  auto wrong = service::SubmitIssueOnGitlab("t", "d");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().text(), HasSubstr("IID"));

  gitlab_.SetReply("POST", path, Reply(201, "not json"));
  EXPECT_THAT(service::SubmitIssueOnGitlab("t", "d").error().text(),
              StartsWith("json: "));
}

TEST_F(TrackerTest, ReadIssueDecodesTheWholeRecord) {
  std::int64_t iid = gitlab_.AddIssue("【op1】name", "desc", "closed");
  auto issue = service::GetIssueInfo(iid);
  ASSERT_TRUE(issue.ok()) << issue.error().text();
  EXPECT_EQ(issue->ID, 1000 + iid);
  EXPECT_EQ(issue->IID, iid);
  EXPECT_EQ(issue->ProjectID, 602);
  EXPECT_EQ(issue->Title, "【op1】name");
  EXPECT_EQ(issue->Description, "desc");
  EXPECT_EQ(issue->State, "closed");
  EXPECT_EQ(issue->CreatedAt.text, "2024-03-05T07:08:09.123Z");
  EXPECT_EQ(issue->UpdatedAt.text, "2024-03-05T08:00:00.000+08:00");
  ASSERT_TRUE(issue->ClosedAt.has_value());
  ASSERT_TRUE(issue->ClosedBy.has_value());
  EXPECT_EQ(issue->ClosedBy->Username, "closer");
  EXPECT_FALSE(issue->DueDate.has_value());
  EXPECT_FALSE(issue->Assignee.has_value());
  EXPECT_TRUE(issue->Milestone.IsNull());
  EXPECT_EQ(issue->Author.ID, 7);
  EXPECT_EQ(issue->WebURL,
            gitlab_.base_url() + "tulm/QV/-/issues/" + std::to_string(iid));
  EXPECT_EQ(issue->References.Full, "tulm/QV#" + std::to_string(iid));
  EXPECT_EQ(issue->Links.Project, gitlab_.base_url() + "api/v4/projects/602");
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, std::string(kProject) + "/issues/" + std::to_string(iid));
  ExpectHeaders(r, nullptr);
}

TEST_F(TrackerTest, ReadIssueFailures) {
  EXPECT_EQ(service::GetIssueInfo(99).error().text(),
            "query issue description error: 404 Not Found");
  std::int64_t iid = gitlab_.AddIssue("t", "d");
  const std::string path = std::string(kProject) + "/issues/1";
  struct Case {
    const char* body;
    const char* error_part;
  };
  const Case cases[] = {
      {"{\"iid\":1,\"due_date\":\"2024-03-05\"}", "DueDate"},
      {"{\"iid\":1,\"created_at\":\"2024-03-05 07:08:09\"}", "CreatedAt"},
      {"{\"iid\":1,\"created_at\":12}", "CreatedAt"},
      {"{\"iid\":1,\"author\":[]}", "Author"},
      {"{\"iid\":1,\"labels\":\"bug\"}", "Labels"},
      {"{\"iid\":1,\"confidential\":\"no\"}", "Confidential"},
  };
  for (const Case& c : cases) {
    gitlab_.SetReply("GET", path, Reply(200, c.body));
    auto issue = service::GetIssueInfo(iid);
    ASSERT_FALSE(issue.ok()) << c.body;
    EXPECT_THAT(issue.error().text(), HasSubstr(c.error_part));
  }
}

TEST_F(TrackerTest, UpdateDescriptionAppendsTheMarkdownAfterTwoLineFeeds) {
  for (const char* old : {"old text", ""}) {
    std::int64_t iid = gitlab_.AddIssue("t", old);
    EXPECT_TRUE(
        service::UpdateIssueDescription(iid, "[a.7z](/uploads/x/a.7z)").ok());
    EXPECT_EQ(gitlab_.Issue(iid)->description,
              std::string(old) + "\n\n[a.7z](/uploads/x/a.7z)");
  }
  auto requests = gitlab_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, std::string(kProject) + "/issues/1");
  ExpectHeaders(requests[1], "application/json");
  EXPECT_EQ(requests[1].body,
            "{\"description\":\"old text\\n\\n[a.7z](/uploads/x/a.7z)\"}");
  EXPECT_EQ(requests[3].body,
            "{\"description\":\"\\n\\n[a.7z](/uploads/x/a.7z)\"}");
}

TEST_F(TrackerTest, UpdateDescriptionFailures) {
  std::int64_t iid = gitlab_.AddIssue("t", "d");
  const std::string path = std::string(kProject) + "/issues/1";
  gitlab_.SetReply("GET", path,
                   Reply(200, "{\"iid\":1,\"due_date\":\"2024-03-05\"}"));
  auto err = service::UpdateIssueDescription(iid, "m");
  EXPECT_THAT(err.text(), StartsWith("query issue description error: json: "));
  EXPECT_EQ(gitlab_.Requests().size(), 1u);  // no PUT

  gitlab_.ClearReplies();
  gitlab_.SetReply("PUT", path, Reply(201, "{\"message\":\"odd\"}"));
  EXPECT_EQ(service::UpdateIssueDescription(iid, "m").text(),
            "update issue error[201]: {\"message\":\"odd\"}");

  EXPECT_EQ(service::UpdateIssueDescription(42, "m").text(),
            "query issue description error: query issue description error: "
            "404 Not Found");
}

TEST_F(TrackerTest, CommentPostsTheBody) {
  std::int64_t iid = gitlab_.AddIssue("t", "d");
  EXPECT_TRUE(
      service::CreateIssueComment(iid, "op1-2024 上传日志包：<x>").ok());
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string(kProject) + "/issues/1/notes");
  ExpectHeaders(r, "application/json");
  EXPECT_EQ(r.body, "{\"body\":\"op1-2024 上传日志包：\\u003cx\\u003e\"}");
  EXPECT_THAT(gitlab_.Issue(iid)->notes,
              ::testing::ElementsAre("op1-2024 上传日志包：<x>"));

  gitlab_.SetReply("POST", std::string(kProject) + "/issues/1/notes",
                   Reply(200, "{}"));
  EXPECT_EQ(service::CreateIssueComment(iid, "c").text(),
            "create issue comment API error [200]: {}");
}

TEST_F(TrackerTest, TitleAndStateMapsOnlyTheTwoExactStates) {
  std::int64_t iid = gitlab_.AddIssue("the title", "d", "closed");
  auto closed = service::QuerySimpleByIssueId(iid);
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->status, 5);
  EXPECT_EQ(closed->title, "the title");
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.target, std::string(kProject) + "/issues/1?only=title,state");
  ExpectHeaders(r, nullptr);

  gitlab_.SetIssueState(iid, "opened");
  EXPECT_EQ(service::QuerySimpleByIssueId(iid)->status, 4);

  const std::string path = std::string(kProject) + "/issues/1";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"{\"state\":\"Opened\",\"title\":\"t\"}", "unkown state: Opened"},
      {"{\"state\":\"CLOSED\"}", "unkown state: CLOSED"},
      {"{\"state\":\"locked\"}", "unkown state: locked"},
      {"{\"title\":\"t\"}", "unkown state: "},
      {"{\"state\":\"\"}", "unkown state: "},
  };
  for (const Case& c : cases) {
    gitlab_.SetReply("GET", path, Reply(200, c.body));
    auto got = service::QuerySimpleByIssueId(iid);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }
  gitlab_.SetReply("GET", path, Reply(200, "<html>"));
  EXPECT_THAT(service::QuerySimpleByIssueId(iid).error().text(),
              StartsWith("QueryStateByIssueId JSON pares error: json: "));
  gitlab_.SetReply("GET", path, Reply(503, "busy"));
  EXPECT_EQ(service::QuerySimpleByIssueId(iid).error().text(),
            "query issue state error: 503 Service Unavailable");
}

std::string MultipartBody(const std::string& boundary, const std::string& name,
                          const std::string& content) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

TEST_F(TrackerTest, UploadStreamsOneFilePartAndReturnsTheReply) {
  std::string content(300 * 1024, '\0');
  for (std::size_t k = 0; k < content.size(); ++k) content[k] = char(k * 7);
  std::string file = dir_.Write("reports/report_20240305_070809.7z", content);
  auto att = service::detail::uploadAttachment(file);
  ASSERT_TRUE(att.ok()) << att.error().text();
  EXPECT_EQ(att->Alt, "report_20240305_070809.7z");
  EXPECT_THAT(att->URL, StartsWith("/uploads/"));
  EXPECT_EQ(att->Markdown, "[report_20240305_070809.7z](" + att->URL + ")");

  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string(kProject) + "/uploads");
  ExpectHeaders(r, "multipart/form-data; boundary=");
  std::string type = r.Header("Content-Type").value_or("");
  std::string boundary = type.substr(type.find("boundary=") + 9);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(r.body,
            MultipartBody(boundary, "report_20240305_070809.7z", content));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));

  auto markdown = service::UploadAttachment(file);
  ASSERT_TRUE(markdown.ok());
  EXPECT_THAT(*markdown, StartsWith("[report_20240305_070809.7z](/uploads/"));
}

TEST_F(TrackerTest, MultipartFileNamesCannotBreakThePartHeader) {
  EXPECT_EQ(service::detail::MultipartPrefix("B", "a\"b\\c\r\nd.7z"),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"a\\\"b\\\\c%0D%0Ad.7z\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(service::detail::MultipartSuffix("B"), "\r\n--B--\r\n");
}

TEST_F(TrackerTest, UploadFailures) {
  std::string file = dir_.Write("a.7z", "abc");
  const std::string path = std::string(kProject) + "/uploads";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {201, "{\"markdown\":\"\",\"url\":\"/uploads/x/a.7z\"}",
       "no markdown file link error!"},
      {201, "{\"url\":\"/uploads/x/a.7z\"}", "no markdown file link error!"},
      {201, "null", "no markdown file link error!"},
      {201, "<html>busy</html>", "parse response error: json: "},
      // The upload reply must be one JSON value and nothing else.
      {201, "{\"markdown\":\"[a](b)\"} {}", "parse response error: json: "},
      {201, "[]", "parse response error: json: "},
      {200, "{\"markdown\":\"[a](b)\"}",
       "upload file API error [200]: {\"markdown\":\"[a](b)\"}"},
      {413, "too large", "upload file API error [413]: too large"},
  };
  for (const Case& c : cases) {
    gitlab_.SetReply("POST", path, Reply(c.status, c.body));
    auto att = service::detail::uploadAttachment(file);
    ASSERT_FALSE(att.ok()) << c.body;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(att.error().text(), StartsWith(c.error)) << c.body;
    } else {
      EXPECT_EQ(att.error().text(), c.error) << c.body;
    }
  }
  gitlab_.SetReply("POST", path,
                   Reply(201, " {\"markdown\":\"[a](b)\",\"alt\":\"a\"}\n"));
  EXPECT_TRUE(service::detail::uploadAttachment(file).ok());
}

TEST_F(TrackerTest, UploadOfAFileThatCannotBeReadSendsNothing) {
  std::string missing = dir_ / "gone.7z";
  EXPECT_EQ(service::UploadAttachment(missing).error().text(),
            "open file " + missing + " error: open " + missing +
                ": No such file or directory");
  std::string folder = dir_.Mkdir("folder.7z");
  EXPECT_EQ(service::UploadAttachment(folder).error().text(),
            "copy file error: read " + folder + ": not a regular file");
  // A FIFO in the archive's place neither blocks the open nor the read.
  std::string fifo = dir_ / "fifo.7z";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(service::UploadAttachment(fifo).error().text(),
            "copy file error: read " + fifo + ": not a regular file");
  EXPECT_TRUE(gitlab_.Requests().empty());
}

TEST_F(TrackerTest, AClosedPortIsAnUnreachableHost) {
  std::string base = FakeGitlab::ClosedBaseUrl();
  service::ScopedTrackerAddress at(base, "glpat-SecretSecretSecret12");
  auto state = service::QuerySimpleByIssueId(5);
  ASSERT_FALSE(state.ok());
  // The HTTP client's own text, nothing of the call's around it.
  EXPECT_THAT(state.error().text(),
              StartsWith("Get \"" + base +
                         "api/v4/projects/602/issues/5?only=title,state\": "
                         "unreachable host: "));
  std::string file = dir_.Write("a.7z", "abc");
  // Every call tells it by its kind, wrapped or not.
  std::vector<platform::Error> errors = {
      state.error(),
      service::SubmitIssueOnGitlab("t", "d").error(),
      service::UploadAttachment(file).error(),
      service::UpdateIssueDescription(1, "m"),
      service::CreateIssueComment(1, "c"),
      service::GetIssueInfo(1).error(),
  };
  for (const platform::Error& e : errors) {
    EXPECT_EQ(e.code(), platform::ErrorCode::kUnavailable) << e.text();
    EXPECT_THAT(e.text(), HasSubstr("unreachable host")) << e.text();
    EXPECT_THAT(e.text(), Not(HasSubstr("Secret"))) << e.text();
  }
  EXPECT_THAT(errors[2].text(), StartsWith("post request error: Post \""));
  EXPECT_THAT(errors[4].text(),
              StartsWith("post issue comment error: Post \""));
}

TEST_F(TrackerTest, AnUnknownHostIsAnUnreachableHost) {
  service::ScopedTrackerAddress at("http://no-such-host.invalid:8001/", "");
  platform::Error err = service::GetIssueInfo(1).error();
  EXPECT_EQ(err.code(), platform::ErrorCode::kUnavailable);
  EXPECT_THAT(err.text(), HasSubstr("unreachable host"));
}

TEST_F(TrackerTest, CredentialsInTheAddressAreLeftOutOfErrors) {
  // A password, and a token given as the user name: the error shows the
  // address without either, with no mark where they stood.
  const std::string host =
      FakeGitlab::ClosedBaseUrl().substr(std::string("http://").size());
  for (std::string userinfo : {"user:hunter2@", "glpat-AsUserName0000000@"}) {
    service::ScopedTrackerAddress at("http://" + userinfo + host, "");
    std::string error = service::GetIssueInfo(1).error().text();
    EXPECT_THAT(error, StartsWith("Get \"http://" + host +
                                  "api/v4/projects/602/issues/1\": "
                                  "unreachable host: "));
    for (const char* secret : {"user", "hunter2", "glpat", "@"}) {
      EXPECT_THAT(error, Not(HasSubstr(secret))) << userinfo;
    }
  }
}

TEST_F(TrackerTest, CredentialsInTheAddressStillReachTheTracker) {
  // libcurl sends them as basic authentication, beside the token.
  std::string base = gitlab_.base_url();
  service::ScopedTrackerAddress at(
      "http://user:hunter2@" + base.substr(std::string("http://").size()),
      FakeGitlab::token());
  ASSERT_TRUE(service::SubmitIssueOnGitlab("t", "d").ok());
  RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.target, std::string(kProject) + "/issues");
  // base64 of "user:hunter2"
  EXPECT_EQ(r.Header("Authorization"), "Basic dXNlcjpodW50ZXIy");
  ExpectHeaders(r, "application/json");
}

TEST_F(TrackerTest, ATrackerThatNeverAnswersIsLeftAfterFiveMinutes) {
  FakeReply silent;
  silent.action = FakeReply::Action::kNeverAnswer;
  gitlab_.SetReply("POST", std::string(kProject) + "/issues", silent);
  platform::ScopedFakeClock clock(std::chrono::system_clock::now());
  auto call = std::async(std::launch::async,
                         [] { return service::SubmitIssueOnGitlab("t", "d"); });
  // Should an assertion end the test early, the call must still end before
  // the future's destructor waits for it.
  struct Unstick {
    platform::FakeClock& clock;
    ~Unstick() { clock.Advance(std::chrono::hours(1)); }
  } unstick{clock.clock()};
  ASSERT_TRUE(gitlab_.WaitForRequests(1));
  // Just short of the limit nothing happens.
  clock.clock().Advance(std::chrono::minutes(4) + std::chrono::seconds(59));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(2500)),
            std::future_status::timeout);
  clock.clock().Advance(std::chrono::seconds(2));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto iid = call.get();
  ASSERT_FALSE(iid.ok());
  EXPECT_EQ(iid.error().text(),
            "Post \"" + gitlab_.base_url() +
                "api/v4/projects/602/issues\": no progress for 5m0s, request "
                "aborted");
  EXPECT_EQ(iid.error().code(), platform::ErrorCode::kTimeout);
}

TEST_F(TrackerTest, AStallLimitCutsAStalledUploadButNotASlowOne) {
  service::ScopedTrackerStallLimit limit(std::chrono::milliseconds(700));
  // Slow but moving: 16 KiB every 50 ms for 1 MiB takes over 3 s, several
  // times the limit.
  std::string file = dir_.Write("slow.7z", std::string(1024 * 1024, 'z'));
  gitlab_.SetReadPace(16 * 1024, std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto slow = service::UploadAttachment(file);
  EXPECT_TRUE(slow.ok()) << slow.error().text();
  EXPECT_GT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(700));

  gitlab_.SetReadPace(0, {});
  FakeReply silent;
  silent.action = FakeReply::Action::kNeverAnswer;
  gitlab_.SetReply("POST", std::string(kProject) + "/uploads", silent);
  auto stalled = service::UploadAttachment(file);
  ASSERT_FALSE(stalled.ok());
  EXPECT_THAT(stalled.error().text(),
              ::testing::EndsWith("/uploads\": no progress for 700ms, request "
                                  "aborted"));
  EXPECT_THAT(stalled.error().text(), StartsWith("post request error: Post"));
  EXPECT_EQ(stalled.error().code(), platform::ErrorCode::kTimeout);
}

TEST_F(TrackerTest, AReplyCutOffAfterItsHeaderIsJudgedByWhatArrived) {
  // Content-Length promises more than arrives. A failure status still gives
  // its error with the part of the body read; a success cannot be decoded.
  const std::string path = std::string(kProject) + "/issues";
  FakeReply cut = Reply(500, "partial");
  cut.content_length = 100;
  gitlab_.SetReply("POST", path, cut);
  EXPECT_EQ(service::SubmitIssueOnGitlab("t", "d").error().text(),
            "create issue API error: 500 Internal Server Error, partial");
  cut = Reply(201, "{\"iid\":3}");
  cut.content_length = 100;
  gitlab_.SetReply("POST", path, cut);
  auto iid = service::SubmitIssueOnGitlab("t", "d");
  ASSERT_FALSE(iid.ok());
  EXPECT_THAT(iid.error().text(), HasSubstr("remaining"));
}

TEST_F(TrackerTest, AConnectionTheTrackerKeepsOpenIsClosedWithTheCall) {
  // The client closes a kept connection when its handle goes away, after the
  // transfer: nothing of the finished call may be used then.
  FakeReply kept = Reply(201, "{\"iid\":4}");
  kept.keep_alive = true;
  gitlab_.SetReply("POST", std::string(kProject) + "/issues", kept);
  for (int k = 0; k < 3; ++k) {
    auto iid = service::SubmitIssueOnGitlab("t", "d");
    ASSERT_TRUE(iid.ok()) << iid.error().text();
    EXPECT_EQ(*iid, 4);
  }
}

TEST_F(TrackerTest, ARedirectIsNotFollowed) {
  // Following it would send the token to wherever the reply points.
  gitlab_.SetHandler("POST", std::string(kProject) + "/issues",
                     [](const RecordedRequest&) {
                       FakeReply r;
                       r.status = 302;
                       r.content_type = "text/html\r\nLocation: /elsewhere";
                       return r;
                     });
  EXPECT_EQ(service::SubmitIssueOnGitlab("t", "d").error().text(),
            "create issue API error: 302 Found, ");
  EXPECT_EQ(gitlab_.Requests().size(), 1u);
}

TEST_F(TrackerTest, AnOversizedReplyFailsInsteadOfFillingMemory) {
  std::int64_t iid = gitlab_.AddIssue("t", "d");
  gitlab_.SetReply("GET", std::string(kProject) + "/issues/1",
                   Reply(200, std::string(17 << 20, ' ')));
  auto issue = service::GetIssueInfo(iid);
  ASSERT_FALSE(issue.ok());
  EXPECT_EQ(issue.error().text(), "reply body larger than 16 MiB");
}

TEST(TrackerTextTest, StatusTextIsCodeAndReasonPhrase) {
  EXPECT_EQ(service::detail::StatusText(201), "201 Created");
  EXPECT_EQ(service::detail::StatusText(200), "200 OK");
  EXPECT_EQ(service::detail::StatusText(404), "404 Not Found");
  EXPECT_EQ(service::detail::StatusText(413), "413 Request Entity Too Large");
  EXPECT_EQ(service::detail::StatusText(599), "599 status code 599");
  // Boost.Beast's table words these otherwise or knows codes this one does
  // not: the texts of the errors stay these.
  const std::pair<long, std::string> kNotBeasts[] = {
      {103, "103 Early Hints"},
      {414, "414 Request URI Too Long"},
      {416, "416 Requested Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {425, "425 Too Early"},
      {444, "444 status code 444"},
      {499, "499 status code 499"},
  };
  for (const auto& [code, text] : kNotBeasts)
    EXPECT_EQ(service::detail::StatusText(code), text);
}

TEST(TrackerTextTest, ProjectUrlHasExactlyOneSlashAroundTheProjectPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"http://h:8001/", "/uploads/ab/a.7z",
       "http://h:8001/tulm/QV/uploads/ab/a.7z"},
      {"http://h:8001", "uploads/ab/a.7z",
       "http://h:8001/tulm/QV/uploads/ab/a.7z"},
      {"http://h:8001///", "///uploads/a.7z",
       "http://h:8001/tulm/QV/uploads/a.7z"},
      {"http://h:8001/", "", ""},
      {"http://h:8001/", "/", "http://h:8001/tulm/QV/"},
      {"http://u:pw@h:8001/", "/uploads/a.7z",
       "http://h:8001/tulm/QV/uploads/a.7z"},
  };
  for (const Case& c : cases) {
    service::ScopedTrackerAddress at(c.base, "");
    EXPECT_EQ(service::gitlabProjectURL(c.path), c.want) << c.base << c.path;
  }
}

TEST(TrackerTextTest, WithoutUserInfoDropsUserAndPasswordOfTheAuthorityOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:pw@host:8001/", "http://host:8001/"},
      {"https://glpat-Token@host/git/", "https://host/git/"},
      {"http://user:pw@host", "http://host"},
      {"HTTP://U:P@HOST:1/", "HTTP://HOST:1/"},
      {"http://@host/", "http://host/"},
      {"http://user:pw@[::1]:8001/", "http://[::1]:8001/"},
      {"http://[::1]:8001/", "http://[::1]:8001/"},
      // An "@" left unescaped in the password: the last one ends them.
      {"http://user:p@ss@host:8001/", "http://host:8001/"},
      // An "@" past the authority is the path's, the query's or the
      // fragment's.
      {"http://host:8001/uploads/a@b.7z", "http://host:8001/uploads/a@b.7z"},
      {"http://host?to=a@b", "http://host?to=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"http://u:pw@host/a@b?c@d", "http://host/a@b?c@d"},
      // Without a scheme the text begins with the authority, as the HTTP
      // client reads it.
      {"user:pw@host:8001/", "host:8001/"},
      {"user@host", "host"},
      {"host:8001/a@b", "host:8001/a@b"},
      {"host/?next=http://u:pw@other/", "host/?next=http://u:pw@other/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::WithoutUserInfo(c.url), c.want) << c.url;
  }
}

TEST(TrackerTextTest, GitlabStateToIssueStatus) {
  EXPECT_EQ(*service::issueStatusFromGitLabState("opened"), 4);
  EXPECT_EQ(*service::issueStatusFromGitLabState("closed"), 5);
  for (const char* state : {"", "Opened", "reopened", "locked"}) {
    auto status = service::issueStatusFromGitLabState(state);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(),
              std::string("unknown issue state: ") + state);
  }
}

TEST(Rfc3339Test, OnlyFullDateTimesRead) {
  const char* good[] = {
      "2024-03-05T07:08:09Z",      "2024-03-05T07:08:09.123Z",
      "2024-03-05T07:08:09+08:00", "2024-03-05T23:59:59.123456789-05:30",
      "2024-02-29T00:00:00Z",      "0001-01-01T00:00:00Z",
  };
  for (const char* s : good) EXPECT_TRUE(type_def::IsRfc3339DateTime(s)) << s;
  const char* bad[] = {
      "2024-03-05",
      "2024-03-05 07:08:09Z",
      "2024-03-05t07:08:09Z",
      "2024-03-05T07:08:09",
      "2024-03-05T07:08:09z",
      "2023-02-29T00:00:00Z",
      "2024-13-05T07:08:09Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T07:60:09Z",
      "2024-03-05T07:08:60Z",
      "2024-03-05T07:08:09.Z",
      "2024-03-05T07:08:09+0800",
      "2024-03-05T07:08:09+24:00",
      "2024-3-05T07:08:09Z",
      "",
  };
  for (const char* s : bad) EXPECT_FALSE(type_def::IsRfc3339DateTime(s)) << s;
}

TEST(FirstJsonValueTest, EndsAfterTheFirstValue) {
  struct Case {
    const char* text;
    const char* first;
  };
  const Case cases[] = {
      {"{\"a\":\"}\"} rest", "{\"a\":\"}\"}"},
      {"  [1,[2]],3", "  [1,[2]]"},
      {"\"x\\\"y\" z", "\"x\\\"y\""},
      {"123 456", "123"},
      {"true}", "true"},
      {"{\"a\":", "{\"a\":"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_def::FirstJsonValue(c.text), c.first) << c.text;
  }
}

}  // namespace
