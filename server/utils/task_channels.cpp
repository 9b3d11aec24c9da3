#include "utils/task_channels.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conf/log.h"
#include "platform/format.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/stack_trace.h"
#include "platform/text.h"
#include "service/archives/description_rewrite.h"
#include "service/archives/progress.h"
#include "service/compress_pipeline.h"
#include "service/tracker/issue_flow.h"
#include "utils/task_channels_test_hooks.h"

namespace utils {
namespace {

// A bounded first-in-first-out queue of waiting tasks for any number of
// producers and consumers. Putting never waits.
class TaskChannel {
 public:
  // False, with the task dropped, when kTaskChannelCapacity tasks wait.
  bool TryPush(Task& task) {
    std::lock_guard lock(mu_);
    if (tasks_.size() >= kTaskChannelCapacity) return false;
    tasks_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }

  // The oldest task, once there is one. nullopt only while the workers are
  // being stopped (tests).
  std::optional<Task> Pop() {
    // The gate is given up before the queue's mutex is taken, and taken back
    // after that mutex is free again.
    platform::GateRelease idle;
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return std::nullopt;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  std::optional<Task> TryPop() {
    std::lock_guard lock(mu_);
    if (tasks_.empty()) return std::nullopt;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    tasks_.clear();
  }

  void SetStopping(bool stopping) {
    std::lock_guard lock(mu_);
    stopping_ = stopping;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
};

// Indexed by queue number.
std::array<TaskChannel, 2> TaskChannels;
// The tasks each worker has taken and not finished; list q is guarded by
// taskChannelMutex[q], which is held only for an append, a removal or the
// clearing's pass over list 0, never while a task runs.
std::array<std::vector<Task>, 2> RunTaskChannels;
std::array<std::mutex, 2> taskChannelMutex;

// Worker threads alive; the test hooks wait for none.
std::mutex workers_mu;
std::condition_variable workers_done;
int live_workers = 0;

platform::HookSlot<detail::TaskWork> work_for_test;

void runTask(std::int64_t q, Task task) {
  const detail::TaskWork work = work_for_test.Get();
  try {
    if (q == QueueCompress) {
      conf::LogInfo("Handling compression tasks: ", task.Id);
      if (task.Type == TaskTypeCompress) {
        const bool ok = work.compress
                            ? work.compress(task.Id, task.Report, task.Ctx)
                            : service::CompressBusinessProcessing(
                                  task.Id, task.Report, task.Ctx);
        if (!ok) {
          conf::LogWarn(
              "Compression task failed, skip automatic issue submission: %v",
              task.Id);
          return;
        }
        task.TaskType = QueueSubmitIssue;
        ReportDataToTaskChannel(task);
      } else if (task.Type == TaskTypeUpdateDescription) {
        const std::string path =
            work.update_description
                ? work.update_description(task.ReportModel)
                : service::UpdateDescription(task.ReportModel);
        if (!path.empty()) {
          // A failed move leaves the old archive in place; nothing to report.
          (void)std::rename(path.c_str(), task.ReportModel.FilePath.c_str());
        }
      }
      conf::LogInfo("Processing compression task completed: %v", task.Id);
    } else if (q == QueueSubmitIssue) {
      conf::LogInfo("Handling submit issue tasks: ", task.Id);
      if (work.auto_submit) {
        work.auto_submit(task.ReportModel);
      } else {
        service::AutoSubmitIssue(task.ReportModel);
      }
    }
  } catch (...) {
    conf::LogError("Task panic for type %v, id %v: %v\n%s", q, task.Id,
                   platform::FailureText(std::current_exception()),
                   platform::StackText());
    if (q == QueueCompress && task.Type == TaskTypeCompress) {
      service::MarkCompressErrorIfRunning(task.Id);
    }
  }
}

void startWorker(std::int64_t q);

void taskWorker(std::int64_t q) {
  const auto index = static_cast<std::size_t>(q);
  try {
    while (std::optional<Task> task = TaskChannels[index].Pop()) {
      conf::LogInfo("Handling task type: %v, ID: %v", q, task->Id);
      {
        std::lock_guard lock(taskChannelMutex[index]);
        RunTaskChannels[index].push_back(*task);
      }
      if (auto before_run = work_for_test.Get().before_run)
        before_run(q, *task);
      runTask(q, *task);
      {
        std::lock_guard lock(taskChannelMutex[index]);
        // With one worker per queue the last entry is this task's own.
        if (!RunTaskChannels[index].empty()) RunTaskChannels[index].pop_back();
      }
      conf::LogInfo("Completed task type: %v, ID: %v", q, task->Id);
    }
  } catch (...) {
    conf::LogError("Task worker panic for type %v: %v\n%s", q,
                   platform::FailureText(std::current_exception()),
                   platform::StackText());
    // The task being handled is not run again and stays in the running
    // list; the new worker serves the tasks still waiting.
    startWorker(q);
  }
  std::lock_guard lock(workers_mu);
  --live_workers;
  workers_done.notify_all();
}

void startWorker(std::int64_t q) {
  {
    std::lock_guard lock(workers_mu);
    ++live_workers;
  }
  platform::StartThread(taskWorker, q).detach();
}

}  // namespace

void InitTaskChannels() {
  for (std::size_t q = 0; q < TaskChannels.size(); ++q) {
    TaskChannels[q].Clear();
    std::lock_guard lock(taskChannelMutex[q]);
    RunTaskChannels[q].clear();
  }
}

void StartTaskWorkers() {
  startWorker(QueueCompress);
  startWorker(QueueSubmitIssue);
}

void ReportDataToTaskChannel(Task task) {
  try {
    if (task.TaskType != QueueCompress && task.TaskType != QueueSubmitIssue) {
      conf::LogError("Invalid task type: %v", task.TaskType);
      return;
    }
    TaskChannel& channel =
        TaskChannels[static_cast<std::size_t>(task.TaskType)];
    conf::LogInfo("Queue length for type %v : %v", task.TaskType,
                  channel.Size());
    const std::int64_t id = task.Id;
    if (channel.TryPush(task)) {
      conf::LogInfo("Task added to queue: %v, type: %v", id, task.TaskType);
    } else {
      conf::LogInfo("Channel buffer full for type: %v, task dropped: %v",
                    task.TaskType, id);
    }
  } catch (...) {
    conf::LogError("ReportDataToTaskChannel error: %v",
                   platform::FailureText(std::current_exception()));
  }
}

void ClearTaskChannels() {
  try {
    std::vector<std::string> cancelled;
    {
      std::lock_guard lock(taskChannelMutex[QueueCompress]);
      for (const Task& task : RunTaskChannels[QueueCompress]) {
        if (!task.Cancel) continue;
        task.Cancel();
        cancelled.push_back(platform::LoggedValueText(task.Report));
      }
    }
    // Logged once the list's mutex is free again: writing a line may give
    // the gate up, and no thread waits for the gate while it holds a lock.
    for (const std::string& request : cancelled) {
      conf::LogInfo("Cancel the running compression task: ", request);
    }
    while (std::optional<Task> task = TaskChannels[QueueCompress].TryPop()) {
      if (!task->Cancel) continue;
      task->Cancel();
      conf::LogInfo("Canceled unprocessed task: ",
                    platform::LoggedValueText(*task));
    }
  } catch (...) {
    conf::LogError("ClearTaskChannel error: ",
                   platform::FailureText(std::current_exception()));
  }
}

namespace detail {

TaskWork SetTaskWorkForTest(TaskWork work) {
  return work_for_test.Exchange(std::move(work));
}

void StopTaskWorkersForTest() {
  for (TaskChannel& channel : TaskChannels) channel.SetStopping(true);
  {
    platform::GateRelease idle;
    std::unique_lock lock(workers_mu);
    workers_done.wait(lock, [] { return live_workers == 0; });
  }
  for (TaskChannel& channel : TaskChannels) channel.SetStopping(false);
  InitTaskChannels();
}

std::size_t WaitingTasksForTest(std::int64_t queue) {
  return TaskChannels[static_cast<std::size_t>(queue)].Size();
}

std::vector<Task> RunningTasksForTest(std::int64_t queue) {
  const auto index = static_cast<std::size_t>(queue);
  std::lock_guard lock(taskChannelMutex[index]);
  return RunTaskChannels[index];
}

}  // namespace detail
}  // namespace utils
