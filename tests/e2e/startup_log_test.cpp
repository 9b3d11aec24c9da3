// The real executable writes its five start-up lines to the log file and to
// stdout.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_harness.h"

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
  ASSERT_TRUE(h.WaitForOutput("server config init over"))
      << h.Stdout() << h.Stderr();
  EXPECT_EQ(FirstFive(h.Stdout(), kConsoleLine), StartLines("/root/.vandry_ws"))
      << h.Stdout();
  // /root/.vandry_ws is the harness's folder inside the process's mount
  // namespace.
  std::ostringstream log;
  log << std::ifstream(h.root_vandry_ws() + "/log/skarvel/skarvel.log").rdbuf();
  EXPECT_EQ(FirstFive(log.str(), kFileLine), StartLines("/root/.vandry_ws"))
      << log.str();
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

}  // namespace
