// The database start step seen from outside: the real executable in a private
// deployment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/scratch.h"

namespace {

using testing_support::FolderTree;

// A control workspace without a usable "db" folder stops start-up at the
// lock step, before the database and every later step: the database
// set-up's text on stderr, one line naming the folder and the reason, and
// nothing written in the control workspace. A missing folder that went on
// would run the service unlocked once the folder appeared.
TEST(DbStartupTest, UnusableDbFolderStopsStartUpAtTheLock) {
  struct Case {
    const char* name;
    bool file;  // a file named "db" instead of the folder
    const char* reason;
  };
  for (const Case& c :
       {Case{"db missing", false, "open: No such file or directory"},
        Case{"db a file", true, "open: Not a directory"}}) {
    SCOPED_TRACE(c.name);
    e2e::Harness h;
    const std::string db = h.tulm_ws() + "/db";
    std::filesystem::remove_all(db);
    if (c.file) testing_support::WriteFile(db, "");
    const std::vector<std::string> tree = FolderTree(h.tulm_ws());
    h.Launch();
    auto status = h.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(h.Stderr(), "Failed to connect to database！\n");
    EXPECT_THAT(
        testing_support::LogMessages(h.LogText()),
        testing::Contains("[E] lock db folder " + db + " err: " + c.reason));
    EXPECT_EQ(FolderTree(h.tulm_ws()), tree);
    // The configuration step ran, then nothing after the lock step.
    EXPECT_THAT(h.Stdout(), testing::HasSubstr("server config init over"));
    for (const char* later :
         {"event_report", "Database scan task", "File scan task",
          "Watcher successful", "server run"}) {
      EXPECT_EQ(h.Stdout().find(later), std::string::npos) << later;
    }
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
