#pragma once
// Test seams of the maintenance tasks (task/scheduler.h, task/file_task.h).
// Each installer puts the previous state back at the end of its scope.

#include <functional>
#include <memory>

#include "task/scheduler.h"

namespace task {

// A fresh scheduler in place of the process-wide one for the scope. At the end
// the previous one comes back and this one's thread is stopped and joined, so
// declare it after the test's fake clock.
class ScopedSchedulerForTest {
 public:
  ScopedSchedulerForTest();
  ~ScopedSchedulerForTest();
  ScopedSchedulerForTest(const ScopedSchedulerForTest&) = delete;
  ScopedSchedulerForTest& operator=(const ScopedSchedulerForTest&) = delete;

  Scheduler& scheduler() { return scheduler_; }

 private:
  Scheduler scheduler_;
  Scheduler* previous_;
};

// Replaces the file scan that the task "tk2", RestartTask's immediate run and
// the debounce timer start (a direct call of FileTaskService::FileTask is not
// affected).
class ScopedFileScanForTest {
 public:
  explicit ScopedFileScanForTest(std::function<void()> scan);
  ~ScopedFileScanForTest();
  ScopedFileScanForTest(const ScopedFileScanForTest&) = delete;
  ScopedFileScanForTest& operator=(const ScopedFileScanForTest&) = delete;

 private:
  std::function<void()> previous_;
};

// Called on the watch's thread for every removal event the watch acts on,
// right before handleDebouncedEvent.
class ScopedRemovalObserverForTest {
 public:
  explicit ScopedRemovalObserverForTest(std::function<void()> observer);
  ~ScopedRemovalObserverForTest();
  ScopedRemovalObserverForTest(const ScopedRemovalObserverForTest&) = delete;
  ScopedRemovalObserverForTest& operator=(const ScopedRemovalObserverForTest&) =
      delete;

 private:
  std::function<void()> previous_;
};

// Runs the folder watch (FileTaskService::MonitorFolder) on a thread of its
// own for the scope; the end of the scope ends the watch (its inotify
// descriptor closed) and joins the thread.
class ScopedFolderWatchForTest {
 public:
  ScopedFolderWatchForTest();
  ~ScopedFolderWatchForTest();
  ScopedFolderWatchForTest(const ScopedFolderWatchForTest&) = delete;
  ScopedFolderWatchForTest& operator=(const ScopedFolderWatchForTest&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace task
