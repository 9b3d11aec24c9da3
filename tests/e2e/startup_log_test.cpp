// The real executable writes its five start-up lines to the log file and to
// stdout.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_harness.h"
#include "support/loopback.h"

namespace {

// The messages of the lines that match `line_re` (group 1: level tag, group 2:
// message) and have the level tag `level`.
std::vector<std::string> Messages(const std::string& text,
                                  const std::regex& line_re,
                                  const std::string& level = "[I]") {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, line_re) && m[1] == level)
      out.push_back(m[2]);
  }
  return out;
}

const std::regex kFileLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  (\[[IWEC]\]) \[config\.cpp:\d+\]  (.*))");
const std::regex kConsoleLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[[0-9;]*m(\[[IWEC]\])\x1b\[0m \[config\.cpp:\d+\]  (.*))");

std::vector<std::string> StartLines(const std::string& workspace) {
  return {std::string(108, '-'), "start init server config",
          "current os info: linux amd64",
          "current working space : " + workspace, "server config init over"};
}

// The first five config.cpp lines of `text`.
std::vector<std::string> FirstFive(const std::string& text,
                                   const std::regex& re) {
  auto all = Messages(text, re);
  if (all.size() > 5) all.resize(5);
  return all;
}

TEST(StartupLogTest, FiveLinesInTheLogFileAndOnStdout) {
  e2e::Harness h;
  h.Launch();
  ASSERT_TRUE(h.WaitForOutput("server config init over"))
      << h.Stdout() << h.Stderr();
  EXPECT_EQ(FirstFive(h.LogText(), kFileLine), StartLines(h.vandry_ws()))
      << h.LogText();
  EXPECT_EQ(FirstFive(h.Stdout(), kConsoleLine), StartLines(h.vandry_ws()))
      << h.Stdout();
}

TEST(StartupLogTest, DefaultOperationsWorkspace) {
  e2e::Harness h;
  h.WriteVandryDefault("# no WORKSPACE here\nOTHER=1\n");
  h.Launch();
  // Logged after the configuration step's warnings.
  ASSERT_TRUE(h.WaitForOutput(" server run --------"))
      << h.Stdout() << h.Stderr();
  EXPECT_EQ(FirstFive(h.Stdout(), kConsoleLine), StartLines("/root/.vandry_ws"))
      << h.Stdout();
  // /root/.vandry_ws is the harness's folder inside the process's mount
  // namespace.
  std::ostringstream log;
  log << std::ifstream(h.root_vandry_ws() + "/log/skarvel/skarvel.log").rdbuf();
  EXPECT_EQ(FirstFive(log.str(), kFileLine), StartLines("/root/.vandry_ws"))
      << log.str();
  // A file that is there but names no folder is said so, in both outputs.
  const std::vector<std::string> want = {
      "workspace file /etc/default/vandry gives no WORKSPACE; using "
      "/root/.vandry_ws"};
  EXPECT_EQ(Messages(log.str(), kFileLine, "[W]"), want) << log.str();
  EXPECT_EQ(Messages(h.Stdout(), kConsoleLine, "[W]"), want) << h.Stdout();
}

// A malformed app.conf beside the executable, a malformed workspace file and a
// log folder that cannot be made: each falls back, none stops the process.
TEST(StartupLogTest, BadConfigurationNeverStopsStartUp) {
  e2e::Harness h;
  h.WriteAppConf(h.DefaultAppConf() + "\nthis line is bad\n");
  // The server's own listen settings come from the working folder's app.conf.
  h.WriteFile("work/conf/app.conf", h.DefaultAppConf());
  h.SetWorkingFolder(h.root() + "/work");
  h.WriteVandryDefault("WORKSPACE=" + h.vandry_ws() + "\nnot a pair\n");
  h.WriteFile("root_vandry_ws/log", "a file where the log folder should be");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();

  EXPECT_EQ(FirstFive(h.Stdout(), kConsoleLine), StartLines("/root/.vandry_ws"))
      << h.Stdout();
  EXPECT_NE(h.Stdout().find("]  --------  server run --------\n"),
            std::string::npos)
      << "appname is empty: " << h.Stdout();
  EXPECT_NE(h.Stderr().find("/root/.vandry_ws/log/skarvel/skarvel.log"),
            std::string::npos)
      << h.Stderr();
  EXPECT_EQ(h.Get("/api/report/health").status, 200);
}

// The log file is open before the configuration's warnings are logged; a bad
// line is named by its number, never by its text (it may hold the token).
TEST(StartupLogTest, MalformedAppConfIsWarnedAboutInTheLogFile) {
  e2e::Harness h;
  // Line 4, after the three lines of the default file.
  h.WriteAppConf(h.DefaultAppConf() + "tracker_token s3cret-token\n");
  // The server's own listen settings come from the working folder's app.conf.
  h.WriteFile("work/conf/app.conf", h.DefaultAppConf());
  h.SetWorkingFolder(h.root() + "/work");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();

  const std::vector<std::string> want = {
      "config file " + h.server_dir() +
      "/conf/app.conf ignored: line 4 cannot be parsed"};
  EXPECT_EQ(Messages(h.LogText(), kFileLine, "[W]"), want) << h.LogText();
  EXPECT_EQ(Messages(h.Stdout(), kConsoleLine, "[W]"), want) << h.Stdout();
  EXPECT_EQ(h.LogText().find("s3cret"), std::string::npos) << h.LogText();
  EXPECT_EQ(h.Stdout().find("s3cret"), std::string::npos) << h.Stdout();
}

// True when 127.0.0.2 takes connections here: a listener of the test's own,
// on a port the kernel picks, answers there.
bool SecondLoopbackAddressAnswers() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  bool answers =
      ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr) == 1 &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (answers) {
    const int fd =
        testing_support::ConnectLoopback(ntohs(a.sin_port), "127.0.0.2");
    answers = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  ::close(listener);
  return answers;
}

// An app.conf as old and Windows editors save it: CR alone ends each line and
// a byte order mark stands before the first key. Read as one line, the first
// value would run on over the token; with the mark in the key, the address
// would be dropped and the server would listen on every interface.
TEST(StartupLogTest, EditorSavedAppConfIsReadAndItsTokenNeverLogged) {
  e2e::Harness h;
  const std::string port = std::to_string(h.port());
  h.WriteAppConf(
      "\xEF\xBB\xBFhttpaddr = 127.0.0.1\rtracker_token = s3cret-token\r"
      "appname = skarvel\rhttpport = " +
      port + "\r");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();

  EXPECT_EQ(h.Get("/api/report/health").status, 200);
  EXPECT_NE(h.Stdout().find("http server Running on http://127.0.0.1:" + port),
            std::string::npos)
      << h.Stdout();
  ASSERT_TRUE(SecondLoopbackAddressAnswers());
  errno = 0;
  const int fd = testing_support::ConnectLoopback(h.port(), "127.0.0.2");
  const int err = errno;
  EXPECT_EQ(fd, -1) << "the server listens on every address";
  EXPECT_EQ(err, ECONNREFUSED);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(h.Stdout().find("]  -------- skarvel server run --------\n"),
            std::string::npos)
      << "appname is read: " << h.Stdout();

  EXPECT_EQ(Messages(h.LogText(), kFileLine, "[W]"), std::vector<std::string>())
      << h.LogText();
  EXPECT_EQ(h.Stdout().find("s3cret"), std::string::npos) << h.Stdout();
  EXPECT_EQ(h.Stderr().find("s3cret"), std::string::npos) << h.Stderr();
  EXPECT_EQ(h.LogText().find("s3cret"), std::string::npos) << h.LogText();
}

}  // namespace
