#pragma once
// Test seams of the task queues: stand-ins for the work the workers call, a
// fault in the worker's own loop, a look at the queues and running lists, and
// a way to stop the workers at the end of a test. Tests and benchmarks only;
// of the service only task_channels.cpp includes this header, for the
// functions it defines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/scoped_test_hook.h"
#include "service/collection/context.h"
#include "type_def/dto.h"
#include "type_def/models.h"
#include "utils/task_channels.h"

namespace utils::detail {

// What the workers call. An empty member means the real operation
// (service::CompressBusinessProcessing, service::UpdateDescription,
// service::AutoSubmitIssue; nothing for before_run).
struct TaskWork {
  std::function<bool(std::int64_t id, const type_def::CreateReportDto& request,
                     const service::Context& ctx)>
      compress = nullptr;
  std::function<std::string(const type_def::ReportModel& record)>
      update_description = nullptr;
  std::function<void(const type_def::ReportModel& report)> auto_submit =
      nullptr;
  // Called by a worker's loop after it put the task in its running list and
  // before it runs it, outside the task's own guard: a throw here is a
  // failure of the worker itself.
  std::function<void(std::int64_t queue, const Task& task)> before_run =
      nullptr;
};

// Replaces what the workers call; returns the previous replacement. While no
// worker runs a task.
TaskWork SetTaskWorkForTest(TaskWork work);

// RAII: `work` is what the workers call for the scope; the previous
// replacement is back afterwards.
using ScopedTaskWork = platform::ScopedTestHook<TaskWork, &SetTaskWorkForTest>;

// Ends every worker thread (a worker first finishes the task it runs) and
// waits until they are gone, then empties both queues and running lists.
// Returns at once when no worker runs.
void StopTaskWorkersForTest();

// RAII: the queues and running lists start empty for the scope; at its end
// the workers started meanwhile are stopped (StopTaskWorkersForTest).
class ScopedTaskChannels {
 public:
  ScopedTaskChannels() { InitTaskChannels(); }
  ScopedTaskChannels(const ScopedTaskChannels&) = delete;
  ScopedTaskChannels& operator=(const ScopedTaskChannels&) = delete;
  ~ScopedTaskChannels() { StopTaskWorkersForTest(); }
};

// The number of tasks waiting in queue `queue` (0 or 1).
std::size_t WaitingTasksForTest(std::int64_t queue);

// A copy of the running list of queue `queue` (0 or 1), in list order.
std::vector<Task> RunningTasksForTest(std::int64_t queue);

}  // namespace utils::detail
