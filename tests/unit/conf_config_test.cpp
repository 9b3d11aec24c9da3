#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

struct WorkspaceCase {
  const char* name;
  const char* file_text;  // nullptr: no file
  std::string want;
};

TEST(WorkspaceFileTest, ValueOrDefault) {
  ScratchDir dir;
  const std::string def = "/root/tulm_ws";
  const std::vector<WorkspaceCase> cases = {
      {"missing file", nullptr, def},
      {"plain", "TULM_WS=/data/tulm\n", "/data/tulm"},
      {"blanks and quotes", "TULM_WS = \"/data/tulm\"\n", "/data/tulm"},
      {"lower-case key", "tulm_ws=/data/tulm\n", "/data/tulm"},
      {"among other keys and comments", "# robot\nOTHER=1\nTULM_WS=/w\n", "/w"},
      {"key absent", "OTHER=/x\n", def},
      {"empty value", "TULM_WS=\n", def},
      {"empty quoted value", "TULM_WS=\"\"\n", def},
      {"bad line", "TULM_WS=/data/tulm\nnot a pair\n", def},
      {"key only inside a section", "[s]\nTULM_WS=/w\n", def},
  };
  int n = 0;
  for (const WorkspaceCase& c : cases) {
    std::string file = dir.path() + "/tulm" + std::to_string(n++);
    if (c.file_text != nullptr)
      dir.Write(fs::path(file).filename().string(), c.file_text);
    EXPECT_EQ(conf::detail::ReadWorkspace(file, "TULM_WS", def), c.want)
        << c.name;
  }
  EXPECT_EQ(conf::detail::ReadWorkspace(dir.path(), "TULM_WS", def), def)
      << "a folder";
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
  std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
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
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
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
