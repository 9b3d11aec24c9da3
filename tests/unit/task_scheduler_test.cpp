// The six-field schedule and the scheduler on the fake clock: due times in
// local time, tasks added, replaced and removed while the scheduler runs, runs
// that do not wait for each other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/log_test_hooks.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/timefmt.h"
#include "support/eventually.h"
#include "support/scoped_tz.h"
#include "task/cron.h"
#include "task/scheduler.h"
#include "task/task_test_hooks.h"

namespace {

using namespace std::chrono_literals;
using platform::AwaitTimedWait;
using platform::TimePoint;
using task::CronSchedule;
using task::ScheduledTask;
using testing_support::Eventually;
using testing_support::ScopedTz;

// The zone of the robot's site in these tests: eight hours ahead of UTC, no
// summer time.
constexpr const char* kZone = "CST-8";

TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  return TimePoint(platform::FromCivilLocalSeconds({y, mo, d, h, mi, s, 0}));
}

std::string LocalText(std::optional<TimePoint> t) {
  if (!t) return "never";
  return platform::FormatSeconds(platform::ToCivilLocal(*t));
}

CronSchedule MustParse(const std::string& spec) {
  auto s = CronSchedule::Parse(spec);
  EXPECT_TRUE(s.ok()) << spec << ": " << s.error().text();
  return s.ok() ? *s : CronSchedule();
}

// The due times of `spec` after `from`, as local texts, until `until`.
std::vector<std::string> DueTimes(const std::string& spec, TimePoint from,
                                  TimePoint until) {
  CronSchedule s = MustParse(spec);
  std::vector<std::string> out;
  for (auto t = s.Next(from); t && *t <= until; t = s.Next(*t)) {
    out.push_back(LocalText(t));
  }
  return out;
}

TEST(CronScheduleTest, TheTwoMaintenanceSchedulesAcrossADay) {
  ScopedTz tz(kZone);
  const TimePoint from = Local(2024, 3, 5, 0, 0, 0) - 1s;
  const TimePoint until = Local(2024, 3, 6, 0, 30, 0);
  std::vector<std::string> files;
  std::vector<std::string> database;
  for (int h = 0; h < 24; h += 2) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-03-05 %02d:00:00", h);
    files.push_back(buf);
    std::snprintf(buf, sizeof buf, "2024-03-05 %02d:30:00", h);
    database.push_back(buf);
  }
  files.push_back("2024-03-06 00:00:00");
  database.push_back("2024-03-06 00:30:00");
  EXPECT_EQ(DueTimes("0 0 */2 * * *", from, until), files);
  EXPECT_EQ(DueTimes("0 30 */2 * * *", from, until), database);
}

TEST(CronScheduleTest, NextDueTime) {
  ScopedTz tz(kZone);
  struct Case {
    const char* spec;
    TimePoint from;
    const char* next;
  };
  const Case cases[] = {
      // Strictly after the moment given, to the whole second.
      {"0 0 */2 * * *", Local(2024, 3, 5, 2, 0, 0), "2024-03-05 04:00:00"},
      {"0 0 */2 * * *", Local(2024, 3, 5, 1, 59, 59) + 999ms,
       "2024-03-05 02:00:00"},
      {"0 0 */2 * * *", Local(2024, 3, 5, 23, 0, 0), "2024-03-06 00:00:00"},
      {"0 30 */2 * * *", Local(2024, 3, 5, 2, 30, 0), "2024-03-05 04:30:00"},
      {"0 30 */2 * * *", Local(2024, 3, 5, 3, 0, 0), "2024-03-05 04:30:00"},
      {"*/15 * * * * *", Local(2024, 3, 5, 10, 0, 7), "2024-03-05 10:00:15"},
      {"5/20 * * * * *", Local(2024, 3, 5, 10, 0, 6), "2024-03-05 10:00:25"},
      {"0 0 8-10,14 * * *", Local(2024, 3, 5, 10, 30, 0),
       "2024-03-05 14:00:00"},
      {"0 0 0 1 * *", Local(2024, 1, 31, 12, 0, 0), "2024-02-01 00:00:00"},
      {"0 0 0 29 2 *", Local(2023, 3, 1, 0, 0, 0), "2024-02-29 00:00:00"},
      {"0 0 0 31 * *", Local(2024, 4, 1, 0, 0, 0), "2024-05-31 00:00:00"},
      // 2024-03-05 is a Tuesday.
      {"0 0 0 * * 0", Local(2024, 3, 5, 0, 0, 0), "2024-03-10 00:00:00"},
      {"0 0 0 * * 7", Local(2024, 3, 5, 0, 0, 0), "2024-03-10 00:00:00"},
      {"0 0 0 ? * 1-5", Local(2024, 3, 8, 1, 0, 0), "2024-03-11 00:00:00"},
      // Both day fields restricted: either one will do.
      {"0 0 0 1 * 1", Local(2024, 3, 5, 0, 0, 0), "2024-03-11 00:00:00"},
      {"0 0 0 15 * 1", Local(2024, 3, 12, 0, 0, 0), "2024-03-15 00:00:00"},
      // A day that never comes.
      {"0 0 0 30 2 *", Local(2024, 1, 1, 0, 0, 0), "never"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalText(MustParse(c.spec).Next(c.from)), c.next)
        << c.spec << " after " << LocalText(c.from);
  }
}

TEST(CronScheduleTest, SkippedLocalTimeIsNeverDue) {
  // 2024-03-10 02:00 local does not exist in this zone: clocks go to 03:00.
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(
      LocalText(MustParse("0 30 2 * * *").Next(Local(2024, 3, 9, 3, 0, 0))),
      "2024-03-11 02:30:00");
  EXPECT_EQ(
      LocalText(MustParse("0 0 */2 * * *").Next(Local(2024, 3, 10, 0, 0, 0))),
      "2024-03-10 04:00:00");
}

TEST(CronScheduleTest, BadExpressions) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"0 0 */2 * *", "expected exactly 6 fields, found 5: 0 0 */2 * *"},
      {"0 0 */2 * * * *",
       "expected exactly 6 fields, found 7: 0 0 */2 * * * *"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* * 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * * 8", "end of range (8) above maximum (7): 8"},
      {"*/0 * * * * *", "bad step: */0"},
      {"5-3 * * * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"a * * * * *", "bad second: a"},
      {"-1 * * * * *", "bad second: -1"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * * *", "too many slashes: */2/3"},
      {"1,,2 * * * * *", "bad second: "},
  };
  for (const Case& c : cases) {
    auto s = CronSchedule::Parse(c.spec);
    ASSERT_FALSE(s.ok()) << c.spec;
    EXPECT_EQ(s.error().text(), c.error) << c.spec;
  }
}

// What the runs of scheduled tasks saw: their names and the clock's time.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> seen;

  void Add(const std::string& name) {
    std::lock_guard lock(mu);
    seen.emplace_back(name, LocalText(platform::GetClock().Now()));
    cv.notify_all();
  }
  // Waits (real time, at most 10 s) for `n` runs; returns what was seen.
  std::vector<std::pair<std::string, std::string>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    return seen;
  }
};

std::shared_ptr<const ScheduledTask> Task(const std::string& name,
                                          const std::string& spec,
                                          std::function<void()> run) {
  auto task = ScheduledTask::Make(name, spec, std::move(run));
  EXPECT_TRUE(task.ok());
  return task.ok() ? *task : nullptr;
}

using Seen = std::vector<std::pair<std::string, std::string>>;

class SchedulerTest : public testing::Test {
 protected:
  ScopedTz tz_{kZone};
  platform::ScopedFakeClock clock_{Local(2024, 3, 5, 1, 59, 0)};
  // After the clock: its thread stops before the clock goes.
  task::ScopedScheduler scoped_;
  task::Scheduler& scheduler_ = scoped_.scheduler();
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();

  std::function<void()> Record(const std::string& label) {
    return [runs = runs_, label] { runs->Add(label); };
  }

  // Moves the clock to `t` once the scheduler waits for exactly `t`.
  void RunUntil(TimePoint t) {
    ASSERT_TRUE(AwaitTimedWait(t)) << LocalText(t);
    clock_.clock().Set(t);
  }

  // Returns once the scheduler waits for `next` (it has started every run
  // that was due before) and every run it started has ended: a run holds its
  // task, so each task is held by `holders` alone (this test, and the
  // scheduler while the task is in it). What the runs saw is then complete.
  void AwaitRunsOver(
      TimePoint next,
      std::initializer_list<
          std::pair<const std::shared_ptr<const ScheduledTask>*, long>>
          holders) {
    ASSERT_TRUE(AwaitTimedWait(next)) << LocalText(next);
    for (const auto& [task, count] : holders) {
      ASSERT_TRUE(Eventually([&] { return task->use_count() == count; }))
          << (*task)->name << " held " << task->use_count() << " times";
    }
  }
};

TEST_F(SchedulerTest, RunsAtEachDueTimeInLocalTime) {
  EXPECT_EQ(&task::GlobalScheduler(), &scheduler_);
  scheduler_.AddTask("tk2", Task("tk2", "0 0 */2 * * *", Record("scan")));
  scheduler_.Start();
  scheduler_.Start();  // a second start changes nothing
  EXPECT_EQ(LocalText(scheduler_.NextRun("tk2")), "2024-03-05 02:00:00");
  RunUntil(Local(2024, 3, 5, 2, 0, 0));
  EXPECT_EQ(runs_->WaitFor(1), (Seen{{"scan", "2024-03-05 02:00:00"}}));
  EXPECT_EQ(LocalText(scheduler_.NextRun("tk2")), "2024-03-05 04:00:00");
  RunUntil(Local(2024, 3, 5, 4, 0, 0));
  EXPECT_EQ(runs_->WaitFor(2), (Seen{{"scan", "2024-03-05 02:00:00"},
                                     {"scan", "2024-03-05 04:00:00"}}));
}

TEST_F(SchedulerTest, MissedDueTimesRunOnce) {
  auto task = Task("tk2", "0 0 */2 * * *", Record("scan"));
  scheduler_.AddTask("tk2", task);
  scheduler_.Start();
  ASSERT_TRUE(AwaitTimedWait(Local(2024, 3, 5, 2, 0, 0)));
  // The clock jumps over three due times at once.
  clock_.clock().Set(Local(2024, 3, 5, 7, 0, 0));
  EXPECT_EQ(runs_->WaitFor(1), (Seen{{"scan", "2024-03-05 07:00:00"}}));
  EXPECT_EQ(LocalText(scheduler_.NextRun("tk2")), "2024-03-05 08:00:00");
  AwaitRunsOver(Local(2024, 3, 5, 8, 0, 0), {{&task, 2}});
  EXPECT_EQ(runs_->WaitFor(1).size(), 1u);
}

TEST_F(SchedulerTest, TaskReplacedWhileTheSchedulerRuns) {
  scheduler_.AddTask("tk2", Task("tk2", "0 0 */2 * * *", Record("old")));
  scheduler_.AddTask("tk1", Task("tk1", "0 30 */2 * * *", Record("db")));
  scheduler_.Start();
  RunUntil(Local(2024, 3, 5, 2, 0, 0));
  EXPECT_EQ(runs_->WaitFor(1), (Seen{{"old", "2024-03-05 02:00:00"}}));

  // Replaced at 02:10:00: the next due time counts from now.
  clock_.clock().Set(Local(2024, 3, 5, 2, 10, 0));
  scheduler_.AddTask("tk2", Task("tk2", "0 0 */2 * * *", Record("new")));
  EXPECT_EQ(LocalText(scheduler_.NextRun("tk2")), "2024-03-05 04:00:00");
  RunUntil(Local(2024, 3, 5, 2, 30, 0));
  // A run notes the clock when its thread runs: let it before moving on.
  ASSERT_EQ(runs_->WaitFor(2).size(), 2u);
  RunUntil(Local(2024, 3, 5, 4, 0, 0));
  EXPECT_EQ(runs_->WaitFor(3), (Seen{{"old", "2024-03-05 02:00:00"},
                                     {"db", "2024-03-05 02:30:00"},
                                     {"new", "2024-03-05 04:00:00"}}));
}

TEST_F(SchedulerTest, DeletedTaskRunsNoMore) {
  auto deleted = Task("tk2", "0 0 */2 * * *", Record("scan"));
  scheduler_.AddTask("tk2", deleted);
  scheduler_.Start();
  ASSERT_TRUE(AwaitTimedWait(Local(2024, 3, 5, 2, 0, 0)));
  EXPECT_TRUE(scheduler_.DeleteTask("tk2"));
  EXPECT_FALSE(scheduler_.DeleteTask("tk2"));
  EXPECT_EQ(scheduler_.NextRun("tk2"), std::nullopt);
  auto other = Task("other", "0 0 3 * * *", Record("other"));
  scheduler_.AddTask("other", other);
  RunUntil(Local(2024, 3, 5, 3, 0, 0));
  EXPECT_EQ(runs_->WaitFor(1), (Seen{{"other", "2024-03-05 03:00:00"}}));
  AwaitRunsOver(Local(2024, 3, 6, 3, 0, 0), {{&deleted, 1}, {&other, 2}});
  EXPECT_EQ(runs_->WaitFor(1).size(), 1u);
}

TEST_F(SchedulerTest, ARunDoesNotWaitForTheOneBefore) {
  // The first run blocks until the test lets it go; the second starts at its
  // own due time all the same.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto runs = runs_;
  scheduler_.AddTask("tk2", Task("tk2", "0 0 */2 * * *", [=] {
                       const bool block = first->exchange(false);
                       runs->Add(block ? "blocked" : "second");
                       while (block && !*gate) std::this_thread::sleep_for(1ms);
                     }));
  scheduler_.Start();
  RunUntil(Local(2024, 3, 5, 2, 0, 0));
  ASSERT_EQ(runs_->WaitFor(1).size(), 1u);
  RunUntil(Local(2024, 3, 5, 4, 0, 0));
  EXPECT_EQ(runs_->WaitFor(2), (Seen{{"blocked", "2024-03-05 02:00:00"},
                                     {"second", "2024-03-05 04:00:00"}}));
  *gate = true;
}

std::atomic<int> maintenance_runs{0};
void CountMaintenanceRun() { ++maintenance_runs; }

TEST_F(SchedulerTest, AMaintenanceTaskIsRegisteredOrSaysWhyNot) {
  struct Line {
    conf::LogLevel level;
    std::string file;
    std::string message;
    bool operator==(const Line&) const = default;
  };
  struct Lines {
    std::mutex mu;
    std::vector<Line> seen;
  };
  auto lines = std::make_shared<Lines>();
  conf::ScopedLogSink sink([lines](conf::LogLevel level, std::string_view file,
                                   int, std::string_view message) {
    std::lock_guard lock(lines->mu);
    lines->seen.push_back({level, std::string(file), std::string(message)});
  });
  auto take_lines = [&] {
    std::lock_guard lock(lines->mu);
    return std::exchange(lines->seen, {});
  };
  maintenance_runs = 0;
  std::atomic<std::shared_ptr<const ScheduledTask>> registered;

  task::RegisterMaintenanceTask(
      {"tkx", "0 15 * * * *", CountMaintenanceRun, "Test scan", &registered});
  // The line names the caller's file, as its own log call would.
  EXPECT_EQ(take_lines(),
            (std::vector<Line>{
                {conf::LogLevel::kInfo, "task_scheduler_test.cpp",
                 "Test scan task registered. task=tkx spec=0 15 * * * *"}}));
  const auto first = registered.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->spec, "0 15 * * * *");
  EXPECT_EQ(LocalText(scheduler_.NextRun("tkx")), "2024-03-05 02:15:00");
  EXPECT_TRUE(
      testing_support::Eventually([] { return maintenance_runs == 1; }));

  // An expression that cannot be parsed leaves no task of that name; the run
  // at once has started all the same.
  task::RegisterMaintenanceTask(
      {"tkx", "0 15 * * *", CountMaintenanceRun, "Test scan", &registered});
  EXPECT_EQ(
      take_lines(),
      (std::vector<Line>{{conf::LogLevel::kError, "task_scheduler_test.cpp",
                          "Test scan task not registered:  expected "
                          "exactly 6 fields, found 5: 0 15 * * *"}}));
  EXPECT_EQ(scheduler_.NextRun("tkx"), std::nullopt);
  EXPECT_EQ(registered.load(), first);
  EXPECT_TRUE(
      testing_support::Eventually([] { return maintenance_runs == 2; }));
}

}  // namespace
