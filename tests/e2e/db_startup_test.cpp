// The database start step seen from outside: the real executable in a private
// deployment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e_harness.h"
#include "support/report_rows.h"

namespace {

TEST(DbStartupTest, MissingDbFolderStopsStartUp) {
  e2e::Harness h;
  std::filesystem::remove_all(h.tulm_ws() + "/db");
  h.Launch();
  auto status = h.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(h.Stderr(), "Failed to connect to database！\n");
  EXPECT_EQ(h.LogText().find("database"), std::string::npos) << h.LogText();
  EXPECT_FALSE(std::filesystem::exists(h.tulm_ws() + "/db"));
  // It stopped before any maintenance thread or the server started.
  for (const char* later : {"Database scan task", "File scan task",
                            "Watcher successful", "server run"}) {
    EXPECT_EQ(h.Stdout().find(later), std::string::npos) << later;
  }
}

// A lock file that cannot be opened stops start-up as a database that cannot
// be opened does, with one line that names the file and the reason.
TEST(DbStartupTest, UnusableLockFileStopsStartUpBeforeTheDatabase) {
  e2e::Harness h;
  const std::string lock = h.tulm_ws() + "/db/skarvel.lock";
  std::filesystem::create_directory(lock);
  h.Launch();
  auto status = h.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(h.Stderr(), "Failed to connect to database！\n");
  EXPECT_THAT(testing_support::LogMessages(h.LogText()),
              testing::Contains("[E] lock file " + lock +
                                " err: open: Is a directory"));
  EXPECT_FALSE(std::filesystem::exists(h.db_path()));
  EXPECT_EQ(h.Stdout().find("server run"), std::string::npos);
}

TEST(DbStartupTest, FreshDbFolderGetsTheDatabase) {
  e2e::Harness h;
  h.Launch();
  ASSERT_TRUE(h.WaitForOutput("create table `issue`"))
      << h.Stdout() << h.Stderr();
  EXPECT_TRUE(std::filesystem::exists(h.db_path()));
  EXPECT_EQ(h.Stderr().find("！"), std::string::npos) << h.Stderr();
}

}  // namespace
