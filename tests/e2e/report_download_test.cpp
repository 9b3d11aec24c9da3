// Downloads of files inside the two workspaces through the real executable:
// the refusals, the open failures, and the file replies with their headers,
// ranges and date conditions.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/timefmt.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "web/http_date.h"
#include "web/static_folder.h"

namespace {

using testing_support::LogMessages;

std::string Json(int code, const std::string& msg) {
  return R"({"Code":)" + std::to_string(code) + R"(,"Data":null,"Msg":")" +
         msg + R"("})";
}

std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

class ReportDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300 bytes that differ at every position of a range check.
    for (int i = 0; i < 300; ++i) archive_ += static_cast<char>('A' + i % 26);
    h.WriteFile("tulm_ws/reports/" + kArchive, archive_);
    // The archive belongs to a report, or the file scan at start-up would
    // remove it from the report folder.
    ASSERT_TRUE(testing_support::OpenTestDb(h.db_path()));
    type_def::ReportModel report =
        testing_support::MakeReport(type_def::ReportStatusCompressed);
    // Created now: the database scan of start-up removes rows past the age
    // limit, and the file scan then the archive that no row claims.
    report.CreatedTime =
        platform::FormatLocalMillis(std::chrono::system_clock::now());
    ASSERT_EQ(report.EventId + ".7z", kArchive);
    testing_support::InsertReport(report);
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  }

  e2e::HttpResponse Download(const std::string& path,
                             const e2e::Headers& headers = {}) const {
    return h.Get("/api/report/download?path=" + web::PathEscape(path), headers);
  }
  std::string archive_path() const {
    return h.tulm_ws() + "/reports/" + kArchive;
  }

  const std::string kArchive = "report_20240101_10_00_00.7z";
  std::string archive_;
  e2e::Harness h;
};

TEST_F(ReportDownloadTest, RefusedPaths) {
  // Files outside both workspaces that a looser test would hand out.
  h.WriteFile("tulm_wsx/secret.txt", "outside");
  h.WriteFile("TULM_WS/secret.txt", "outside");
  h.WriteFile("outside/secret.txt", "outside");
  const std::string ws = h.tulm_ws();
  struct Case {
    std::string target;
    std::string reply;
  } cases[] = {
      {"/api/report/download", Json(-1, "path is required")},
      {"/api/report/download?path=", Json(-1, "path is required")},
      {"/api/report/download?other=/etc/passwd", Json(-1, "path is required")},
      {"/api/report/download?path=etc/passwd",
       Json(-1, "path must be an absolute path")},
      {"/api/report/download?path=" +
           web::PathEscape("./" + ws + "/reports/" + kArchive),
       Json(-1, "path must be an absolute path")},
      {"/api/report/download?path=/etc/passwd", Json(-1, "illegal path")},
      {"/api/report/download?path=" +
           web::PathEscape(ws + "/../outside/secret.txt"),
       Json(-1, "illegal path")},
      {"/api/report/download?path=" +
           web::PathEscape(ws + "/../../../../etc/passwd"),
       Json(-1, "illegal path")},
      // The workspace's name followed by more letters is another folder.
      {"/api/report/download?path=" + web::PathEscape(ws + "x/secret.txt"),
       Json(-1, "illegal path")},
      // Letter case counts: this folder lies outside both workspaces.
      {"/api/report/download?path=" +
           web::PathEscape(h.root() + "/TULM_WS/secret.txt"),
       Json(-1, "illegal path")},
      {"/api/report/download?path=" +
           web::PathEscape(UpperCase(archive_path())),
       Json(-1, "illegal path")},
      // A NUL would cut the name the system opens short of the tested text.
      {"/api/report/download?path=" + web::PathEscape(archive_path()) +
           "%00.txt",
       Json(-1, "illegal path")},
      {"/api/report/download?path=" + web::PathEscape(ws),
       Json(-1, "path is a directory")},
      {"/api/report/download?path=" + web::PathEscape(ws + "/"),
       Json(-1, "path is a directory")},
      {"/api/report/download?path=" + web::PathEscape(ws + "/reports/"),
       Json(-1, "path is a directory")},
      {"/api/report/download?path=" + web::PathEscape(h.vandry_ws()),
       Json(-1, "path is a directory")},
      {"/api/report/download?path=" +
           web::PathEscape(h.vandry_ws() + "//log/./"),
       Json(-1, "path is a directory")},
  };
  for (const auto& c : cases) {
    auto r = h.Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r.HasHeader("Content-Disposition")) << c.target;
  }
  // Refusals are not logged.
  for (const auto& line : LogMessages(h.LogText())) {
    EXPECT_EQ(line.rfind("[E]", 0), std::string::npos) << line;
  }
}

TEST_F(ReportDownloadTest, OpenFailuresNameThePathAsReceived) {
  const std::string ws = h.tulm_ws();
  ASSERT_EQ(::symlink("loop_b", (ws + "/loop_a").c_str()), 0);
  ASSERT_EQ(::symlink("loop_a", (ws + "/loop_b").c_str()), 0);
  // A ".." after a link is resolved on the text, inside the workspace, and
  // never walks out through the link's target.
  h.WriteFile("outside/deep/x.txt", "x");
  h.WriteFile("outside/secret.txt", "outside");
  ASSERT_EQ(
      ::symlink((h.root() + "/outside/deep").c_str(), (ws + "/out").c_str()),
      0);
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {ws + "/reports/missing.7z", "no such file or directory"},
      {ws + "/reports//./missing.7z", "no such file or directory"},
      {ws + "/loop_a", "too many levels of symbolic links"},
      {ws + "/reports/" + kArchive + "/inner", "not a directory"},
      {ws + "/out/../secret.txt", "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Download(c.path);
    std::string err = "open " + c.path + ": " + c.cause;
    EXPECT_EQ(r.body, Json(3001, "open file error: " + err)) << c.path;
    auto log = LogMessages(h.LogText());
    EXPECT_TRUE(std::find(log.begin(), log.end(),
                          "[E] DownloadFile open err: " + err) != log.end())
        << h.LogText();
  }
}

// The path came with the request: the reply names it as received, the log
// line with its control characters escaped, so it cannot forge a line.
TEST_F(ReportDownloadTest, FailureLinesEscapeControlCharactersOfThePath) {
  const std::string path =
      h.tulm_ws() + "/reports/x\n2026/01/01 00:00:00.000 [E] forged\r.7z";
  auto r = Download(path);
  // JSON writes the line breaks of the reply as \n and \r.
  EXPECT_EQ(r.body, Json(3001, "open file error: open " + h.tulm_ws() +
                                   "/reports/x\\n2026/01/01 00:00:00.000 [E] "
                                   "forged\\r.7z: no such file or directory"));
  auto log = LogMessages(h.LogText());
  EXPECT_TRUE(std::find(log.begin(), log.end(),
                        "[E] DownloadFile open err: open " + h.tulm_ws() +
                            "/reports/x\\x0A2026/01/01 00:00:00.000 [E] "
                            "forged\\x0D.7z: no such file or directory") !=
              log.end())
      << h.LogText();
  std::istringstream lines(h.LogText());
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("2026/01/01", 0), 0u) << line;
}

TEST_F(ReportDownloadTest, ArchiveIsSentWithDownloadHeaders) {
  auto r = Download(archive_path());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, archive_);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-7z-compressed");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"" + kArchive + "\"");
  EXPECT_EQ(r.Header("Content-Length"), "300");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(archive_path().c_str(), &st), 0);
  EXPECT_EQ(r.Header("Last-Modified"), web::FormatHttpDate(st.st_mtime));
  // The CORS headers of every routed reply stay.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  // Nothing is logged on success.
  for (const auto& line : LogMessages(h.LogText())) {
    EXPECT_EQ(line.rfind("[E]", 0), std::string::npos) << line;
  }
}

TEST_F(ReportDownloadTest, RangesAndDateConditions) {
  const std::string modified =
      *Download(archive_path()).Header("Last-Modified");
  const std::string long_ago = "Mon, 01 Jan 2001 00:00:00 GMT";

  auto first = Download(archive_path(), {{"Range", "bytes=0-99"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, archive_.substr(0, 100));
  EXPECT_EQ(first.Header("Content-Length"), "100");
  EXPECT_EQ(first.Header("Content-Range"), "bytes 0-99/300");
  EXPECT_EQ(first.Header("Content-Disposition"),
            "attachment; filename=\"" + kArchive + "\"");

  auto tail = Download(archive_path(), {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, archive_.substr(290));

  auto several = Download(archive_path(), {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(several.status, 206);
  ASSERT_TRUE(several.Header("Content-Type").has_value());
  EXPECT_EQ(several.Header("Content-Type")
                ->rfind("multipart/byteranges; boundary=", 0),
            0u);
  EXPECT_NE(several.body.find("Content-Range: bytes 0-1/300\r\nContent-Type: "
                              "application/x-7z-compressed\r\n\r\nAB"),
            std::string::npos)
      << several.body;
  EXPECT_NE(several.body.find("Content-Range: bytes 10-11/300"),
            std::string::npos);
  EXPECT_EQ(several.Header("Content-Length"),
            std::to_string(several.body.size()));

  auto outside = Download(archive_path(), {{"Range", "bytes=300-400"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.Header("Content-Range"), "bytes */300");

  auto current = Download(archive_path(), {{"If-Modified-Since", modified}});
  EXPECT_EQ(current.status, 304);
  EXPECT_EQ(current.body, "");

  auto stale = Download(archive_path(), {{"If-Modified-Since", long_ago}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, archive_);

  auto failed = Download(archive_path(), {{"If-Unmodified-Since", long_ago}});
  EXPECT_EQ(failed.status, 412);

  // A Range under an If-Range for another version gets the whole file.
  auto other = Download(archive_path(),
                        {{"Range", "bytes=0-99"}, {"If-Range", long_ago}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), 300u);
}

TEST_F(ReportDownloadTest, TypesNamesAndLinksInsideTheWorkspaces) {
  h.WriteFile(".vandry_ws/log/skarvel/old.LOG", "line\n");
  h.WriteFile("tulm_ws/log/trace", "\x01\x02");
  h.WriteFile("tulm_ws/log/trace.xyz", "text");
  h.WriteFile("tulm_ws/log/empty.txt", "");
  // A link inside a workspace is followed wherever it points.
  h.WriteFile("elsewhere/controller.log", "linked\n");
  ASSERT_EQ(::symlink((h.root() + "/elsewhere/controller.log").c_str(),
                      (h.tulm_ws() + "/log/controller.log").c_str()),
            0);
  struct Case {
    std::string path;
    std::string type;
    std::string name;
    std::string body;
  } cases[] = {
      {h.vandry_ws() + "/log/skarvel/old.LOG", "text/plain; charset=utf-8",
       "old.LOG", "line\n"},
      {h.tulm_ws() + "/log/trace", "application/octet-stream", "trace",
       "\x01\x02"},
      {h.tulm_ws() + "/log/trace.xyz", "application/octet-stream", "trace.xyz",
       "text"},
      {h.tulm_ws() + "/log/empty.txt", "text/plain; charset=utf-8", "empty.txt",
       ""},
      {h.tulm_ws() + "/log/controller.log", "text/plain; charset=utf-8",
       "controller.log", "linked\n"},
  };
  for (const auto& c : cases) {
    auto r = Download(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"" + c.name + "\"")
        << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
  }
}

// A "log" that is a FIFO without a writer must not hold the request, nor
// answer as an empty file: it is refused with the reason.
TEST_F(ReportDownloadTest, AFifoIsRefusedAtOnce) {
  h.WriteFile("tulm_ws/log/vrek_control.log", "");
  ASSERT_EQ(::mkfifo((h.tulm_ws() + "/log/fifo.log").c_str(), 0600), 0);
  const std::string path = h.tulm_ws() + "/log/./x/../fifo.log";
  auto r = Download(path);
  const std::string err = "open " + path + ": not a regular file";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json(3001, "open file error: " + err));
  EXPECT_FALSE(r.HasHeader("Content-Disposition"));
  auto log = LogMessages(h.LogText());
  EXPECT_TRUE(std::find(log.begin(), log.end(),
                        "[E] DownloadFile open err: " + err) != log.end())
      << h.LogText();
}

TEST_F(ReportDownloadTest, LargeFilesWholeInRangesAndCutShort) {
  // Several of the blocks a file is sent in, every byte telling its position.
  std::string big;
  for (std::size_t i = 0; i < (3u << 20) + 5; ++i)
    big += static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::string path = h.tulm_ws() + "/log/big.bin";
  h.WriteFile("tulm_ws/log/big.bin", big);
  auto whole = Download(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << whole.body.size();
  auto range = Download(path, {{"Range", "bytes=1048570-1048590,3145720-"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_NE(range.body.find(big.substr(1048570, 21)), std::string::npos);
  EXPECT_NE(range.body.find(big.substr(3145720)), std::string::npos);

  // A file that shrinks while it is sent cannot fill its promised length: the
  // connection ends early, so the client sees a short reply, not a padded or
  // hanging one.
  const std::string huge_path = h.tulm_ws() + "/log/huge.bin";
  const std::uint64_t huge = 64ull << 20;
  h.WriteFile("tulm_ws/log/huge.bin", std::string(huge, 'h'));
  int fd = h.Connect();
  ASSERT_GE(fd, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      "GET /api/report/download?path=" + web::PathEscape(huge_path) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string head;
  char buf[64 * 1024];
  std::uint64_t body = 0;
  bool cut = false;
  ssize_t n;
  for (;;) {
    n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!cut) {
      head.append(buf, static_cast<std::size_t>(n));
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = head.size() - end - 4;
      ASSERT_EQ(::truncate(huge_path.c_str(), 1 << 20), 0);
      cut = true;
      continue;
    }
    body += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(n, 0) << "the connection did not end";
  EXPECT_NE(head.find("Content-Length: " + std::to_string(huge)),
            std::string::npos);
  EXPECT_LT(body, huge);
}

}  // namespace
