// Registration of the file scan "tk2": one scan at once, the schedule on the
// scheduler, and what a second registration replaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/timefmt.h"
#include "support/archive_fixture.h"
#include "support/eventually.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "task/file_task.h"
#include "task/task_test_hooks.h"

namespace {

using namespace std::chrono_literals;
using conf::LogLevel;
using platform::AwaitTimedWait;
using platform::TimePoint;
using testing::ElementsAre;
using testing_support::Eventually;

// Times on one fixed day in the fixture's zone, so they line up with the scheduler's local
// schedule.
TimePoint Local(int h, int mi, int s) {
  return TimePoint(platform::FromCivilLocalSeconds({2024, 3, 5, h, mi, s, 0}));
}

std::string LocalText(TimePoint t) {
  return platform::FormatSeconds(platform::ToCivilLocal(t));
}

// Shared with the scan hook. at records the fake clock's local time at each scan, running counts
// the scans inside the hook, and hold keeps a scan inside it.
struct Scans {
  std::mutex mu;
  std::vector<std::string> at;  // local wall times
  std::atomic<int> running{0};
  std::atomic<bool> hold{false};
  std::vector<std::string> times() {
    std::lock_guard lock(mu);
    return at;
  }
};

class FileTaskRestart : public testing::Test {
 protected:
  // Releases any held scan and waits until no scan is inside the hook, so no scan runs on after
  // the fixture's scopes end.
  void TearDown() override {
    scans_->hold = false;
    ASSERT_TRUE(Eventually([&] { return scans_->running == 0; }));
  }

  testing_support::ScopedTz tz_{"CST-8"};
  platform::ScopedFakeClock clock_{Local(1, 59, 0)};
  task::ScopedScheduler scheduler_;
  testing_support::LogCapture log_;
  std::shared_ptr<Scans> scans_ = std::make_shared<Scans>();
  // Each scan started through the task runs this body. The body holds its own pointer to the
  // record.
  task::ScopedFileScan hook_{[scans = scans_] {
    ++scans->running;
    {
      std::lock_guard lock(scans->mu);
      scans->at.push_back(LocalText(platform::GetClock().Now()));
    }
    while (scans->hold) std::this_thread::sleep_for(1ms);
    --scans->running;
  }};
};

// Registration logs one line, scans at once at the fake 01:59:00, and schedules tk2 for the next
// even hour, 02:00.
TEST_F(FileTaskRestart, RegistersAndScansAtOnce) {
  task::FileTaskService().RestartTask();
  EXPECT_THAT(
      log_.Messages(LogLevel::kInfo),
      ElementsAre("File scan task registered. task=tk2 spec=0 0 */2 * * *"));
  ASSERT_TRUE(Eventually([&] { return scans_->times().size() == 1; }));
  auto tk2 = task::tk2.load();
  ASSERT_NE(tk2, nullptr);
  EXPECT_EQ(tk2->name, "tk2");
  EXPECT_EQ(tk2->spec, "0 0 */2 * * *");
  EXPECT_EQ(scheduler_.scheduler().NextRun("tk2"), Local(2, 0, 0));

  // The clock moves only once the scheduler waits for 02:00, so the run becomes due while it waits
  // and does not race its start.
  ASSERT_TRUE(AwaitTimedWait(Local(2, 0, 0)));
  clock_.clock().Set(Local(2, 0, 0));
  ASSERT_TRUE(Eventually([&] { return scans_->times().size() == 2; }));
  EXPECT_THAT(scans_->times(),
              ElementsAre("2024-03-05 01:59:00", "2024-03-05 02:00:00"));
}

TEST_F(FileTaskRestart, SecondRegistrationReplacesTheTask) {
  task::FileTaskService().RestartTask();
  auto first = task::tk2.load();
  ASSERT_TRUE(Eventually([&] { return scans_->times().size() == 1; }));
  // Registering again at 01:59:30 scans again at once and installs a new tk2, whose next run is
  // still 02:00.
  clock_.clock().Set(Local(1, 59, 30));
  task::FileTaskService().RestartTask();
  ASSERT_TRUE(Eventually([&] { return scans_->times().size() == 2; }));
  EXPECT_NE(task::tk2.load(), first);
  EXPECT_EQ(scheduler_.scheduler().NextRun("tk2"), Local(2, 0, 0));
  ASSERT_TRUE(AwaitTimedWait(Local(2, 0, 0)));
  clock_.clock().Set(Local(2, 0, 0));
  ASSERT_TRUE(Eventually([&] { return scans_->times().size() == 3; }));
  // One task: one scan at 02:00, not two. Once the scheduler waits for 04:00
  // it has started what was due; a run holds its task until it ends, so once
  // the replaced task is held here alone and the new one by task::tk2, the
  // scheduler and here, no scan is left to come.
  ASSERT_TRUE(AwaitTimedWait(Local(4, 0, 0)));
  auto second = task::tk2.load();
  // The use counts settle only after the run threads drop their holds, which is why this waits
  // with Eventually.
  ASSERT_TRUE(Eventually([&] {
    return first.use_count() == 1 && second.use_count() == 3;
  })) << first.use_count()
      << " " << second.use_count();
  EXPECT_THAT(scans_->times(),
              ElementsAre("2024-03-05 01:59:00", "2024-03-05 01:59:30",
                          "2024-03-05 02:00:00"));
}

// With the first scan held inside the hook, a new registration does not wait for it: a second scan
// runs alongside the first.
TEST_F(FileTaskRestart, RegistrationDuringAScanStartsAnotherAtOnce) {
  scans_->hold = true;
  task::FileTaskService().RestartTask();
  ASSERT_TRUE(Eventually([&] { return scans_->running == 1; }));
  task::FileTaskService().RestartTask();
  ASSERT_TRUE(Eventually([&] { return scans_->running == 2; }));
}

}  // namespace
