// Registration of the file scan "tk2", the debounce timer of the folder watch
// and the start step of archive maintenance.

#include <functional>
#include <mutex>
#include <utility>

#include "conf/log.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "task/file_task.h"
#include "task/task_test_hooks.h"

namespace task {

std::atomic<std::shared_ptr<const ScheduledTask>> tk2;
const std::chrono::nanoseconds debounceDelay = std::chrono::seconds(2);
std::shared_ptr<platform::OneShotTimer> debounceTimer;
std::mutex debounceMutex;

namespace {

constexpr const char* kTaskName = "tk2";
constexpr const char* kTaskSpec = "0 0 */2 * * *";

platform::HookSlot<TaskHook> scan_override;

// One file scan as the schedule, a registration and the debounce timer start
// it.
void RunFileScan() {
  if (auto scan = scan_override.Get()) {
    scan();
    return;
  }
  FileTaskService().FileTask();
}

}  // namespace

void FileTaskService::RestartTask() {
  RegisterMaintenanceTask(
      {kTaskName, kTaskSpec, RunFileScan, "File scan", &tk2});
}

void handleDebouncedEvent() {
  std::lock_guard lock(debounceMutex);
  if (debounceTimer) debounceTimer->Stop();
  debounceTimer = platform::OneShotTimer::Start(debounceDelay, [] {
    conf::LogInfo("Start executing file scanning task.");
    RunFileScan();
  });
}

void StartFileMaintenance() {
  FileTaskService().RestartTask();
  platform::StartThread([] { FileTaskService().MonitorFolder(); }).detach();
}

TaskHook SetFileScanForTest(TaskHook scan) {
  return scan_override.Exchange(std::move(scan));
}

}  // namespace task
