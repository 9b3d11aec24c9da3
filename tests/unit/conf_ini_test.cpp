#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "conf/ini.h"
#include "support/scratch.h"

namespace {

using conf::IniValues;
using conf::ParseIni;
using testing_support::ScratchDir;

struct ParseCase {
  const char* name;
  const char* text;
  IniValues want;
};

TEST(IniTest, ParsesTheLinesItKnows) {
  ::setenv("SKARVEL_INI_TEST_SET", "/from/env", 1);
  ::setenv("SKARVEL_INI_TEST_EMPTY", "", 1);
  ::unsetenv("SKARVEL_INI_TEST_UNSET");
  const std::vector<ParseCase> cases = {
      {"empty file", "", {}},
      {"comments and blank lines", "\n  \n# a=b\n  ; c=d\n\t\n", {}},
      {"plain pair", "appname=skarvel", {{"appname", "skarvel"}}},
      {"blanks and quotes removed",
       "  TULM_WS  =  \"/data/tulm ws\"  ",
       {{"tulm_ws", "/data/tulm ws"}}},
      {"one quote at either end",
       "a=\"x\nb=y\"\nc=\"\"",
       {{"a", "x"}, {"b", "y"}, {"c", ""}}},
      {"inner quotes stay", "a=x\"y", {{"a", "x\"y"}}},
      {"split at the first equals sign",
       "url = http://h/?a=b",
       {{"url", "http://h/?a=b"}}},
      {"empty value", "WORKSPACE=", {{"workspace", ""}}},
      {"keys in lower case, later line wins", "Key=1\nKEY=2", {{"key", "2"}}},
      {"crlf line ends", "a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"sections",
       "top=1\n[Server]\nport = 8080\n[ db ]\ntop=2",
       {{"top", "1"}, {"server::port", "8080"}, {"db::top", "2"}}},
      {"empty section name", "[]\nTULM_WS=/w", {{"::tulm_ws", "/w"}}},
      {"environment variable",
       "a=${SKARVEL_INI_TEST_SET}",
       {{"a", "/from/env"}}},
      {"environment variable in quotes",
       "a=\"${SKARVEL_INI_TEST_SET||x}\"",
       {{"a", "/from/env"}}},
      {"fallback when unset",
       "a=${SKARVEL_INI_TEST_UNSET||/fallback}",
       {{"a", "/fallback"}}},
      {"fallback when empty",
       "a=${SKARVEL_INI_TEST_EMPTY||/fallback}",
       {{"a", "/fallback"}}},
      {"unset without fallback", "a=${SKARVEL_INI_TEST_UNSET}", {{"a", ""}}},
      {"not a whole reference stays",
       "a=x${SKARVEL_INI_TEST_SET}",
       {{"a", "x${SKARVEL_INI_TEST_SET}"}}},
      {"comment sign inside a value stays", "a=b # c", {{"a", "b # c"}}},
  };
  for (const ParseCase& c : cases) {
    auto got = ParseIni(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

struct BadCase {
  const char* name;
  const char* text;
  int line;
};

TEST(IniTest, OneBadLineMakesTheFileUnreadable) {
  const std::vector<BadCase> cases = {
      {"no equals sign", "a=1\njust words\nb=2", 2},
      {"empty key", "a=1\n = 2", 2},
      {"unclosed section", "[server\na=1", 1},
      {"export prefix is not a key", "export TULM_WS\n", 1},
      {"blank and comment lines count", "a=1\n\n# c\nbroken\n", 4},
      {"the first of two", "x\ny\n", 1},
  };
  for (const BadCase& c : cases) {
    int bad_line = -1;
    auto got = ParseIni(c.text, &bad_line);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(bad_line, c.line) << c.name;
    // The line itself may be a secret's (a token without its "=").
    EXPECT_EQ(got.error().text(), "bad line " + std::to_string(c.line))
        << c.name;
  }
  int bad_line = -1;
  ASSERT_TRUE(ParseIni("a=1\n", &bad_line).ok());
  EXPECT_EQ(bad_line, 0) << "reset on success";
}

TEST(IniTest, LooksUpKeysWithoutRegardToCase) {
  auto got = ParseIni("TULM_WS=/a\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(conf::IniValue(got.value(), "tulm_ws"), "/a");
  EXPECT_EQ(conf::IniValue(got.value(), "Tulm_Ws"), "/a");
  EXPECT_EQ(conf::IniValue(got.value(), "missing"), "");
}

TEST(IniTest, ReadsFilesAndReportsMissingOnes) {
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  std::string file =
      scratch.Write("app.conf", "appname = skarvel\nhttpport = 8080\n");
  auto got = conf::ReadIniFile(file);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(),
            (IniValues{{"appname", "skarvel"}, {"httpport", "8080"}}));

  EXPECT_FALSE(conf::ReadIniFile(dir + "/missing.conf").ok());
  EXPECT_FALSE(conf::ReadIniFile(dir).ok()) << "a folder is no file";
}

}  // namespace
