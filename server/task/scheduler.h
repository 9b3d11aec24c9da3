#pragma once
// The process-wide scheduler of the maintenance scans: named tasks, each with
// a six-field schedule (task/cron.h), run in local time on the process clock
// (platform::GetClock()).
//
// One scheduler thread waits for the earliest due time and starts each due
// run on a thread of its own, without waiting for it or for earlier runs of
// the same task, so runs may overlap. A task's next due time is worked out
// from the moment it is added, and after each run from the moment that run
// was started; a due time that has passed while the process did not run (or
// the clock jumped) is run once, not once per missed time.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/timefmt.h"
#include "task/cron.h"

namespace task {

// One scheduled task: its name, its expression and what a run does. Not
// changed once made; shared by the scheduler and the threads of its runs.
struct ScheduledTask {
  std::string name;
  std::string spec;
  CronSchedule schedule;
  std::function<void()> run;

  // The task, or the expression's error.
  static platform::Result<std::shared_ptr<const ScheduledTask>> Make(
      std::string name, std::string spec, std::function<void()> run);
};

class Scheduler {
 public:
  Scheduler() = default;
  // Stops the scheduler thread and waits for it; runs already started go on
  // by themselves. The process-wide scheduler is never destroyed.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds `task` under `name`, replacing a task of that name (a run of the old
  // one that has started goes on; no further run of it starts). Its next due
  // time is the first one after now. Any thread, also while the scheduler
  // runs.
  void AddTask(const std::string& name,
               std::shared_ptr<const ScheduledTask> task);

  // Removes the task named `name`; false when there was none. A run that has
  // started goes on. Any thread.
  bool DeleteTask(const std::string& name);

  // Starts the scheduler thread; no effect when it runs already. Tasks added
  // before it start from their own due times. Any thread.
  void Start();

  // The next due time of the task named `name`; nullopt when there is no
  // such task or it never comes due.
  std::optional<platform::TimePoint> NextRun(const std::string& name);

 private:
  struct Entry {
    std::shared_ptr<const ScheduledTask> task;
    std::optional<platform::TimePoint> next;
  };

  void Loop();

  std::mutex mu_;
  std::map<std::string, Entry> tasks_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
  // Woken when the tasks change or the scheduler stops.
  platform::TimedEvent wake_;
};

// The process-wide scheduler (tests put their own in place with
// task_test_hooks.h). Any thread.
Scheduler& GlobalScheduler();

// A maintenance scan as the schedule knows it.
struct MaintenanceTask {
  const char* name;  // "tk1"
  const char* spec;  // its six-field expression
  void (*run)();     // one scan
  // What the log lines call it ("Database scan").
  std::string_view label;
  // Where the task of the latest registration is kept.
  std::atomic<std::shared_ptr<const ScheduledTask>>* registered;
};

// The registration of a maintenance scan: removes the process-wide
// scheduler's task of that name, starts one run at once on a thread of its
// own (without waiting for it), adds the new task, stores it in
// `*task.registered` and starts the scheduler (no effect when it runs); then
// logs "<label> task registered. task=<name> spec=<spec>". When the expression
// cannot be parsed no task of that name is left and "<label> task not
// registered: " is logged with the error at error level instead. The lines
// carry the caller's source location. Any thread.
void RegisterMaintenanceTask(
    const MaintenanceTask& task,
    std::source_location loc = std::source_location::current());

}  // namespace task
