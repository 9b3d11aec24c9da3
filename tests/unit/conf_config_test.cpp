/*
 * Tests the conf module: reading the workspace files, the case-blind key store, finding the
 * executable folder, loading the HTTP listen settings, InitConfig and the nested-workspace check.
 * Most tests build files in a ScratchDir and move the working folder with ScopedWorkingFolder,
 * because relative paths resolve against it. The config store and the environment are shared
 * process state, so ScopedConfig and ScopedEnv put them back after each test. Many tests also
 * check that no warning or log line ever contains the planted secret "s3cret".
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "support/scoped_env.h"
#include "support/scratch.h"
#include "support/workspace_cases.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ScratchDir;
using testing_support::WithWorkingFolder;
using testing_support::WorkspaceFileCase;

// The working folder is `path` for the scope.
class ScopedWorkingFolder {
 public:
  // previous_ is taken before the folder changes, so the destructor can return to it. If
  // fs::current_path(path) throws, the object is never built and the folder is left unchanged.
  explicit ScopedWorkingFolder(const std::string& path)
      : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedWorkingFolder() { fs::current_path(previous_); }
  // Copying is deleted because two copies would each restore the old folder, and the second
  // restore could undo a later change.
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path previous_;
};

// The cases that run.sh's control_workspace is held to as well.
TEST(WorkspaceFileTest, SharedTableOfCases) {
  ScratchDir dir;
  // A separate "cwd" folder gives relative workspace values a known folder to resolve against.
  // WithWorkingFolder(c.service, cwd) builds the expected value from that folder.
  ScopedWorkingFolder cwd_scope(dir.Mkdir("cwd"));
  // The path is read back after the change, so cwd has the same form the code under test gets from
  // the process.
  const std::string cwd = fs::current_path().string();
  const std::string def = "/root/tulm_ws";
  // n gives each case its own folder (case0, case1, ...), so a file written for one case cannot be
  // read by the next.
  int n = 0;
  for (const WorkspaceFileCase& c : testing_support::ReadWorkspaceFileCases()) {
    SCOPED_TRACE(c.name);
    const std::string file = testing_support::MakeWorkspaceFile(
        c, dir.Mkdir("case" + std::to_string(n++)));
    // The variable is set only for cases that name one. The optional is destroyed at the end of
    // each pass, which undoes the setting before the next case.
    std::optional<testing_support::ScopedEnv> env;
    if (c.env_name.has_value()) env.emplace(*c.env_name, c.env_value);
    std::vector<std::string> warnings;
    // ReadWorkspace returns the folder and appends any warning to the vector it is given. The
    // value expected from the table is made absolute against cwd.
    EXPECT_EQ(conf::detail::ReadWorkspace(file, "TULM_WS", def, &warnings),
              WithWorkingFolder(c.service, cwd));
    std::vector<std::string> want;
    // The table's warning text is only the part after the file path; the prefix and the path are
    // added here.
    if (c.warning.has_value())
      want.push_back("workspace file " + file + *c.warning);
    EXPECT_EQ(warnings, want);
    // Case files may hold a token line next to the workspace key, and that token must never reach
    // a warning.
    for (const std::string& w : warnings)
      EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
    // Where run.sh makes a db folder, it is the service's, taken without a
    // warning.
    if (c.script.has_value()) {
      // When run.sh would create a db folder, it must be the same folder ReadWorkspace returns,
      // and the case must raise no warning.
      EXPECT_EQ(*c.script, c.service);
      EXPECT_FALSE(c.warning.has_value());
    }
  }
}

// A folder, a FIFO and the other files that cannot be read are in the shared
// table; root reads past permission bits, so run.sh cannot show this one.
TEST(WorkspaceFileTest, FileWithoutReadPermissionIsNamedWithTheReason) {
  ScratchDir dir;
  const std::string def = "/root/.vandry_ws";
  const std::string locked = dir.Write("locked", "WORKSPACE=/w\n");
  // Mode 0 clears every permission bit. The expected "Permission denied" then depends on the read
  // actually failing for the user running the test.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  testing_support::ScopedNoReadOverride no_override;
  std::vector<std::string> warnings;
  // An unreadable file gives no folder: the default is returned and the warning names the errno
  // text.
  EXPECT_EQ(conf::detail::ReadWorkspace(locked, "WORKSPACE", def, &warnings),
            def);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "workspace file " + locked +
                          " ignored: Permission denied; using " + def});
}

TEST(WorkspaceFileTest, ControlCharactersOfThePathAreEscaped) {
  ScratchDir dir;
  // The file name carries an escape byte and a carriage return, which would rewrite the terminal
  // line if printed raw.
  const std::string file = dir.Write("vandry\x1b[2K\rW", "OTHER=1\n");
  std::vector<std::string> warnings;
  conf::detail::ReadWorkspace(file, "WORKSPACE", "/root/.vandry_ws", &warnings);
  // Control bytes in the path appear as \x with two uppercase hex digits (ESC becomes \x1B, CR
  // becomes \x0D). A file without the key gives the "gives no WORKSPACE" warning and the default.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "workspace file " + dir.path() +
                          "/vandry\\x1B[2K\\x0DW gives no WORKSPACE; using "
                          "/root/.vandry_ws"});
}

TEST(ConfigStoreTest, KeysIgnoreCase) {
  // ScopedConfig puts the shared store back when the test ends, so values set here do not reach
  // other tests.
  conf::ScopedConfig empty;
  conf::SetConfigValue("TulmWsPath", "/a");
  EXPECT_EQ(conf::ConfigValue("tulmwspath"), "/a");
  EXPECT_EQ(conf::ConfigValue("TULMWSPATH"), "/a");
  // An absent key reads as "", just like a key set to an empty value.
  EXPECT_EQ(conf::ConfigValue("absent"), "");
  // The typed accessor reads the same key, so the case-blind lookup applies to it too.
  EXPECT_EQ(conf::TulmWsPath(), "/a") << "the typed accessor reads the key";
}

TEST(ConfigStoreTest, ScopedFoldersPutTheStoreBack) {
  conf::ScopedConfig empty;
  conf::SetConfigValue("appname", "skarvel");
  {
    // The workspace folders are set only for this scope. ReportFolder is derived from the control
    // workspace: "/t" gives "/t/reports".
    conf::ScopedWorkspaceFolders folders("/t", "/v");
    EXPECT_EQ(conf::TulmWsPath(), "/t");
    EXPECT_EQ(conf::VandryWsPath(), "/v");
    EXPECT_EQ(conf::ReportFolder(), "/t/reports");
    EXPECT_EQ(conf::AppName(), "skarvel");
  }
  // When the scope ends, both folders go back to their earlier empty values. Keys the scope did
  // not set, such as appname, keep their values.
  EXPECT_EQ(conf::TulmWsPath(), "");
  EXPECT_EQ(conf::VandryWsPath(), "");
  EXPECT_EQ(conf::AppName(), "skarvel");
}

struct ExecutableDirCase {
  const char* argv0;
  std::string want;
};

TEST(ExecutableDirTest, FolderOfTheStartPath) {
  ScratchDir dir;
  // Relative start paths resolve against the working folder, so it is fixed to the scratch folder.
  ScopedWorkingFolder cwd(dir.path());
  const std::vector<ExecutableDirCase> cases = {
      {"/opt/skarvel/server/skarvel", "/opt/skarvel/server"},
      {"./skarvel", dir.path()},
      {"skarvel", dir.path()},  // started by a bare name: the working folder
      {"server/skarvel", dir.path() + "/server"},
      {"../x/skarvel", fs::path(dir.path()).parent_path().string() + "/x"},
      {"/usr/bin/link-to-skarvel", "/usr/bin"},  // links are not resolved
  };
  for (const ExecutableDirCase& c : cases) {
    // Each case sets the program path again, so the expected folder depends only on argv0 and the
    // working folder.
    conf::SetProgramPath(c.argv0);
    EXPECT_EQ(conf::ExecutableDir(), c.want) << c.argv0;
  }
}

// LoadHttpSettings with a scratch working folder and an executable folder
// ("exe") beside it.
class HttpSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "exe" folder is not created here. Tests write exe/conf/app.conf only when they need it.
    conf::SetProgramPath((dir_ / "exe/skarvel").c_str());
  }

  std::string WorkConf() const { return dir_ / "work/conf/app.conf"; }
  std::string ExeConf() const { return dir_ / "exe/conf/app.conf"; }

  // Members are built in order: dir_ first, then work_ from it, then cwd_ from work_. They are
  // destroyed in reverse, so the working folder is restored before the scratch folder is removed.
  ScratchDir dir_;
  const std::string work_ = dir_.Mkdir("work");
  ScopedWorkingFolder cwd_{work_};
};

// The warnings' texts, spelled once.
std::string PortWarning(const std::string& value, const std::string& file) {
  // This warning echoes the offending value; it is used only for values the reader can show as a
  // number.
  return "httpport " + value + " in " + file +
         " is not a port from 1 to 65535; using 8080";
}
// This warning names no value at all, so text that is not a number, which might be a secret, is
// never shown.
std::string NotAPortWarning(const std::string& file) {
  return "httpport in " + file + " is not a port; using 8080";
}
// Line numbers count from 1 and include blank lines.
std::string BadLineWarning(const std::string& file, int line) {
  return "config file " + file + " ignored: line " + std::to_string(line) +
         " cannot be parsed";
}

struct PortCase {
  std::string line;  // the httpport line of app.conf, "" for none
  int want_port;
  // The value the warning shows: std::nullopt for no warning, "" for the
  // warning that shows none.
  std::optional<std::string> shown;
};

TEST_F(HttpSettingsTest, PortFromOneTo65535ElseWarnedAnd8080) {
  // These variables feed the ${...} cases. FAR holds an out-of-range number, TOKEN holds the
  // secret, UNSET is removed and EMPTY is set to "".
  testing_support::ScopedEnv port_env("SKARVEL_CONF_TEST_PORT", "8123");
  testing_support::ScopedEnv far_env("SKARVEL_CONF_TEST_FAR", "80800");
  testing_support::ScopedEnv token_env("SKARVEL_CONF_TEST_TOKEN", "s3cret");
  testing_support::ScopedEnv unset_env("SKARVEL_CONF_TEST_UNSET", std::nullopt);
  testing_support::ScopedEnv empty_env("SKARVEL_CONF_TEST_EMPTY", "");
  // Only sign-and-digit values are echoed, and only up to ten digits: "9999999999" and
  // "-9999999999" are shown, while "99999999999" gets the warning without a value. An expanded
  // variable is judged by its value.
  const std::vector<PortCase> cases = {
      {"httpport = 1", 1, std::nullopt},
      {"httpport = 65535", 65535, std::nullopt},
      {"httpport = 8080", 8080, std::nullopt},
      {"httpport =   443  ", 443, std::nullopt},  // the reader trims the value
      {"httpport = \"8081\"", 8081, std::nullopt},
      {"httpport = +80", 80, std::nullopt},
      {"httpport = 00080", 80, std::nullopt},
      {"httpport = ${SKARVEL_CONF_TEST_PORT}", 8123, std::nullopt},
      // Absent: the default, without a word.
      {"", 8080, std::nullopt},
      // Given but empty: no port either.
      {"httpport =", 8080, ""},
      {"httpport = ${SKARVEL_CONF_TEST_UNSET}", 8080, ""},
      {"httpport = ${SKARVEL_CONF_TEST_EMPTY}", 8080, ""},
      // Numbers out of range are shown; port 0 would be one the kernel picks,
      // which no line names.
      {"httpport = 0", 8080, "0"},
      {"httpport = 65536", 8080, "65536"},
      {"httpport = 80800", 8080, "80800"},
      {"httpport = -1", 8080, "-1"},
      {"httpport = +0", 8080, "+0"},
      {"httpport = 9999999999", 8080, "9999999999"},
      {"httpport = -9999999999", 8080, "-9999999999"},
      {"httpport = ${SKARVEL_CONF_TEST_FAR}", 8080, "80800"},
      // Anything else may be a line joined by hand or a variable's value, a
      // secret with it.
      {"httpport = 99999999999", 8080, ""},
      {"httpport = 99999999999999999999", 8080, ""},
      {"httpport = 80800 tracker_token = s3cret", 8080, ""},
      {"httpport = ${SKARVEL_CONF_TEST_TOKEN}", 8080, ""},
      {"httpport = x${SKARVEL_CONF_TEST_PORT}", 8080, ""},
      {"httpport = ${SKARVEL_CONF_TEST_PORT", 8080, ""},
      {"httpport = +-1", 8080, ""},
      {"httpport = ++1", 8080, ""},
      {"httpport = -", 8080, ""},
      {"httpport = abc", 8080, ""},
      {"httpport = 80 80", 8080, ""},
      {"httpport = 80x", 8080, ""},
      {"httpport = 0x50", 8080, ""},
      {"httpport = 8.0", 8080, ""},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The file is rewritten for every case. The httpaddr line in front checks that the rest of the
    // file is still read whatever the port line holds.
    dir_.Write("work/conf/app.conf", "httpaddr = 127.0.0.1\n" + c.line + "\n");
    const conf::HttpSettings got = conf::LoadHttpSettings();
    EXPECT_EQ(got.addr, "127.0.0.1");
    EXPECT_EQ(got.port, c.want_port);
    // No expected value means no warning; an empty expected value means the warning without a
    // value; anything else must appear in the port warning.
    if (!c.shown.has_value()) {
      EXPECT_EQ(got.warnings, std::vector<std::string>());
    } else if (c.shown->empty()) {
      EXPECT_EQ(got.warnings,
                std::vector<std::string>{NotAPortWarning(WorkConf())});
    } else {
      EXPECT_EQ(got.warnings,
                std::vector<std::string>{PortWarning(*c.shown, WorkConf())});
    }
    for (const std::string& w : got.warnings)
      EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
  }
}

// CR line ends, and a byte order mark before the first key: read as one line,
// the port's value would run on over the token.
TEST_F(HttpSettingsTest, EditorLineEndsKeepTheTokenOutOfTheWarning) {
  // The file starts with a byte order mark and separates lines with CR only. The mark must not
  // spoil the first key, and each CR must end a line.
  dir_.Write("work/conf/app.conf",
             "\xEF\xBB\xBFhttpaddr = 127.0.0.1\rhttpport = 80800\r"
             "tracker_token = s3cret\r");
  const conf::HttpSettings got = conf::LoadHttpSettings();
  EXPECT_EQ(got.addr, "127.0.0.1");
  // The port 80800 is shown on its own. This proves the CR ended the line before the token.
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{PortWarning("80800", WorkConf())});
}

TEST_F(HttpSettingsTest, ControlCharactersOfTheValueAreNeverShown) {
  // The value holds an escape sequence and a tab. It is not a number, so it falls under the
  // warning without a value and none of it is printed.
  dir_.Write("work/conf/app.conf", "httpport = 80\x1b[2K\tINFO 8080\n");
  const conf::HttpSettings got = conf::LoadHttpSettings();
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{NotAPortWarning(WorkConf())});
}

TEST_F(HttpSettingsTest, BadLineIgnoresTheFileAndIsNamedByItsNumber) {
  dir_.Write("work/conf/app.conf",
             "httpaddr = 127.0.0.1\nhttpport = 9000\n\n"
             "tracker_token s3cret-token\n");
  const conf::HttpSettings got = conf::LoadHttpSettings();
  // One line that cannot be parsed drops the whole file, including the valid httpaddr and httpport
  // lines before it.
  EXPECT_EQ(got.addr, "") << "the whole file is unread";
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{BadLineWarning(WorkConf(), 4)});
}

// The steps share files, and each one sets up the folder state the next one checks.
TEST_F(HttpSettingsTest, FileThatCannotBeReadIsWarnedAboutAMissingOneIsNot) {
  // None in either folder.
  EXPECT_EQ(conf::LoadHttpSettings().warnings, std::vector<std::string>());

  // The working folder has none: the executable folder's is read.
  dir_.Write("exe/conf/app.conf", "httpport = 0\n");
  // The executable folder's file is read only because the working folder has none.
  EXPECT_EQ(conf::LoadHttpSettings().warnings,
            std::vector<std::string>{PortWarning("0", ExeConf())});

  // A directory where the working file should be still counts as present: it is reported, and the
  // executable folder's file is not read.
  dir_.Mkdir("work/conf/app.conf");
  EXPECT_EQ(conf::LoadHttpSettings().warnings,
            std::vector<std::string>{"config file " + WorkConf() +
                                     " ignored: Is a directory"});
  // The directory is removed so that Write can put a file at that path.
  fs::remove(WorkConf());

  dir_.Write("work/conf/app.conf", "httpport = 9000\n");
  ASSERT_EQ(::chmod(WorkConf().c_str(), 0), 0);
  testing_support::ScopedNoReadOverride no_override;
  const conf::HttpSettings got = conf::LoadHttpSettings();
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{"config file " + WorkConf() +
                                     " ignored: Permission denied"});
}

// InitConfig against a temp executable folder and temp workspace files.
class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path under dir_/server puts the executable folder's conf at server/conf/app.conf.
    exe_ = dir_.path() + "/server/skarvel";
    conf::SetProgramPath(exe_.c_str());
    tulm_file_ = dir_.path() + "/etc/tulm";
    vandry_file_ = dir_.path() + "/etc/vandry";
    // The warning texts later in this fixture name tulm_file_, which shows InitConfig reads these
    // two paths as its workspace files.
    files_.emplace(tulm_file_, vandry_file_);
  }

  ScratchDir dir_;
  std::string exe_;
  std::string tulm_file_;
  std::string vandry_file_;
  // files_ is optional because its paths are known only in SetUp, after dir_ exists.
  std::optional<conf::ScopedWorkspaceFiles> files_;
  // InitConfig replaces the whole store; the next test gets it back.
  conf::ScopedConfig config_;
};

TEST_F(InitConfigTest, AppConfLoadedAndWorkspacesPutAfterIt) {
  dir_.Write(
      "server/conf/app.conf",
      "appname = skarvel\nTulmWsPath = /from/app/conf\nhttpport = 8080\n");
  dir_.Write("etc/tulm", "TULM_WS = \"" + dir_.path() + "/tulm\"\n");
  dir_.Write("etc/vandry", "WORKSPACE=" + dir_.path() + "/vandry\n");
  // A key set before InitConfig checks that loading replaces the store rather than merging into
  // it.
  conf::SetConfigValue("stale", "from before");
  conf::InitConfig();
  EXPECT_EQ(conf::ConfigValue("appname"), "skarvel");
  EXPECT_EQ(conf::ConfigValue("httpport"), "8080");
  EXPECT_EQ(conf::ConfigValue("TulmWsPath"), dir_.path() + "/tulm");
  EXPECT_EQ(conf::ConfigValue("VandryWsPath"), dir_.path() + "/vandry");
  EXPECT_EQ(conf::ConfigValue("stale"), "")
      << "loading app.conf replaces the store";
}

TEST_F(InitConfigTest, WarningsFollowTheStartLinesEachOnce) {
  dir_.Write("etc/vandry", "WORKSPACE=" + dir_.path() + "/vandry\n");
  dir_.Write("server/conf/app.conf",
             "appname = skarvel\ntracker_token: s3cret-token\n");
  const std::string own =
      BadLineWarning(dir_.path() + "/server/conf/app.conf", 2);
  const std::string other = PortWarning("0", "/w/conf/app.conf");
  LogCapture log;
  // The listen settings came from the same file (its warning again) and from
  // another one.
  conf::InitConfig({own, other, other});
  // The bad line drops all of app.conf, so appname stays unset.
  EXPECT_EQ(conf::AppName(), "");
  // Warnings that were passed in twice, or that match one InitConfig found itself, are logged once
  // each, in first-seen order.
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning),
            (std::vector<std::string>{own, other}));

  const std::vector<std::string> lines = log.lines();
  // The lambda returns the index of the first exact match, or lines.size() when no line matches.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // Captured lines carry a level tag such as "[I] " or "[W] ".
  EXPECT_LT(at("[I] server config init over"), at("[W] " + own))
      << "logged once the log file is open";
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(InitConfigTest, WorkspaceFileThatGivesNoFolderIsWarnedAboutInTheLog) {
  const std::string vandry = dir_.path() + "/vandry";
  dir_.Write("etc/vandry", "WORKSPACE=" + vandry + "\n");
  dir_.Write("etc/tulm", "TULM_WS=/data/tulm\ntracker_token s3cret-token\n");
  dir_.Write("server/conf/app.conf", "appname = skarvel\n[broken\n");
  const std::string app =
      BadLineWarning(dir_.path() + "/server/conf/app.conf", 2);
  const std::string tulm = "workspace file " + tulm_file_ +
                           " ignored: line 2 cannot be parsed; using "
                           "/root/tulm_ws";
  const std::string listen = PortWarning("0", "/w/conf/app.conf");
  LogCapture log;
  conf::InitConfig({listen, tulm});
  EXPECT_EQ(conf::TulmWsPath(), "/root/tulm_ws");
  // InitConfig's own warnings come first (app.conf, then the tulm file). A passed warning it
  // already logged is skipped, and the others follow.
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning),
            (std::vector<std::string>{app, tulm, listen}));

  const std::vector<std::string> lines = log.lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("[I] server config init over"), at("[W] " + tulm));
  const std::string file_text =
      testing_support::ReadFile(vandry + "/log/skarvel/skarvel.log");
  // In the file, each line has the level, a bracketed source location, two spaces and then the
  // message.
  EXPECT_NE(file_text.find("[W] [config.cpp:"), std::string::npos) << file_text;
  EXPECT_NE(file_text.find("]  " + tulm + "\n"), std::string::npos)
      << file_text;
  EXPECT_EQ(file_text.find("s3cret"), std::string::npos) << file_text;
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(InitConfigTest, SameFileForListenSettingsAndConfigIsWarnedAboutOnce) {
  dir_.Write("etc/vandry", "WORKSPACE=" + dir_.path() + "/vandry\n");
  dir_.Write("server/conf/app.conf", "httpport = 80800\n[broken\n");
  // With the working folder set to server, LoadHttpSettings reads the same app.conf that
  // InitConfig reads from the executable folder.
  ScopedWorkingFolder cwd(dir_.path() + "/server");
  const conf::HttpSettings http = conf::LoadHttpSettings();
  LogCapture log;
  conf::InitConfig(http.warnings);
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning),
            std::vector<std::string>{
                BadLineWarning(dir_.path() + "/server/conf/app.conf", 2)});
}

TEST_F(InitConfigTest, TrackerVariablesLeaveTheEnvironmentTheirValuesStay) {
  using testing_support::ScopedEnv;
  ScopedEnv token("SKARVEL_CONF_TEST_TOKEN", "glpat-s3cret");
  ScopedEnv url("SKARVEL_CONF_TEST_URL", "http://user:pw@tracker:8001/");
  ScopedEnv app("SKARVEL_CONF_TEST_APP", "skarvel");
  dir_.Write("etc/vandry", "WORKSPACE=" + dir_.path() + "/vandry\n");
  // The lines use three forms: a plain ${VAR}, ${VAR||default} with the variable set, and spaces
  // inside the braces under a key in mixed case.
  dir_.Write("server/conf/app.conf",
             "appname = ${SKARVEL_CONF_TEST_APP}\n"
             "tracker_base_url = \"${SKARVEL_CONF_TEST_URL||http://x/}\"\n"
             "Tracker_Token = ${ SKARVEL_CONF_TEST_TOKEN }\n");
  conf::InitConfig();
  EXPECT_EQ(conf::TrackerToken(), "glpat-s3cret");
  EXPECT_EQ(conf::TrackerBaseUrl(), "http://user:pw@tracker:8001/");
  // Variables read by the tracker settings are removed from the environment once their values are
  // stored.
  EXPECT_EQ(::getenv("SKARVEL_CONF_TEST_TOKEN"), nullptr);
  EXPECT_EQ(::getenv("SKARVEL_CONF_TEST_URL"), nullptr);
  // Only the tracker settings' variables go.
  EXPECT_EQ(conf::AppName(), "skarvel");
  EXPECT_STREQ(::getenv("SKARVEL_CONF_TEST_APP"), "skarvel");
}

TEST_F(InitConfigTest, MissingOrBadFilesGiveTheDefaults) {
  // The operations workspace stays in the temp folder: the logger writes under
  // it.
  dir_.Write("server/conf/app.conf", "appname = skarvel\nthis line is bad\n");
  dir_.Write("etc/vandry", "WORKSPACE=" + dir_.path() + "/vandry\n");
  conf::InitConfig();
  // The bad line drops app.conf. There is no etc/tulm file yet, so the control workspace falls
  // back to its default.
  EXPECT_EQ(conf::ConfigValue("appname"), "");
  EXPECT_EQ(conf::ConfigValue("TulmWsPath"), "/root/tulm_ws");

  fs::remove(dir_.path() + "/server/conf/app.conf");
  // An empty TULM_WS gives no folder, so the default is used again, while the valid vandry file is
  // still taken.
  dir_.Write("etc/tulm", "TULM_WS=\n");
  conf::InitConfig();
  EXPECT_EQ(conf::ConfigValue("appname"), "");
  EXPECT_EQ(conf::ConfigValue("TulmWsPath"), "/root/tulm_ws");
  EXPECT_EQ(conf::ConfigValue("VandryWsPath"), dir_.path() + "/vandry");
}

// The workspace lines are read in a working folder that is not the one of
// later uses; relative values name folders in it.
TEST_F(InitConfigTest, RelativeWorkspacesAreMadeAbsoluteBeforeAnyUse) {
  // Each relative value is joined to the working folder and folded: "ws/../tulm" gives cwd/tulm,
  // and "./ops/" gives cwd/ops without the trailing slash.
  dir_.Write("etc/tulm", "TULM_WS=ws/../tulm\n");
  dir_.Write("etc/vandry", "WORKSPACE=./ops/\n");
  // The path is made canonical so that it matches the absolute form the code stores, even if the
  // temp folder's path runs through a link.
  const std::string cwd = fs::canonical(dir_.Mkdir("run")).string();
  LogCapture log;
  {
    ScopedWorkingFolder in_run(cwd);
    conf::InitConfig();
  }
  // The checks run after the working folder is restored, so they pass only if the stored paths
  // were already absolute.
  EXPECT_EQ(conf::TulmWsPath(), cwd + "/tulm");
  EXPECT_EQ(conf::VandryWsPath(), cwd + "/ops");
  EXPECT_EQ(conf::ReportFolder(), cwd + "/tulm/reports");
  EXPECT_TRUE(log.Has(conf::LogLevel::kInfo,
                      "current working space : " + cwd + "/ops"));
  // The log file appears under the resolved operations workspace, so the relative value was
  // resolved before the logger opened its file.
  EXPECT_NE(testing_support::ReadFile(cwd + "/ops/log/skarvel/skarvel.log")
                .find("current working space : " + cwd + "/ops\n"),
            std::string::npos);
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning), std::vector<std::string>());
}

std::string NestedWarning(const std::string& tulm, const std::string& vandry) {
  return "control workspace " + tulm + " and operations workspace " + vandry +
         " lie inside each other; archives place their files under other names";
}

TEST_F(InitConfigTest, NestedWorkspacesAreWarnedAboutAfterTheStartLines) {
  const std::string cwd = fs::canonical(dir_.Mkdir("run")).string();
  // "." resolves to cwd, and the operations workspace cwd/ops lies inside it.
  dir_.Write("etc/tulm", "TULM_WS=.\n");
  dir_.Write("etc/vandry", "WORKSPACE=" + cwd + "/ops\n");
  LogCapture log;
  {
    ScopedWorkingFolder in_run(cwd);
    conf::InitConfig();
  }
  const std::string warning = NestedWarning(cwd, cwd + "/ops");
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning),
            std::vector<std::string>{warning});
  const std::vector<std::string> lines = log.lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("[I] server config init over"), at("[W] " + warning));
}

struct NestedCase {
  std::string tulm;
  std::string vandry;
  bool warned;
};

TEST(NestedWorkspacesTest, OneInsideTheOtherOrTheRootIsWarnedAbout) {
  // The check folds "." and "..", repeated slashes and trailing slashes before comparing whole
  // path parts. Equal folders and the root folder count as nested.
  const std::vector<NestedCase> cases = {
      {"/root/tulm_ws", "/root/.vandry_ws", false},
      // A common prefix is not a folder inside another.
      {"/root/ws", "/root/ws2", false},
      {"/root/ws2", "/root/ws", false},
      {"/root/ws", "/root/ws.d/ops", false},
      {"/root/ws", "/Root/ws/ops", false},  // letter case counts
      {"/root/tulm_ws", "/root/tulm_ws/ops", true},
      {"/root/.vandry_ws/tulm", "/root/.vandry_ws", true},
      {"/root/ws", "/root/ws", true},
      {"/root/ws/", "/root//ws/./", true},
      {"/data/../root/ws", "/root/ws/ops", true},
      {"/", "/root/.vandry_ws", true},
      {"/root/tulm_ws", "/", true},
  };
  for (const NestedCase& c : cases) {
    SCOPED_TRACE(c.tulm + " " + c.vandry);
    const std::optional<std::string> got =
        conf::detail::NestedWorkspacesWarning(c.tulm, c.vandry);
    if (c.warned) {
      EXPECT_EQ(got, NestedWarning(c.tulm, c.vandry));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
  // Control bytes in either path are escaped in the warning too: ESC becomes \x1B and newline
  // becomes \x0A.
  EXPECT_EQ(
      conf::detail::NestedWorkspacesWarning("/ws\x1b[2K", "/ws\x1b[2K/o\n"),
      NestedWarning("/ws\\x1B[2K", "/ws\\x1B[2K/o\\x0A"));
}

}  // namespace
