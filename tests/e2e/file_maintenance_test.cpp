// Archive maintenance seen from outside: the real executable registers the
// file scan, scans at once, watches the report folder and scans again after a
// removal there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/e2e_harness.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(FileMaintenanceE2e, StartUpScanRemovesWhatNoReportClaims) {
  e2e::Harness h;
  const std::string reports = h.tulm_ws() + "/reports";
  h.WriteFile("tulm_ws/reports/notes.txt", "belongs to no report");
  h.WriteFile("tulm_ws/reports/kept/inner.txt", "a folder with content");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  ASSERT_TRUE(h.WaitForOutput("File scan task finished. duration="))
      << h.Stdout();

  const std::string out = h.Stdout();
  // Registered during start-up, before the server runs.
  const auto registered =
      out.find("File scan task registered. task=tk2 spec=0 0 */2 * * *");
  ASSERT_NE(registered, std::string::npos) << out;
  EXPECT_LT(registered, out.find("server run --------")) << out;
  EXPECT_LT(out.find("create table `issue`"), registered) << out;
  EXPECT_NE(out.find("File scan task started."), std::string::npos);
  EXPECT_NE(out.find("Successfully deleted files that do not have a "
                     "database：notes.txt"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(reports + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(reports + "/kept/inner.txt"));
}

TEST(FileMaintenanceE2e, RemovalInTheReportFolderStartsAScan) {
  e2e::Harness h;
  const std::string reports = h.tulm_ws() + "/reports";
  // Nothing for the start-up scan to remove, so no removal but the test's
  // own can reach the watch.
  std::filesystem::create_directories(reports);
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  ASSERT_TRUE(h.WaitForOutput("Watcher successful")) << h.Stdout();
  ASSERT_EQ(e2e::CountOf(h.Stdout(), "Start executing file scanning task."),
            0u);

  h.WriteFile("tulm_ws/reports/dropped.7z", "x");
  ASSERT_EQ(::unlink((reports + "/dropped.7z").c_str()), 0);
  ASSERT_TRUE(h.WaitForOutput("Start executing file scanning task."))
      << h.Stdout();
  // The scan it starts runs to its end.
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        return e2e::CountOf(h.Stdout(), "File scan task finished. duration=") ==
               2;
      },
      30s))
      << h.Stdout();
  EXPECT_EQ(e2e::CountOf(h.Stdout(), "Start executing file scanning task."), 1u)
      << h.Stdout();
  EXPECT_TRUE(h.Running());
}

}  // namespace
