// The download handler in-process: the containment test on its own, a
// workspace configured as "/", and a status read that fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "conf/config_test_hooks.h"
#include "controllers/download_path.h"
#include "controllers/download_test_hooks.h"
#include "controllers/report_controller.h"
#include "support/archive_fixture.h"
#include "support/scratch.h"

namespace {

using testing_support::LogCapture;
using testing_support::ScratchDir;

// A cleaned path counts as inside when it equals a root or goes on past it with a slash. The
// comparison is byte for byte, so "/root/tulm_wsx" fails at the boundary and any change of letter
// case fails too. The second root's trailing slash makes no difference, as "/root/.vandry_ws"
// shows.
TEST(InsideWorkspacesTest, ComparesCleanedTextWithRegardToCase) {
  const std::vector<std::string> roots = {"/root/tulm_ws", "/root/.vandry_ws/"};
  struct Case {
    const char* cleaned;
    bool inside;
  } cases[] = {
      {"/root/tulm_ws", true},
      {"/root/tulm_ws/reports/a.7z", true},
      {"/root/.vandry_ws", true},
      {"/root/.vandry_ws/log/skarvel/skarvel.log", true},
      {"/root/tulm_wsx", false},
      {"/root/tulm_wsx/a", false},
      {"/root/TULM_WS/reports/a.7z", false},
      {"/ROOT/tulm_ws", false},
      {"/root", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controllers::InsideWorkspaces(c.cleaned, roots), c.inside)
        << c.cleaned;
  }
}

TEST(InsideWorkspacesTest, RootsAreCleanedAndEmptyOnesSkipped) {
  // The root "/a//x/../b/." cleans to "/a/b", so "/a/b/c" is inside and "/a/bc" is not. Empty
  // roots match nothing, so a list holding only empty roots contains no path.
  EXPECT_TRUE(controllers::InsideWorkspaces("/a/b/c", {"", "/a//x/../b/."}));
  EXPECT_FALSE(controllers::InsideWorkspaces("/a/bc", {"", "/a//x/../b/."}));
  EXPECT_FALSE(controllers::InsideWorkspaces("/a", {"", ""}));
  // A relative root never holds an absolute path.
  EXPECT_FALSE(controllers::InsideWorkspaces("/tulm_ws/a", {"tulm_ws"}));
  // Both "/" and "//." clean to "/", which holds every absolute path, "/" itself included.
  for (const char* path : {"/", "/etc/passwd", "/a/b/c"}) {
    EXPECT_TRUE(controllers::InsideWorkspaces(path, {"/", ""})) << path;
    EXPECT_TRUE(controllers::InsideWorkspaces(path, {"//.", ""})) << path;
  }
}

// Each test gets a scratch directory whose workspace folders, tulm_ws and vandry_ws, stay set for
// the fixture's lifetime. One file sits inside tulm_ws and one sits outside both folders.
class DownloadHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("tulm_ws/a.log", "abc");
    dir.Write("outside.txt", "outside");
  }

  // Builds a GET request whose only query parameter is the path and runs the handler on it in this
  // thread. The filled context is returned so the test can inspect it.
  web::Context Get(const std::string& path) {
    web::Context c;
    c.request.method = "GET";
    c.request.path = "/api/report/download";
    c.request.query = {{"path", path}};
    controller.DownloadFile(c);
    return c;
  }
  // Only in-memory pieces are joined and file pieces are skipped. A served file therefore yields
  // an empty string, while a JSON reply yields its full text.
  static std::string Body(const web::Context& c) {
    std::string out;
    for (const auto& piece : c.response.body()) {
      if (!piece.file) out += piece.bytes();
    }
    return out;
  }

  ScratchDir dir;
  conf::ScopedWorkspaceFolders folders{dir.Mkdir("tulm_ws"),
                                       dir.Mkdir("vandry_ws")};
  controllers::ReportController controller;
};

// With the fixture's folders the outside file is refused. Once the second workspace is "/", the
// same path is served as a single file piece of 7 bytes, the length of "outside". "/" itself
// passes the containment test and is then refused as a directory.
TEST_F(DownloadHandlerTest, AWorkspaceOfSlashLetsEveryAbsolutePathPass) {
  EXPECT_EQ(Body(Get(dir / "outside.txt")),
            R"({"Code":-1,"Data":null,"Msg":"illegal path"})");
  // This object replaces the fixture's folders until the end of the test.
  conf::ScopedWorkspaceFolders slash(dir / "tulm_ws", "/");
  auto c = Get(dir / "outside.txt");
  EXPECT_EQ(c.response.status(), 200);
  ASSERT_EQ(c.response.body().size(), 1u);
  EXPECT_TRUE(c.response.body()[0].file);
  EXPECT_EQ(c.response.body()[0].length, 7u);
  EXPECT_EQ(c.response.Header("Content-Disposition"),
            "attachment; filename=\"outside.txt\"");
  EXPECT_EQ(Body(Get("/")),
            R"({"Code":-1,"Data":null,"Msg":"path is a directory"})");
}

// A quote and a backslash in the name are escaped with a backslash, and a tab becomes an
// underscore. This keeps the whole name inside the header's quoted string.
TEST_F(DownloadHandlerTest, TheFileNameCannotLeaveItsQuotedString) {
  struct Case {
    std::string file;
    std::string header;
  } cases[] = {
      {"plain.log", R"(attachment; filename="plain.log")"},
      {R"(q"; x=1.log)", R"(attachment; filename="q\"; x=1.log")"},
      {R"(back\slash.log)", R"(attachment; filename="back\\slash.log")"},
      {"tab\tname.log", R"(attachment; filename="tab_name.log")"},
  };
  for (const Case& c : cases) {
    dir.Write("tulm_ws/" + c.file, "x");
    auto got = Get(dir / ("tulm_ws/" + c.file));
    EXPECT_EQ(got.response.status(), 200) << c.file;
    EXPECT_EQ(got.response.Header("Content-Disposition"), c.header) << c.file;
  }
}

TEST_F(DownloadHandlerTest, AFailedStatusReadIsLoggedAndAnswered3001) {
  // The status read is replaced by one that sets EIO and fails; EIO is reported as "input/output
  // error".
  controllers::ScopedDownloadFstat failing([](int, struct stat*) -> int {
    errno = EIO;
    return -1;
  });
  LogCapture log;
  // The error names the path as received, not the cleaned one.
  std::string received = dir.path() + "/tulm_ws/./a.log";
  auto c = Get(received);
  std::string err = "stat " + received + ": input/output error";
  EXPECT_EQ(Body(c), R"({"Code":3001,"Data":null,"Msg":"stat file error: )" +
                         err + R"("})");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[E] DownloadFile stat err: " + err});
}

// A FIFO (with or without a writer), a socket or a device has no content to
// hand out: answered like a path that cannot be opened, naming the reason. A
// regular file stays one, also an empty one or one under /proc whose size
// reads 0.
TEST_F(DownloadHandlerTest, OnlyRegularFilesAreSent) {
  const std::string ws = dir / "tulm_ws";
  testing_support::MakeSpecialFiles(ws);
  // The loop below expects "pipe", "sock" and "zero" to be created by the call above. This adds a
  // FIFO that has a writer.
  ASSERT_EQ(::mkfifo((ws + "/fed.log").c_str(), 0644), 0);
  // Opening the FIFO read-write with O_NONBLOCK needs no separate reader. Six bytes then wait in
  // it, so "fed.log" is a FIFO with data queued.
  const int writer = ::open((ws + "/fed.log").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "queued", 6), 6);
  // A link to a device is refused like the device itself, so the type check looks at the link's
  // target.
  ASSERT_EQ(::symlink("/dev/zero", (ws + "/to_zero.bin").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/urandom", (ws + "/to_urandom.bin").c_str()), 0);
  for (const char* name :
       {"pipe", "fed.log", "sock", "zero", "to_zero.bin", "to_urandom.bin"}) {
    LogCapture log;
    const std::string path = ws + "/" + name;
    auto c = Get(path);
    const std::string err = "open " + path + ": not a regular file";
    EXPECT_EQ(c.response.status(), 200) << name;
    EXPECT_EQ(Body(c), R"({"Code":3001,"Data":null,"Msg":"open file error: )" +
                           err + R"("})")
        << name;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[E] DownloadFile open err: " + err});
  }
  ::close(writer);

  // An empty regular file and /proc/self/status, whose size reads 0, are both served as one file
  // piece of length 0.
  dir.Write("tulm_ws/empty.log", "");
  ASSERT_EQ(::symlink("/proc/self/status", (ws + "/status.txt").c_str()), 0);
  for (const char* name : {"empty.log", "status.txt"}) {
    auto c = Get(ws + "/" + name);
    EXPECT_EQ(c.response.status(), 200) << name;
    ASSERT_EQ(c.response.body().size(), 1u) << name;
    EXPECT_TRUE(c.response.body()[0].file) << name;
    EXPECT_EQ(c.response.body()[0].length, 0u) << name;
  }
}

// The hook lives only in the inner block. After it, the real status read is back and a normal
// download succeeds.
TEST_F(DownloadHandlerTest, TheHookIsPutBackAtTheEndOfItsScope) {
  {
    controllers::ScopedDownloadFstat failing([](int, struct stat*) -> int {
      errno = EIO;
      return -1;
    });
  }
  auto c = Get(dir / "tulm_ws/a.log");
  EXPECT_EQ(c.response.status(), 200);
  EXPECT_EQ(c.response.Header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
