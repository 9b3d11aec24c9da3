// The watch on the report folder with real inotify events and the debounce
// timer on the fake clock: which events count, when the scan starts, and how
// the watch survives the folder's removal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/config_test_hooks.h"
#include "platform/cache_drop_test_hooks.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/gate.h"
#include "platform/gate_test_hooks.h"
#include "platform/timer_test_hooks.h"
#include "support/archive_fixture.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/watchdog.h"
#include "task/file_task.h"
#include "task/task_test_hooks.h"

namespace {

using namespace std::chrono_literals;
using conf::LogLevel;
using platform::AwaitTimedWait;
using testing::ElementsAre;
using testing_support::Eventually;
using testing_support::LogCapture;
using testing_support::MakeDirs;
using testing_support::ScratchDir;
using testing_support::WriteFile;
using SteadyTime = std::chrono::steady_clock::time_point;

// The (fake) steady times at which scans started.
struct Scans {
  std::mutex mu;
  std::vector<SteadyTime> at;
  std::size_t size() {
    std::lock_guard lock(mu);
    return at.size();
  }
  std::vector<SteadyTime> times() {
    std::lock_guard lock(mu);
    return at;
  }
};

// The names of the removals the watch acted on, in its order.
struct Removals {
  std::mutex mu;
  std::vector<std::string> names;
  void Add(const std::string& name) {
    std::lock_guard lock(mu);
    names.push_back(name);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return names;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return names.size();
  }
  std::size_t CountOf(const std::string& name) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count(names.begin(), names.end(), name));
  }
};

class FolderWatch : public testing::Test {
 protected:
  void SetUp() override {
    reports = tmp / "tulm_ws/reports";
    MakeDirs(reports);
  }

  void TearDown() override {
    watch_.reset();
    {
      std::lock_guard lock(task::debounceMutex);
      if (task::debounceTimer) task::debounceTimer->Stop();
      task::debounceTimer.reset();
    }
    // A timer that fired just before the stop still runs its scan, on its
    // own thread: it must end while this test's scan hook is in place, or
    // the real scan runs on into the process's exit.
    EXPECT_TRUE(Eventually([] { return platform::LiveTimersForTest() == 0; }))
        << "a debounce timer's scan outlived the test";
  }

  // Starts the watch; with `wait`, returns once it is in place.
  void StartWatch(bool wait = true) {
    watch_.emplace();
    if (wait) {
      ASSERT_TRUE(Eventually([&] {
        return log.Count(LogLevel::kInfo, "Watcher successful") == 1;
      }));
    }
  }

  SteadyTime Now() { return clock_.clock().SteadyNow(); }

  // Removes `name` and returns once the watch has acted on it (and so on
  // every event before it) and the new debounce timer waits.
  void Remove(const std::string& name) {
    const std::size_t before = removals_->CountOf(name);
    ASSERT_EQ(::unlink((reports + "/" + name).c_str()), 0) << name;
    ASSERT_TRUE(Eventually([&] {
      return removals_->CountOf(name) == before + 1;
    })) << name;
    ASSERT_TRUE(AwaitTimedWait(Now() + 2s));
  }

  platform::ScopedFakeClock clock_{std::chrono::system_clock::now()};
  ScratchDir tmp;
  conf::ScopedWorkspaceFolders folders_{tmp / "tulm_ws", tmp / ".vandry_ws"};
  std::string reports;
  LogCapture log;
  std::shared_ptr<Scans> scans_ = std::make_shared<Scans>();
  task::ScopedFileScan scan_hook_{[scans = scans_] {
    std::lock_guard lock(scans->mu);
    scans->at.push_back(platform::GetClock().SteadyNow());
  }};
  std::shared_ptr<Removals> removals_ = std::make_shared<Removals>();
  task::ScopedRemovalObserver observer_{
      [removals = removals_](const std::string& name) { removals->Add(name); }};
  std::optional<task::ScopedFolderWatch> watch_;
};

TEST_F(FolderWatch, TenRemovalsHalfASecondApartStartOneScan) {
  for (int i = 0; i < 10; ++i)
    WriteFile(reports + "/f" + std::to_string(i), "x");
  StartWatch();
  for (int i = 0; i < 10; ++i) {
    Remove("f" + std::to_string(i));
    if (i < 9) clock_.clock().Advance(500ms);
  }
  const SteadyTime last = Now();
  clock_.clock().Advance(1999ms);
  // The timer has seen the clock 1 ms short of its deadline and waits on;
  // the nine that later removals stopped have ended without firing.
  ASSERT_TRUE(AwaitTimedWait(last + 2s));
  ASSERT_TRUE(Eventually([] { return platform::LiveTimersForTest() == 1; }));
  EXPECT_EQ(scans_->size(), 0u);
  clock_.clock().Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 1; }));
  // Every timer has ended (the scan runs on a thread of its own): nothing is
  // left that a later move of the clock could fire.
  ASSERT_TRUE(Eventually([] { return platform::LiveTimersForTest() == 0; }));
  EXPECT_THAT(scans_->times(), ElementsAre(last + 2s));
  EXPECT_EQ(log.Count(LogLevel::kInfo, "Start executing file scanning task."),
            1u);
  clock_.clock().Advance(1h);
  EXPECT_EQ(platform::LiveTimersForTest(), 0);
  EXPECT_EQ(scans_->size(), 1u);
}

// With the process-wide gate on, the watch thread, the debounce timer's thread
// and the test's own thread take turns at it; the helpers that wait for the
// watch and the timer give it up meanwhile.
TEST_F(FolderWatch, WithTheGateOnARemovalStartsOneScanAfterTheDelay) {
  testing_support::Watchdog dog("the folder watch with the gate on", 60s);
  platform::ScopedGateForTest gate;
  WriteFile(reports + "/a.7z", "x");
  StartWatch();
  const SteadyTime removed = Now();
  Remove("a.7z");
  clock_.clock().Advance(2s);
  EXPECT_TRUE(Eventually([&] { return scans_->size() == 1; }));
  EXPECT_THAT(scans_->times(), ElementsAre(removed + 2s));
  // Ended while the gate is on, as every gated thread of a test is.
  watch_.reset();
}

TEST_F(FolderWatch, TwoRemovalsThreeSecondsApartStartTwoScans) {
  WriteFile(reports + "/a.7z", "x");
  WriteFile(reports + "/b.7z", "x");
  StartWatch();
  const SteadyTime first = Now();
  Remove("a.7z");
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 1; }));
  clock_.clock().Advance(1s);
  const SteadyTime second = Now();
  Remove("b.7z");
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 2; }));
  EXPECT_THAT(scans_->times(), ElementsAre(first + 2s, second + 2s));
}

TEST_F(FolderWatch, OnlyRemovalsCount) {
  WriteFile(reports + "/renamed.7z", "x");
  WriteFile(reports + "/moved_out.7z", "x");
  WriteFile(reports + "/marker", "x");
  StartWatch();
  WriteFile(reports + "/created.7z", "new");
  WriteFile(reports + "/created.7z", "written again");
  ::chmod((reports + "/created.7z").c_str(), 0600);
  ASSERT_EQ(::rename((reports + "/renamed.7z").c_str(),
                     (reports + "/renamed2.7z").c_str()),
            0);
  ASSERT_EQ(::rename((reports + "/moved_out.7z").c_str(),
                     (tmp / "moved_out.7z").c_str()),
            0);
  MakeDirs(reports + "/subdir");
  WriteFile(reports + "/subdir/inner", "x");
  ::unlink((reports + "/subdir/inner").c_str());  // below the folder
  // The watch handles events in their order: once it has acted on the
  // marker's removal, it has handled every event before it. Its debounce
  // timer alone waits for a second later than any event before it could have
  // armed one.
  clock_.clock().Advance(1s);
  Remove("marker");
  EXPECT_THAT(removals_->all(), ElementsAre("marker"));
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 1; }));
}

TEST_F(FolderWatch, RemovedFolderIsWatchedAgainOnceItReturns) {
  WriteFile(reports + "/a.7z", "x");
  WriteFile(reports + "/b.7z", "x");
  StartWatch();
  std::filesystem::remove_all(reports);
  ASSERT_TRUE(Eventually([&] {
    return log.Count(LogLevel::kInfo,
                     "The folder does not exist. Stop listening") == 1;
  }));
  const SteadyTime gone = Now();
  // The debounce timer and the watch's look for the folder both wait now.
  ASSERT_TRUE(AwaitTimedWait(gone + 2s));
  ASSERT_TRUE(AwaitTimedWait(gone + 5s));
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 1; }));
  EXPECT_THAT(scans_->times(), ElementsAre(gone + 2s));

  MakeDirs(reports);  // the next compression makes it again
  clock_.clock().Advance(3s);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count(LogLevel::kInfo, "Watcher successful") == 2; }));
  EXPECT_EQ(
      log.Count(LogLevel::kInfo, "The folder does not exist. Stop listening"),
      1u);
  // The new folder is really watched.
  WriteFile(reports + "/c.7z", "x");
  const std::size_t before = removals_->size();
  Remove("c.7z");
  EXPECT_EQ(removals_->size(), before + 1);
}

TEST_F(FolderWatch, RemovingTheEmptyFolderItselfCounts) {
  StartWatch();
  ASSERT_EQ(::rmdir(reports.c_str()), 0);
  ASSERT_TRUE(Eventually([&] {
    return log.Count(LogLevel::kInfo,
                     "The folder does not exist. Stop listening") == 1;
  }));
  EXPECT_THAT(removals_->all(), ElementsAre(""));
  ASSERT_TRUE(AwaitTimedWait(Now() + 2s));
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 1; }));
}

TEST_F(FolderWatch, ScanThatRemovesAnOrphanIsFollowedByAnother) {
  ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
  platform::ScopedCacheDrop no_drop([] { return platform::Error(); });
  WriteFile(reports + "/orphan.7z", "belongs to no report");
  StartWatch();
  const SteadyTime start = Now();
  task::FileTaskService().FileTask();  // the real scan, on this thread
  EXPECT_FALSE(testing_support::PathExists(reports + "/orphan.7z"));
  ASSERT_TRUE(Eventually([&] { return removals_->size() == 1; }));
  EXPECT_THAT(removals_->all(), ElementsAre("orphan.7z"));
  ASSERT_TRUE(AwaitTimedWait(start + 2s));
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return scans_->size() == 1; }));
}

TEST_F(FolderWatch, MissingFolderIsLookedForEveryFiveSeconds) {
  ::rmdir(reports.c_str());
  const SteadyTime start = Now();
  StartWatch(/*wait=*/false);
  ASSERT_TRUE(AwaitTimedWait(start + 5s));
  clock_.clock().Advance(5s);
  ASSERT_TRUE(AwaitTimedWait(start + 10s));
  EXPECT_EQ(log.Count(LogLevel::kInfo, "Watcher successful"), 0u);
  MakeDirs(reports);
  clock_.clock().Advance(4999ms);
  ASSERT_TRUE(AwaitTimedWait(start + 10s));
  EXPECT_EQ(log.Count(LogLevel::kInfo, "Watcher successful"), 0u);
  clock_.clock().Advance(1ms);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count(LogLevel::kInfo, "Watcher successful") == 1; }));
  EXPECT_TRUE(log.Messages(LogLevel::kError).empty());
}

TEST_F(FolderWatch, WatchThatCannotBeAddedIsTriedAgain) {
  ::rmdir(reports.c_str());
  WriteFile(reports, "a file where the folder should be");
  const SteadyTime start = Now();
  StartWatch(/*wait=*/false);
  ASSERT_TRUE(Eventually([&] {
    return log.Count(LogLevel::kError,
                     "Add folder watch failed:  Not a directory") == 1;
  }));
  ASSERT_TRUE(AwaitTimedWait(start + 5s));
  ::unlink(reports.c_str());
  MakeDirs(reports);
  clock_.clock().Advance(5s);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count(LogLevel::kInfo, "Watcher successful") == 1; }));
}

TEST_F(FolderWatch, LinkLoopAsFolderIsTriedAgainAndLoggedOnce) {
  ::rmdir(reports.c_str());
  ASSERT_EQ(::symlink("reports", reports.c_str()), 0);
  const std::string failed =
      "Add folder watch failed:  Too many levels of symbolic links";
  const SteadyTime start = Now();
  StartWatch(/*wait=*/false);
  for (int pause = 1; pause <= 3; ++pause) {
    ASSERT_TRUE(AwaitTimedWait(start + pause * 5s));
    clock_.clock().Advance(5s);
  }
  ASSERT_TRUE(AwaitTimedWait(start + 20s));
  EXPECT_EQ(log.Count(LogLevel::kError, failed), 1u);
  ::unlink(reports.c_str());
  MakeDirs(reports);
  clock_.clock().Advance(5s);
  ASSERT_TRUE(Eventually(
      [&] { return log.Count(LogLevel::kInfo, "Watcher successful") == 1; }));
  ASSERT_EQ(::rmdir(reports.c_str()), 0);
  ASSERT_TRUE(Eventually([&] {
    return log.Count(LogLevel::kInfo,
                     "The folder does not exist. Stop listening") == 1;
  }));
  ASSERT_EQ(::symlink("reports", reports.c_str()), 0);
  ASSERT_TRUE(AwaitTimedWait(Now() + 5s));
  clock_.clock().Advance(5s);
  // The failure is logged again once a watch had been in place meanwhile.
  ASSERT_TRUE(
      Eventually([&] { return log.Count(LogLevel::kError, failed) == 2; }));
}

TEST_F(FolderWatch, TimerThatFiredKeepsItsScan) {
  // A scan started by the timer goes on while removals arm a new timer.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<int>>(0);
  task::ScopedFileScan slow([release, running, scans = scans_] {
    ++*running;
    {
      std::lock_guard lock(scans->mu);
      scans->at.push_back(platform::GetClock().SteadyNow());
    }
    while (!*release) std::this_thread::sleep_for(1ms);
    --*running;
  });
  task::handleDebouncedEvent();
  ASSERT_TRUE(AwaitTimedWait(Now() + 2s));
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return *running == 1; }));
  task::handleDebouncedEvent();
  ASSERT_TRUE(AwaitTimedWait(Now() + 2s));
  clock_.clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return *running == 2; }));
  *release = true;
  ASSERT_TRUE(Eventually([&] { return *running == 0; }));
  EXPECT_EQ(scans_->size(), 2u);
}

}  // namespace
