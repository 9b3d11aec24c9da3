#pragma once
// The two task queues of the service and their workers. Queue 0 compresses
// reports, one at a time in queue order; a compression that succeeds is put,
// as the same task, on queue 1, whose worker submits the report's issue when
// its issue record asks for automatic upload. The two workers run beside each
// other. Each queue holds at most 30 waiting tasks; putting a task never
// waits: a task that finds its queue full is dropped with a log line.
//
// The module's state (the queues, the lists of tasks being run and their
// mutexes) is made by InitTaskChannels and kept until the process ends; the
// queues are never closed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "platform/fields.h"
#include "service/collection/context.h"
#include "type_def/dto.h"
#include "type_def/models.h"

namespace utils {

// Task::Type, looked at by the compression worker only.
inline constexpr std::int64_t TaskTypeCompress = 1;
inline constexpr std::int64_t TaskTypeUpdateDescription = 2;

// Task::TaskType, the queue a task is put on.
inline constexpr std::int64_t QueueCompress = 0;
inline constexpr std::int64_t QueueSubmitIssue = 1;

// Waiting tasks a queue holds at most (the task its worker runs not counted).
inline constexpr std::size_t kTaskChannelCapacity = 30;

// One unit of queued work, copied into the queue and into the running list.
struct Task {
  std::int64_t Id = 0;        // the report's id
  std::int64_t Type = 0;      // TaskTypeCompress or TaskTypeUpdateDescription
  std::int64_t TaskType = 0;  // QueueCompress or QueueSubmitIssue
  type_def::CreateReportDto Report;  // the creation request
  std::string Description;           // unused
  // The report record as the producer put it in; not read again when the
  // task moves on to queue 1.
  type_def::ReportModel ReportModel;
  service::Context Ctx;
  service::CancelFunc Cancel;  // may be empty

  // The text of a task in a log line: its data fields. The context and its
  // cancel function have no readable value and are left out.
  static constexpr auto Fields() {
    using R = Task;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("Id", "Id", "", &R::Id),
        MakeField("Type", "Type", "", &R::Type),
        MakeField("TaskType", "TaskType", "", &R::TaskType),
        MakeField("Report", "Report", "", &R::Report),
        MakeField("Description", "Description", "", &R::Description),
        MakeField("ReportModel", "ReportModel", "", &R::ReportModel));
  }
};

// The module's initialiser: makes the two queues empty and the two running
// lists empty. Main thread, once at start-up, before any task is put and
// before the workers start.
void InitTaskChannels();

// Starts the worker of queue 0, then that of queue 1, each on a thread of its
// own, and returns at once. Called once, after start-up. A worker runs until
// the process ends; one whose own loop fails logs "Task worker panic for type
// <q>: <failure>" with the stack and is replaced by a new worker, which serves
// the tasks still waiting.
//
// A worker takes the oldest task, logs "Handling task type: <q>, ID: <id>",
// keeps it in its running list while it runs it, then logs "Completed task
// type: <q>, ID: <id>". Queue 0 logs "Handling compression tasks:  <id>" and
// by the task's Type compresses the report (on success hands the task on to
// queue 1 and logs "Processing compression task completed: <id>"; on failure
// warns "Compression task failed, skip automatic issue submission: <id>"),
// rewrites the description entry of its ZIP archive and moves the result over
// the record's FilePath, or does nothing; queue 1 logs "Handling submit issue
// tasks:  <id>" and runs the automatic submission. A failure escaping a task
// is logged "Task panic for type <q>, id <id>: <failure>" with the stack, and
// an interrupted compression gets the failure mark (status 4).
void StartTaskWorkers();

// Puts `task` on the queue its TaskType names, without waiting: logs "Queue
// length for type <q> : <waiting>", then "Task added to queue: <id>, type:
// <q>", or, with 30 tasks waiting, "Channel buffer full for type: <q>, task
// dropped: <id>" and drops it. A TaskType other than 0 and 1 is refused with
// the error "Invalid task type: <q>" alone. An unexpected failure is logged
// "ReportDataToTaskChannel error: <failure>" and not passed on. Any thread.
void ReportDataToTaskChannel(Task task);

// The factory reset's part: calls the cancel function of every task the
// compression worker runs, logging "Cancel the running compression task: "
// with its creation request (the compression still runs to its end), then
// takes every waiting task out of queue 0, calling its cancel function and
// logging "Canceled unprocessed task: " with the task (a task without one is
// dropped silently). Queue 1 is not touched. An unexpected failure is logged
// "ClearTaskChannel error: " with it and not passed on. Any thread.
void ClearTaskChannels();

}  // namespace utils
