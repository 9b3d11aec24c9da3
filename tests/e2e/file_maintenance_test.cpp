// Archive maintenance seen from outside: the real executable registers the
// file scan, scans at once, watches the report folder and scans again after a
// removal there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/e2e_harness.h"

namespace {

using namespace std::chrono_literals;

TEST(FileMaintenanceE2e, StartUpScanAndFolderWatch) {
  e2e::Harness h;
  const std::string reports = h.tulm_ws() + "/reports";
  h.WriteFile("tulm_ws/reports/notes.txt", "belongs to no report");
  h.WriteFile("tulm_ws/reports/kept/inner.txt", "a folder with content");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  ASSERT_TRUE(h.WaitForOutput("Watcher successful")) << h.Stdout();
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

  // The scan's own removal may have been seen by the watch already; count
  // from here.
  std::this_thread::sleep_for(3s);
  const std::size_t before =
      e2e::CountOf(h.Stdout(), "Start executing file scanning task.");
  h.WriteFile("tulm_ws/reports/dropped.7z", "x");
  ASSERT_EQ(::unlink((reports + "/dropped.7z").c_str()), 0);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (e2e::CountOf(h.Stdout(), "Start executing file scanning task.") ==
             before &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(e2e::CountOf(h.Stdout(), "Start executing file scanning task."),
            before + 1)
      << h.Stdout();
  EXPECT_TRUE(h.Running());
}

}  // namespace
