/*
 * Keeps named tasks in a map guarded by mu_, each with its next due time. AddTask and DeleteTask
 * change the map and wake the loop thread, which Start launches once. Loop picks the due tasks
 * under the lock and moves each one's next time on from now. It then starts each run on a detached
 * thread outside the lock and sleeps until the earliest next time or a wake. GlobalScheduler
 * returns a test override when one is set, otherwise a heap scheduler that is never deleted.
 * RegisterMaintenanceTask drives these calls for one scan.
 */
#include "task/scheduler.h"

#include <utility>
#include <vector>

#include "conf/log.h"
#include "platform/format.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "task/task_test_hooks.h"

namespace task {

platform::Result<std::shared_ptr<const ScheduledTask>> ScheduledTask::Make(
    std::string name, std::string spec, std::function<void()> run) {
  auto schedule = CronSchedule::Parse(spec);
  // A parse failure returns the expression's error and builds no task.
  if (!schedule.ok()) return schedule.error();
  auto task = std::make_shared<ScheduledTask>();
  task->name = std::move(name);
  task->spec = std::move(spec);
  task->schedule = std::move(*schedule);
  task->run = std::move(run);
  // Handed out as a pointer to const, so no holder can change a task once it is shared.
  return std::shared_ptr<const ScheduledTask>(std::move(task));
}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that Loop sees it at its next locked check; the Notify after it wakes a
    // Loop that is waiting.
    stopping_ = true;
  }
  wake_.Notify();
  platform::JoinThread(thread_);
}

void Scheduler::AddTask(const std::string& name,
                        std::shared_ptr<const ScheduledTask> task) {
  {
    std::lock_guard lock(mu_);
    Entry entry;
    // The next due time counts from the moment of adding; an empty value means the task never
    // comes due, and Loop never runs such a task.
    entry.next = task->schedule.Next(platform::GetClock().Now());
    entry.task = std::move(task);
    // Assigning by name replaces an existing entry together with its due time.
    tasks_[name] = std::move(entry);
  }
  // Notified outside the lock, so Loop recomputes its wait, since the new task may be due before
  // the time it was waiting for.
  wake_.Notify();
}

bool Scheduler::DeleteTask(const std::string& name) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = tasks_.erase(name) > 0;
  }
  if (removed) wake_.Notify();
  return removed;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = platform::StartThread([this] { Loop(); });
}

std::optional<platform::TimePoint> Scheduler::NextRun(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.next;
}

void Scheduler::Loop() {
  while (true) {
    std::vector<std::shared_ptr<const ScheduledTask>> due;
    std::optional<platform::TimePoint> earliest;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const platform::TimePoint now = platform::GetClock().Now();
      for (auto& [name, entry] : tasks_) {
        // The next time counts from now, not from the missed time, so missed times fold into one
        // run: due at 10:00 and 11:00 but checked at 11:30, the task runs once and next becomes
        // the first time after 11:30.
        if (entry.next && *entry.next <= now) {
          due.push_back(entry.task);
          entry.next = entry.task->schedule.Next(now);
        }
        if (entry.next && (!earliest || *entry.next < *earliest)) {
          earliest = entry.next;
        }
      }
    }
    // Each run owns its task; the scheduler neither waits for it nor keeps
    // track of it.
    for (auto& task : due) {
      // Started after mu_ is released, so a run that calls AddTask or DeleteTask does not wait on
      // the loop. The moved shared_ptr keeps the task alive even if it is deleted meanwhile.
      platform::StartThread(
          [](std::shared_ptr<const ScheduledTask> t) { t->run(); },
          std::move(task))
          .detach();
    }
    if (earliest) {
      wake_.WaitUntil(*earliest);
    } else {
      // With no task ever due, only a Notify from AddTask, DeleteTask or the destructor ends this
      // wait.
      wake_.Wait();
    }
  }
}

namespace {

// Never destroyed: its thread and the runs it starts may still be busy while
// the process exits.
Scheduler& ProcessScheduler() {
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

platform::HookSlot<Scheduler*> scheduler_override;

}  // namespace

Scheduler& GlobalScheduler() {
  Scheduler* s = scheduler_override.Get();
  return s ? *s : ProcessScheduler();
}

void RegisterMaintenanceTask(const MaintenanceTask& task,
                             std::source_location loc) {
  Scheduler& scheduler = GlobalScheduler();
  // Removed first, so a failed parse below leaves no task of this name.
  scheduler.DeleteTask(task.name);
  // The immediate run starts before parsing, so it happens even when the expression fails.
  platform::StartThread(task.run).detach();
  auto made = ScheduledTask::Make(task.name, task.spec, task.run);
  const std::string label(task.label);
  // The expression is fixed and valid; a failure here is a fault of the
  // parser, so it is logged rather than lost.
  if (!made.ok()) {
    conf::WriteLog(conf::LogLevel::kError, loc.file_name(),
                   static_cast<int>(loc.line()),
                   platform::FormatMessage(label + " task not registered: ",
                                           made.error()));
    return;
  }
  scheduler.AddTask(task.name, *made);
  scheduler.Start();
  // Stored only after the scheduler holds the task; the atomic lets other threads read it without
  // a lock.
  task.registered->store(*made);
  conf::WriteLog(
      conf::LogLevel::kInfo, loc.file_name(), static_cast<int>(loc.line()),
      platform::FormatMessage(label + " task registered. task=%s spec=%s",
                              task.name, task.spec));
}

Scheduler* SetSchedulerForTest(Scheduler* scheduler) {
  return scheduler_override.Exchange(scheduler);
}

}  // namespace task
