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

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::LogCapture;
using testing_support::ScratchDir;

// The working folder is `path` for the scope.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& path)
      : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedWorkingFolder() { fs::current_path(previous_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path previous_;
};

struct WorkspaceCase {
  const char* name;
  std::optional<std::string> file_text;  // nullopt: no file
  std::string want;
  // What follows "workspace file <file>" in the warning; "" for none.
  std::string warning;
};

TEST(WorkspaceFileTest, ValueOrDefaultAndWhyNot) {
  ScratchDir dir;
  const std::string def = "/root/tulm_ws";
  testing_support::ScopedEnv unset("SKARVEL_CONF_TEST_WS", std::nullopt);
  const std::vector<WorkspaceCase> cases = {
      {"missing file", std::nullopt, def, ""},
      {"plain", "TULM_WS=/data/tulm\n", "/data/tulm", ""},
      {"blanks and quotes", "TULM_WS = \"/data/tulm\"\n", "/data/tulm", ""},
      {"lower-case key", "tulm_ws=/data/tulm\n", "/data/tulm", ""},
      {"among other keys and comments", "# robot\nOTHER=1\nTULM_WS=/w\n", "/w",
       ""},
      {"byte order mark before the key", "\xEF\xBB\xBFTULM_WS=/w\n", "/w", ""},
      {"cr line ends", "# robot\rTULM_WS=/w\rOTHER=1\r", "/w", ""},
      {"crlf line ends", "# robot\r\nTULM_WS=/w\r\n", "/w", ""},
      {"key absent", "OTHER=/x\n", def,
       " gives no TULM_WS; using /root/tulm_ws"},
      {"empty file", "", def, " gives no TULM_WS; using /root/tulm_ws"},
      {"empty value", "TULM_WS=\n", def,
       " gives no TULM_WS; using /root/tulm_ws"},
      {"empty quoted value", "TULM_WS=\"\"\n", def,
       " gives no TULM_WS; using /root/tulm_ws"},
      {"variable unset", "TULM_WS=${SKARVEL_CONF_TEST_WS}\n", def,
       " gives no TULM_WS: variable SKARVEL_CONF_TEST_WS is unset or empty; "
       "using /root/tulm_ws"},
      {"variable with a control character", "TULM_WS=${W\x1b[2K}\n", def,
       " gives no TULM_WS: variable W\\x1B[2K is unset or empty; using "
       "/root/tulm_ws"},
      {"key only inside a section", "[s]\nTULM_WS=/w\n", def,
       " gives no TULM_WS; using /root/tulm_ws"},
      {"shell export is another key", "export TULM_WS=/data\n", def,
       " gives no TULM_WS; using /root/tulm_ws"},
      {"bad line", "TULM_WS=/data/tulm\n\ntracker_token s3cret\n", def,
       " ignored: line 3 cannot be parsed; using /root/tulm_ws"},
      {"nul byte", "# s3cret\nTULM_WS=/data\0/s3cret\n"s, def,
       " ignored: line 2 cannot be parsed; using /root/tulm_ws"},
  };
  int n = 0;
  for (const WorkspaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path() + "/tulm" + std::to_string(n++);
    if (c.file_text.has_value())
      dir.Write(fs::path(file).filename().string(), *c.file_text);
    std::vector<std::string> warnings;
    EXPECT_EQ(conf::detail::ReadWorkspace(file, "TULM_WS", def, &warnings),
              c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, std::vector<std::string>());
    } else {
      EXPECT_EQ(warnings,
                std::vector<std::string>{"workspace file " + file + c.warning});
    }
    for (const std::string& w : warnings)
      EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
  }
}

TEST(WorkspaceFileTest, FileThatCannotBeReadIsNamedWithTheReason) {
  ScratchDir dir;
  const std::string def = "/root/.vandry_ws";
  auto read = [&](const std::string& file) {
    std::vector<std::string> warnings;
    EXPECT_EQ(conf::detail::ReadWorkspace(file, "WORKSPACE", def, &warnings),
              def)
        << file;
    return warnings;
  };
  const std::string folder = dir.Mkdir("folder");
  EXPECT_EQ(read(folder),
            std::vector<std::string>{"workspace file " + folder +
                                     " ignored: Is a directory; using " + def});

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read(fifo), std::vector<std::string>{
                            "workspace file " + fifo +
                            " ignored: not a regular file; using " + def});

  const std::string locked = dir.Write("locked", "WORKSPACE=/w\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  testing_support::ScopedNoReadOverride no_override;
  EXPECT_EQ(read(locked), std::vector<std::string>{
                              "workspace file " + locked +
                              " ignored: Permission denied; using " + def});
}

TEST(WorkspaceFileTest, ControlCharactersOfThePathAreEscaped) {
  ScratchDir dir;
  const std::string file = dir.Write("vandry\x1b[2K\rW", "OTHER=1\n");
  std::vector<std::string> warnings;
  conf::detail::ReadWorkspace(file, "WORKSPACE", "/root/.vandry_ws", &warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "workspace file " + dir.path() +
                          "/vandry\\x1B[2K\\x0DW gives no WORKSPACE; using "
                          "/root/.vandry_ws"});
}

TEST(ConfigStoreTest, KeysIgnoreCase) {
  conf::ScopedConfig empty;
  conf::SetConfigValue("TulmWsPath", "/a");
  EXPECT_EQ(conf::ConfigValue("tulmwspath"), "/a");
  EXPECT_EQ(conf::ConfigValue("TULMWSPATH"), "/a");
  EXPECT_EQ(conf::ConfigValue("absent"), "");
  EXPECT_EQ(conf::TulmWsPath(), "/a") << "the typed accessor reads the key";
}

TEST(ConfigStoreTest, ScopedFoldersPutTheStoreBack) {
  conf::ScopedConfig empty;
  conf::SetConfigValue("appname", "skarvel");
  {
    conf::ScopedWorkspaceFolders folders("/t", "/v");
    EXPECT_EQ(conf::TulmWsPath(), "/t");
    EXPECT_EQ(conf::VandryWsPath(), "/v");
    EXPECT_EQ(conf::ReportFolder(), "/t/reports");
    EXPECT_EQ(conf::AppName(), "skarvel");
  }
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
    conf::SetProgramPath(c.argv0);
    EXPECT_EQ(conf::ExecutableDir(), c.want) << c.argv0;
  }
}

// LoadHttpSettings with a scratch working folder and an executable folder
// ("exe") beside it.
class HttpSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf::SetProgramPath((dir_ / "exe/skarvel").c_str());
  }

  std::string WorkConf() const { return dir_ / "work/conf/app.conf"; }
  std::string ExeConf() const { return dir_ / "exe/conf/app.conf"; }

  ScratchDir dir_;
  const std::string work_ = dir_.Mkdir("work");
  ScopedWorkingFolder cwd_{work_};
};

// The warnings' texts, spelled once.
std::string PortWarning(const std::string& value, const std::string& file) {
  return "httpport " + value + " in " + file +
         " is not a port from 1 to 65535; using 8080";
}
std::string NotAPortWarning(const std::string& file) {
  return "httpport in " + file + " is not a port; using 8080";
}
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
  testing_support::ScopedEnv port_env("SKARVEL_CONF_TEST_PORT", "8123");
  testing_support::ScopedEnv far_env("SKARVEL_CONF_TEST_FAR", "80800");
  testing_support::ScopedEnv token_env("SKARVEL_CONF_TEST_TOKEN", "s3cret");
  testing_support::ScopedEnv unset_env("SKARVEL_CONF_TEST_UNSET", std::nullopt);
  testing_support::ScopedEnv empty_env("SKARVEL_CONF_TEST_EMPTY", "");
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
    dir_.Write("work/conf/app.conf", "httpaddr = 127.0.0.1\n" + c.line + "\n");
    const conf::HttpSettings got = conf::LoadHttpSettings();
    EXPECT_EQ(got.addr, "127.0.0.1");
    EXPECT_EQ(got.port, c.want_port);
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
  dir_.Write("work/conf/app.conf",
             "\xEF\xBB\xBFhttpaddr = 127.0.0.1\rhttpport = 80800\r"
             "tracker_token = s3cret\r");
  const conf::HttpSettings got = conf::LoadHttpSettings();
  EXPECT_EQ(got.addr, "127.0.0.1");
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{PortWarning("80800", WorkConf())});
}

TEST_F(HttpSettingsTest, ControlCharactersOfTheValueAreNeverShown) {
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
  EXPECT_EQ(got.addr, "") << "the whole file is unread";
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.warnings,
            std::vector<std::string>{BadLineWarning(WorkConf(), 4)});
}

TEST_F(HttpSettingsTest, FileThatCannotBeReadIsWarnedAboutAMissingOneIsNot) {
  // None in either folder.
  EXPECT_EQ(conf::LoadHttpSettings().warnings, std::vector<std::string>());

  // The working folder has none: the executable folder's is read.
  dir_.Write("exe/conf/app.conf", "httpport = 0\n");
  EXPECT_EQ(conf::LoadHttpSettings().warnings,
            std::vector<std::string>{PortWarning("0", ExeConf())});

  dir_.Mkdir("work/conf/app.conf");
  EXPECT_EQ(conf::LoadHttpSettings().warnings,
            std::vector<std::string>{"config file " + WorkConf() +
                                     " ignored: Is a directory"});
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
    exe_ = dir_.path() + "/server/skarvel";
    conf::SetProgramPath(exe_.c_str());
    tulm_file_ = dir_.path() + "/etc/tulm";
    vandry_file_ = dir_.path() + "/etc/vandry";
    files_.emplace(tulm_file_, vandry_file_);
  }

  ScratchDir dir_;
  std::string exe_;
  std::string tulm_file_;
  std::string vandry_file_;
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
  EXPECT_EQ(conf::AppName(), "");
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning),
            (std::vector<std::string>{own, other}));

  const std::vector<std::string> lines = log.lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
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
  EXPECT_EQ(log.Messages(conf::LogLevel::kWarning),
            (std::vector<std::string>{app, tulm, listen}));

  const std::vector<std::string> lines = log.lines();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("[I] server config init over"), at("[W] " + tulm));
  const std::string file_text =
      testing_support::ReadFile(vandry + "/log/skarvel/skarvel.log");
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
  dir_.Write("server/conf/app.conf",
             "appname = ${SKARVEL_CONF_TEST_APP}\n"
             "tracker_base_url = \"${SKARVEL_CONF_TEST_URL||http://x/}\"\n"
             "Tracker_Token = ${ SKARVEL_CONF_TEST_TOKEN }\n");
  conf::InitConfig();
  EXPECT_EQ(conf::TrackerToken(), "glpat-s3cret");
  EXPECT_EQ(conf::TrackerBaseUrl(), "http://user:pw@tracker:8001/");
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
  EXPECT_EQ(conf::ConfigValue("appname"), "");
  EXPECT_EQ(conf::ConfigValue("TulmWsPath"), "/root/tulm_ws");

  fs::remove(dir_.path() + "/server/conf/app.conf");
  dir_.Write("etc/tulm", "TULM_WS=\n");
  conf::InitConfig();
  EXPECT_EQ(conf::ConfigValue("appname"), "");
  EXPECT_EQ(conf::ConfigValue("TulmWsPath"), "/root/tulm_ws");
  EXPECT_EQ(conf::ConfigValue("VandryWsPath"), dir_.path() + "/vandry");
}

}  // namespace
