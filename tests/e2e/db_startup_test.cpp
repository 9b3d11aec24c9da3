// The database start step seen from outside: the real executable in a private
// deployment.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e_harness.h"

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

TEST(DbStartupTest, FreshDbFolderGetsTheDatabase) {
  e2e::Harness h;
  h.Launch();
  ASSERT_TRUE(h.WaitForOutput("create table `issue`"))
      << h.Stdout() << h.Stderr();
  EXPECT_TRUE(std::filesystem::exists(h.db_path()));
  EXPECT_EQ(h.Stderr().find("！"), std::string::npos) << h.Stderr();
}

}  // namespace
