/*
 * Checks the INI reader against tables of inputs. ParseIni lower-cases keys, prefixes them with
 * "section::" inside a section, strips blanks and one outer quote at either end, and replaces a
 * value that is wholly one ${NAME} or ${NAME||fallback} reference from the environment. Each table
 * test sets its variables through ScopedEnv before parsing, because the parsed result already
 * holds the expanded values. IniValue and IniVariable then query that result. Failure tests check
 * that one bad line rejects the whole text and that only its 1-based number is reported;
 * ReadIniFile adds file errors on top of ParseIni.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "conf/ini.h"
#include "platform/error.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace {

using namespace std::string_literals;
using conf::IniValues;
using conf::ParseIni;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;

// What Windows editors write at the start of a UTF-8 file.
std::string Bom() { return "\xEF\xBB\xBF"; }

// One table row. want is the complete expected map, so an extra or a missing key fails the row as
// surely as a wrong value.
struct ParseCase {
  const char* name;
  std::string text;
  IniValues want;
};

// The three variables cover set, set but empty, and unset. The rows show that a fallback after
// "||" is used both when the variable is unset and when it is empty, and that an unset variable
// with no fallback gives "".
TEST(IniTest, ParsesTheLinesItKnows) {
  ScopedEnv set("SKARVEL_INI_TEST_SET", "/from/env");
  ScopedEnv empty("SKARVEL_INI_TEST_EMPTY", "");
  ScopedEnv unset("SKARVEL_INI_TEST_UNSET", std::nullopt);
  // Quotes come off each end on their own. In "a=\"x\nb=y\"" the key a gets x and b gets y, so a
  // quote never joins two lines. Only a byte order mark at offset 0 is dropped; one anywhere else
  // becomes part of the key.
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
      {"lf line ends", "a = 1\nb = 2\n", {{"a", "1"}, {"b", "2"}}},
      {"crlf line ends", "a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
      // An old editor's: read as one line, the first value would run on.
      {"cr line ends",
       "httpport = 80800\rtracker_token = x\r",
       {{"httpport", "80800"}, {"tracker_token", "x"}}},
      {"mixed line ends",
       "a=1\r\nb=2\rc=3\nd=4\r\r\n\ne=5",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
      {"byte order mark at the start",
       Bom() + "httpaddr = 127.0.0.1\rappname = skarvel\r",
       {{"httpaddr", "127.0.0.1"}, {"appname", "skarvel"}}},
      {"byte order mark before a comment",
       Bom() + "# robot\na=1",
       {{"a", "1"}}},
      {"byte order mark elsewhere stays",
       "a=1\n" + Bom() + "b=2",
       {{"a", "1"}, {Bom() + "b", "2"}}},
      {"only the first byte order mark goes",
       Bom() + Bom() + "a=1",
       {{Bom() + "a", "1"}}},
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
  // ASSERT stops at the first row that fails to parse, since got.value() means nothing after a
  // failure. EXPECT_EQ keeps going so every mismatched row is reported.
  for (const ParseCase& c : cases) {
    auto got = ParseIni(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got.value().values, c.want) << c.name;
  }
}

// want_value is what IniValue returns. want_variable is the name IniVariable reports for a value
// taken from the environment.
struct VariableCase {
  const char* name;
  std::string text;
  std::string key;
  std::string want_value;
  std::string want_variable;  // "" for none
};

// Whatever sits between a leading "${" and a trailing "}" is the name. So
// "${SKARVEL_INI_TEST_SET}/${HOME}" names "SKARVEL_INI_TEST_SET}/${HOME"; that variable is unset,
// which gives "".
TEST(IniTest, TellsWhichVariableAValueNamed) {
  ScopedEnv set("SKARVEL_INI_TEST_SET", "/from/env");
  ScopedEnv empty("SKARVEL_INI_TEST_EMPTY", "");
  ScopedEnv unset("SKARVEL_INI_TEST_UNSET", std::nullopt);
  // getenv("SKARVEL_INI_TEST_EQ=B") would find this one's "s3cret".
  ScopedEnv eq("SKARVEL_INI_TEST_EQ", "B=s3cret");
  // A name containing "=" is never looked up. Its row expects the fallback and no variable,
  // whatever the environment holds.
  const std::vector<VariableCase> cases = {
      {"set", "a=${SKARVEL_INI_TEST_SET}", "a", "/from/env",
       "SKARVEL_INI_TEST_SET"},
      {"empty", "a=${SKARVEL_INI_TEST_EMPTY}", "a", "",
       "SKARVEL_INI_TEST_EMPTY"},
      {"unset, blanks and quotes around the name",
       "A = \"${ SKARVEL_INI_TEST_UNSET ||/fallback}\"", "a", "/fallback",
       "SKARVEL_INI_TEST_UNSET"},
      {"inside a section", "[s]\na=${SKARVEL_INI_TEST_SET}", "s::a",
       "/from/env", "SKARVEL_INI_TEST_SET"},
      {"one reference as a whole", "a=${SKARVEL_INI_TEST_SET}/${HOME}", "a", "",
       "SKARVEL_INI_TEST_SET}/${HOME"},
      {"a later plain line wins", "a=${SKARVEL_INI_TEST_SET}\na=plain", "a",
       "plain", ""},
      {"a later reference wins",
       "a=${SKARVEL_INI_TEST_SET}\nA=${SKARVEL_INI_TEST_UNSET||x}", "a", "x",
       "SKARVEL_INI_TEST_UNSET"},
      {"text before the reference", "a=x${SKARVEL_INI_TEST_SET}", "a",
       "x${SKARVEL_INI_TEST_SET}", ""},
      {"text after the reference", "a=${HOME}/x", "a", "${HOME}/x", ""},
      {"no name", "a=${||/fallback}", "a", "/fallback", ""},
      {"an equals sign in the name", "a=${SKARVEL_INI_TEST_EQ=B||none}", "a",
       "none", ""},
      {"plain value", "a=/data", "a", "/data", ""},
      {"absent key", "a=${SKARVEL_INI_TEST_SET}", "b", "", ""},
  };
  for (const VariableCase& c : cases) {
    // SCOPED_TRACE tags every failure in this iteration with the row name, so the checks below
    // need no << c.name.
    SCOPED_TRACE(c.name);
    auto got = ParseIni(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(conf::IniValue(got.value().values, c.key), c.want_value);
    // IniVariable takes the whole parse result rather than the values map, so the variable name is
    // kept next to the map. A later plain line for the same key clears it, and a later reference
    // replaces it.
    EXPECT_EQ(conf::IniVariable(got.value(), c.key), c.want_variable);
  }
}

// line is the 1-based number of the first bad line, counted over every physical line.
struct BadCase {
  const char* name;
  std::string text;
  int line;
};

// CR, LF and CRLF each end exactly one line, and blank and comment lines count. So "a=1\r\rbroken"
// puts the bad line at 3, while "a=1\r\n\r\nbroken" puts it at 3 through two CRLFs. A NUL byte
// anywhere, even in a comment, makes its line bad.
TEST(IniTest, OneBadLineMakesTheFileUnreadable) {
  const std::vector<BadCase> cases = {
      {"no equals sign", "a=1\njust words\nb=2", 2},
      {"empty key", "a=1\n = 2", 2},
      {"unclosed section", "[server\na=1", 1},
      {"export prefix is not a key", "export TULM_WS\n", 1},
      {"blank and comment lines count", "a=1\n\n# c\nbroken\n", 4},
      {"the first of two", "x\ny\n", 1},
      {"cr ends the line before", "a=1\rbroken\r", 2},
      {"crlf is one line end", "a=1\r\n\r\nbroken", 3},
      {"two crs are two line ends", "a=1\r\rbroken", 3},
      {"a byte order mark after the start", "a=1\n" + Bom() + "\n", 2},
      // Cut at the NUL, the value would name another folder.
      {"nul in a value", "a=1\nTULM_WS=/data\0/x\n"s, 2},
      {"nul in a comment", "# \0\na=1"s, 1},
      {"nul alone on a cr line", "a=1\r\0\r"s, 2},
  };
  for (const BadCase& c : cases) {
    // Starts at -1 so that a parser which never writes bad_line fails the comparison.
    int bad_line = -1;
    auto got = ParseIni(c.text, &bad_line);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(bad_line, c.line) << c.name;
    // The line itself may be a secret's (a token without its "=").
    EXPECT_EQ(got.error().text(), "bad line " + std::to_string(c.line))
        << c.name;
  }
  int bad_line = -1;
  // After a success bad_line is set back to 0, so one variable can be reused across calls.
  ASSERT_TRUE(ParseIni("a=1\n", &bad_line).ok());
  EXPECT_EQ(bad_line, 0) << "reset on success";
}

// The lookup key is lower-cased too. A missing key gives "", the same as an empty value, so
// IniValue alone cannot tell absent from empty.
TEST(IniTest, LooksUpKeysWithoutRegardToCase) {
  auto got = ParseIni("TULM_WS=/a\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(conf::IniValue(got.value().values, "tulm_ws"), "/a");
  EXPECT_EQ(conf::IniValue(got.value().values, "Tulm_Ws"), "/a");
  EXPECT_EQ(conf::IniValue(got.value().values, "missing"), "");
}

// For file errors the text is only the system reason, without the path, and bad_line is 0. That
// keeps file errors apart from parse errors, which always report a line of 1 or more.
TEST(IniTest, ReadsFilesAndReportsMissingOnes) {
  ScratchDir scratch;
  const std::string& dir = scratch.path();
  std::string file =
      scratch.Write("app.conf", "appname = skarvel\nhttpport = 8080\n");
  auto got = conf::ReadIniFile(file);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().values,
            (IniValues{{"appname", "skarvel"}, {"httpport", "8080"}}));

  int bad_line = -1;
  auto missing = conf::ReadIniFile(dir + "/missing.conf", &bad_line);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), platform::ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory")
      << "the reason alone, for a caller that names the file";
  EXPECT_EQ(bad_line, 0);

  bad_line = -1;
  // Opening a directory must fail with its own reason instead of being read as empty text.
  auto folder = conf::ReadIniFile(dir, &bad_line);
  ASSERT_FALSE(folder.ok()) << "a folder is no file";
  EXPECT_EQ(folder.error().text(), "Is a directory");
  EXPECT_EQ(bad_line, 0);

  // Read to its end, NUL bytes and all.
  file = scratch.Write("nul.conf", "a=1\r\nb=/x\0/y\n"s);
  auto nul = conf::ReadIniFile(file, &bad_line);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "bad line 2");
  EXPECT_EQ(bad_line, 2);
}

}  // namespace
