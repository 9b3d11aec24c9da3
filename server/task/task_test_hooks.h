#pragma once
// Test seams of the maintenance tasks (task/scheduler.h, task/file_task.h,
// task/db_task.h). Tests only; of the service only the .cpp files of task/
// that define what it declares include this header. Each scoped installer
// puts the previous state back at the end of its scope.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/scoped_test_hook.h"
#include "service/collection/context.h"
#include "task/scheduler.h"
#include "type_def/dto.h"

namespace task {

// Makes `scheduler` (nullptr: the process-wide one) what GlobalScheduler
// returns; returns the previous replacement. Prefer ScopedScheduler.
Scheduler* SetSchedulerForTest(Scheduler* scheduler);

// A fresh scheduler in place of the process-wide one for the scope. At the end
// the previous one comes back and this one's thread is stopped and joined, so
// declare it after the test's fake clock.
class ScopedScheduler {
 public:
  Scheduler& scheduler() { return scheduler_; }

 private:
  Scheduler scheduler_;
  // After scheduler_: put back before scheduler_ stops.
  platform::ScopedTestHook<Scheduler*, &SetSchedulerForTest> use_{&scheduler_};
};

using TaskHook = std::function<void()>;

// Replaces the file scan that the task "tk2", RestartTask's immediate run and
// the debounce timer start (a direct call of FileTaskService::FileTask is not
// affected); an empty function restores the real scan. Returns the previous
// replacement. Any thread.
TaskHook SetFileScanForTest(TaskHook scan);

// Called on the watch's thread for every removal event the watch acts on,
// with the removed entry's name ("" when the folder itself went), right before
// handleDebouncedEvent; returns the previous observer. The watch handles the
// events in the order they happened, so once it is called for a removal,
// every event before that removal has been handled. Any thread.
using RemovalHook = std::function<void(const std::string& name)>;
RemovalHook SetRemovalObserverForTest(RemovalHook observer);

// RAII forms of the two above.
using ScopedFileScan = platform::ScopedTestHook<TaskHook, &SetFileScanForTest>;
using ScopedRemovalObserver =
    platform::ScopedTestHook<RemovalHook, &SetRemovalObserverForTest>;

// Replaces the database scan that the task "tk1" and RestartTask's immediate
// run start (a direct call of DbTaskService::DbTask is not affected); an empty
// function restores the real scan. Returns the previous replacement. Any
// thread.
TaskHook SetDbScanForTest(TaskHook scan);
using ScopedDbScan = platform::ScopedTestHook<TaskHook, &SetDbScanForTest>;

// What the start step calls to compress one report again, in place of
// service::CompressBusinessProcessing; an empty function restores it. Returns
// the previous replacement. Any thread.
using RecompressHook = std::function<bool(
    std::int64_t id, const type_def::CreateReportDto& request,
    const service::Context& ctx)>;
RecompressHook SetRecompressForTest(RecompressHook compress);
using ScopedRecompress =
    platform::ScopedTestHook<RecompressHook, &SetRecompressForTest>;

// Runs the folder watch (FileTaskService::MonitorFolder) on a thread of its
// own for the scope; the end of the scope ends the watch (its inotify
// descriptor closed) and joins the thread.
class ScopedFolderWatch {
 public:
  ScopedFolderWatch();
  ~ScopedFolderWatch();
  ScopedFolderWatch(const ScopedFolderWatch&) = delete;
  ScopedFolderWatch& operator=(const ScopedFolderWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace task
