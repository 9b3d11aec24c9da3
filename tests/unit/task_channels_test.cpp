// The two task queues with their workers, driven through stand-ins for the
// compression, the description rewrite and the automatic submission: the log
// lines, the bound of 30 waiting tasks, the hand-over to queue 1, the guards
// and the factory reset's clearing.

#include "utils/task_channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conf/config_test_hooks.h"
#include "db/store.h"
#include "platform/format.h"
#include "platform/text.h"
#include "service/tracker/issue_record.h"
#include "support/archive_fixture.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "support/zip_fixture.h"
#include "type_def/models.h"
#include "utils/task_channels_test_hooks.h"

namespace {

using conf::LogLevel;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::LogCapture;
using testing_support::ScratchDir;
using utils::Task;
using utils::detail::RunningTasksForTest;
using utils::detail::WaitingTasksForTest;

// Polls `done` until it holds or 30 seconds have passed.
bool WaitUntil(const std::function<bool()>& done) {
  // Eventually polls until `done` holds or 30 seconds pass and reports whether it held, so a hung
  // worker fails the test instead of blocking it.
  return testing_support::Eventually(done, std::chrono::seconds(30));
}

// A door that stand-ins wait at until the test opens it.
class Door {
 public:
  // The flag stays set after the notify, so a Wait that begins only after Open returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate also covers spurious wakeups and an Open that came before the wait.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Every field gets a fixed value because the clearing tests compare the printed task text:
// changing one here changes the expected strings below.
type_def::CreateReportDto Request(std::int64_t id) {
  type_def::CreateReportDto r;
  r.EventTime = "2024-03-05 14:07:09.120";
  r.Source = 1;
  r.Code = id;
  r.Type = "error";
  r.Name = "n" + std::to_string(id);
  r.Info = "i";
  r.Description = "d";
  r.AttchmentPaths = {"/a"};
  r.Args = "x";
  r.LogTime = 15;
  r.AutoUpload = true;
  return r;
}

// A compression task as report creation builds it.
Task CompressTask(std::int64_t id) {
  // Type picks what the worker does and TaskType picks the queue; the context and its cancel
  // function come from WithCancel, so a test can see a cancellation through Ctx.stop_requested().
  Task t;
  t.Id = id;
  t.Type = utils::TaskTypeCompress;
  t.TaskType = utils::QueueCompress;
  t.Report = Request(id);
  t.ReportModel.Id = id;
  t.ReportModel.EventId = "report_" + std::to_string(id);
  auto [ctx, cancel] = service::WithCancel();
  t.Ctx = ctx;
  t.Cancel = cancel;
  return t;
}

// The lines of `lines` that are in `wanted`, in log order.
std::vector<std::string> Only(const std::vector<std::string>& lines,
                              const std::vector<std::string>& wanted) {
  // Keeps log order and repeats, so two workers' interleaved lines can be checked per worker.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) {
      out.push_back(l);
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What the stand-ins were called with, from the worker threads.
struct Calls {
  std::mutex mu;
  std::vector<std::int64_t> compressed;
  std::vector<std::int64_t> submitted;
  std::vector<std::string> submitted_event_ids;

  // Returns a copy taken under the lock.
  std::vector<std::int64_t> Compressed() {
    std::lock_guard lock(mu);
    return compressed;
  }
  std::vector<std::int64_t> Submitted() {
    std::lock_guard lock(mu);
    return submitted;
  }
};

class TaskChannels : public testing::Test {
 protected:
  // Starts the two workers with `work` standing in; unset members record the
  // call and succeed.
  void Start(utils::detail::TaskWork work = {}) {
    if (!work.compress) {
      work.compress = [this](std::int64_t id, const type_def::CreateReportDto&,
                             const service::Context&) {
        std::lock_guard lock(calls.mu);
        calls.compressed.push_back(id);
        return true;
      };
    }
    if (!work.auto_submit) {
      work.auto_submit = [this](const type_def::ReportModel& r) {
        std::lock_guard lock(calls.mu);
        calls.submitted.push_back(r.Id);
        calls.submitted_event_ids.push_back(r.EventId);
      };
    }
    work_.emplace(std::move(work));
    utils::StartTaskWorkers();
  }

  // Waits until worker `q` logged the completion of task `id`.
  void WaitCompleted(std::int64_t q, std::int64_t id) {
    const std::string line = "[I] Completed task type: " + std::to_string(q) +
                             ", ID: " + std::to_string(id);
    ASSERT_TRUE(WaitUntil([&] { return Contains(log.lines(), line); })) << line;
  }

  // The log lines from line `mark` on.
  std::vector<std::string> LinesSince(std::size_t mark) {
    auto lines = log.lines();
    // `mark` comes from Mark() and counts the lines logged before the step under test.
    return {lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()};
  }
  std::size_t Mark() { return log.Lines().size(); }

  LogCapture log;
  Calls calls;
  // Declared last: the workers stop before the stand-ins and the log go.
  std::optional<utils::detail::ScopedTaskWork> work_;
  // Last declared, so destroyed first; tests that never call Start still use the queues it sets
  // up.
  utils::detail::ScopedTaskChannels channels_;
};

TEST_F(TaskChannels, EnqueueLogsTheQueueLengthOrRefusesTheQueueNumber) {
  struct Case {
    std::int64_t task_type;
    std::vector<std::string> lines;
    std::size_t waiting0, waiting1;
  };
  // The length logged is the queue's length before the push, hence 0; queue numbers other than 0
  // and 1 log an error and queue nothing.
  const Case cases[] = {
      {0,
       {"[I] Queue length for type 0 : 0",
        "[I] Task added to queue: 5, type: 0"},
       1,
       0},
      {1,
       {"[I] Queue length for type 1 : 0",
        "[I] Task added to queue: 5, type: 1"},
       0,
       1},
      {2, {"[E] Invalid task type: 2"}, 0, 0},
      {-1, {"[E] Invalid task type: -1"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task_type);
    // Each case starts from empty queues; without the reset the second case would still see the
    // first case's task on queue 0.
    utils::InitTaskChannels();
    const std::size_t mark = Mark();
    Task t = CompressTask(5);
    t.TaskType = c.task_type;
    utils::ReportDataToTaskChannel(t);
    EXPECT_EQ(LinesSince(mark), c.lines);
    EXPECT_EQ(WaitingTasksForTest(0), c.waiting0);
    EXPECT_EQ(WaitingTasksForTest(1), c.waiting1);
  }
}

TEST_F(TaskChannels, OneRunsThirtyWaitAndTheNextIsDropped) {
  Door door;
  std::atomic<bool> first_running = false;
  // Task 1 blocks at the door, so the queue-0 worker is busy and every later task waits.
  Start({.compress = [&](std::int64_t id, const type_def::CreateReportDto&,
                         const service::Context&) {
    if (id == 1) {
      first_running = true;
      door.Wait();
    }
    std::lock_guard lock(calls.mu);
    calls.compressed.push_back(id);
    return false;  // keeps queue 1 out of the picture
  }});
  utils::ReportDataToTaskChannel(CompressTask(1));
  ASSERT_TRUE(WaitUntil([&] { return first_running.load(); }));
  // Tasks 2 to 31 fill the 30 slots: task 31 logs length 29 before its push; task 32 logs length
  // 30 and is dropped.
  for (std::int64_t id = 2; id <= 32; ++id) {
    utils::ReportDataToTaskChannel(CompressTask(id));
  }
  auto lines = log.lines();
  EXPECT_TRUE(Contains(lines, "[I] Queue length for type 0 : 29"));
  EXPECT_TRUE(Contains(lines, "[I] Task added to queue: 31, type: 0"));
  EXPECT_EQ(lines[lines.size() - 2], "[I] Queue length for type 0 : 30");
  EXPECT_EQ(lines.back(),
            "[I] Channel buffer full for type: 0, task dropped: 32");
  EXPECT_EQ(WaitingTasksForTest(0), 30u);
  ASSERT_EQ(RunningTasksForTest(0).size(), 1u);
  EXPECT_EQ(RunningTasksForTest(0)[0].Id, 1);

  door.Open();
  WaitCompleted(0, 31);
  // 1 to 31 in order: tasks run first in, first out and the dropped task 32 never runs.
  std::vector<std::int64_t> in_order(31);
  for (std::size_t k = 0; k < in_order.size(); ++k) {
    in_order[k] = static_cast<std::int64_t>(k) + 1;
  }
  EXPECT_EQ(calls.Compressed(), in_order);
  EXPECT_FALSE(Contains(log.lines(), "[I] Handling task type: 0, ID: 32"));
  // A task leaves the running list when it completes.
  EXPECT_THAT(RunningTasksForTest(0), IsEmpty());
}

TEST_F(TaskChannels, ASuccessfulCompressionIsHandedToTheSubmissionQueue) {
  Start();
  utils::ReportDataToTaskChannel(CompressTask(4));
  WaitCompleted(0, 4);
  WaitCompleted(1, 4);
  const auto lines = log.lines();
  // Each worker's lines in order (the two workers' lines may interleave).
  EXPECT_THAT(Only(lines, {"[I] Handling task type: 0, ID: 4",
                           "[I] Handling compression tasks:  4",
                           "[I] Queue length for type 1 : 0",
                           "[I] Task added to queue: 4, type: 1",
                           "[I] Processing compression task completed: 4",
                           "[I] Completed task type: 0, ID: 4"}),
              ElementsAre("[I] Handling task type: 0, ID: 4",
                          "[I] Handling compression tasks:  4",
                          "[I] Queue length for type 1 : 0",
                          "[I] Task added to queue: 4, type: 1",
                          "[I] Processing compression task completed: 4",
                          "[I] Completed task type: 0, ID: 4"));
  EXPECT_THAT(Only(lines, {"[I] Handling task type: 1, ID: 4",
                           "[I] Handling submit issue tasks:  4",
                           "[I] Completed task type: 1, ID: 4"}),
              ElementsAre("[I] Handling task type: 1, ID: 4",
                          "[I] Handling submit issue tasks:  4",
                          "[I] Completed task type: 1, ID: 4"));
  // The submission gets the record the task carried.
  EXPECT_EQ(calls.Submitted(), std::vector<std::int64_t>{4});
  // The event id comes from the ReportModel the task carried, not from the request.
  EXPECT_EQ(calls.submitted_event_ids, std::vector<std::string>{"report_4"});
}

TEST_F(TaskChannels, TheSubmissionWorkerRunsTheAutomaticSubmission) {
  ScratchDir tmp;
  ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
  type_def::ReportModel row;
  row.EventId = "report_20240305_14_07_09";
  row.Status = type_def::ReportStatusCompressed;
  ASSERT_TRUE(db::InsertRow(row).ok());
  // The issue record is written with automatic upload off, which decides what the real submission
  // does.
  service::CreateIssueIntoDB(row, /*auto_upload=*/false);
  // A compression that succeeds, and the real submission.
  work_.emplace(utils::detail::TaskWork{
      .compress = [](std::int64_t, const type_def::CreateReportDto&,
                     const service::Context&) { return true; }});
  utils::StartTaskWorkers();
  // row.Id is the id the insert gave the row, reused as the task id so the submission can find its
  // record.
  Task t = CompressTask(row.Id);
  t.ReportModel = row;
  utils::ReportDataToTaskChannel(t);
  // Waits on queue 1: the submission ran only if the compression handed the task on.
  WaitCompleted(1, row.Id);
  // Its issue record does not ask for automatic upload: one warning with the
  // event id of the record the task carried, nothing sent.
  EXPECT_THAT(log.Messages(LogLevel::kWarning),
              ElementsAre("The automatic issue upload has been disabled: "
                          "report_20240305_14_07_09"));
}

TEST_F(TaskChannels, AFailedCompressionDoesNotReachTheSubmissionQueue) {
  Start({.compress = [](std::int64_t, const type_def::CreateReportDto&,
                        const service::Context&) { return false; }});
  utils::ReportDataToTaskChannel(CompressTask(3));
  WaitCompleted(0, 3);
  const std::vector<std::string> worker = {
      "[I] Handling task type: 0, ID: 3",
      "[I] Handling compression tasks:  3",
      "[W] Compression task failed, skip automatic issue submission: 3",
      "[I] Completed task type: 0, ID: 3",
  };
  const auto lines = log.lines();
  EXPECT_EQ(Only(lines, worker), worker);
  // Besides them only the two lines of the enqueue.
  EXPECT_EQ(lines.size(), worker.size() + 2);
  EXPECT_THAT(calls.Submitted(), IsEmpty());
}

TEST_F(TaskChannels, AFullSubmissionQueueDropsTheSubmissionNotTheCompletion) {
  Door door;
  std::atomic<bool> submitting = false;
  // Task 100 blocks in the submission, keeping the queue-1 worker busy.
  Start({.auto_submit = [&](const type_def::ReportModel& r) {
    if (r.Id == 100) {
      submitting = true;
      door.Wait();
    }
    std::lock_guard lock(calls.mu);
    calls.submitted.push_back(r.Id);
  }});
  // The queue-1 worker goes by its queue, not by the task's Type: a
  // compression task put on queue 1 is submitted, never compressed.
  Task busy = CompressTask(100);
  busy.TaskType = utils::QueueSubmitIssue;
  utils::ReportDataToTaskChannel(busy);
  ASSERT_TRUE(WaitUntil([&] { return submitting.load(); }));
  // Tasks 101 to 130 fill queue 1's 30 waiting slots.
  for (std::int64_t id = 101; id <= 130; ++id) {
    Task t = CompressTask(id);
    t.TaskType = utils::QueueSubmitIssue;
    utils::ReportDataToTaskChannel(t);
  }
  ASSERT_EQ(WaitingTasksForTest(1), 30u);

  // Task 99 goes to queue 0, compresses successfully, and its hand-over finds queue 1 full.
  utils::ReportDataToTaskChannel(CompressTask(99));
  WaitCompleted(0, 99);
  EXPECT_THAT(
      Only(log.lines(),
           {"[I] Channel buffer full for type: 1, task dropped: 99",
            "[I] Processing compression task completed: 99",
            "[I] Completed task type: 0, ID: 99"}),
      ElementsAre("[I] Channel buffer full for type: 1, task dropped: 99",
                  "[I] Processing compression task completed: 99",
                  "[I] Completed task type: 0, ID: 99"));

  door.Open();
  WaitCompleted(1, 130);
  auto submitted = calls.Submitted();
  // Tasks 100 to 130 were submitted; 99 was dropped at the hand-over.
  EXPECT_EQ(submitted.size(), 31u);
  EXPECT_EQ(std::count(submitted.begin(), submitted.end(), 99), 0);
  // Only 99 was compressed: the tasks placed on queue 1 never were.
  EXPECT_EQ(calls.Compressed(), std::vector<std::int64_t>{99});
}

TEST_F(TaskChannels, ByTypeTheCompressionWorkerRewritesOrOnlyCompletes) {
  ScratchDir tmp;
  const std::string archive = tmp.Write("report_9.zip", "old archive");
  std::vector<std::string> rewritten;
  Start({.update_description = [&](const type_def::ReportModel& r) {
    rewritten.push_back(r.FilePath);
    // An empty result means there is no new file, so the archive stays as it was.
    if (r.Id == 21) return std::string();
    // A result that cannot be moved is not reported.
    if (r.Id == 22) return tmp / "missing.zip";
    return tmp.Write("new.zip", "rewritten");
  }});
  struct Case {
    std::int64_t id, type;
    bool rewrite;
    std::string content;  // of the archive afterwards
  };
  // Task 20's rewrite is moved over the archive; 21's empty result and 22's missing file leave it
  // unchanged; types 0 and 3, which the cases show are neither named type, are only logged and
  // completed.
  const Case cases[] = {
      {20, utils::TaskTypeUpdateDescription, true, "rewritten"},
      {21, utils::TaskTypeUpdateDescription, true, "old archive"},
      {22, utils::TaskTypeUpdateDescription, true, "old archive"},
      {23, 0, false, "old archive"},
      {24, 3, false, "old archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case starts from the old archive again, since case 20 overwrites it.
    tmp.Write("report_9.zip", "old archive");
    rewritten.clear();
    const std::size_t mark = Mark();
    Task t = CompressTask(c.id);
    t.Type = c.type;
    t.ReportModel.FilePath = archive;
    utils::ReportDataToTaskChannel(t);
    WaitCompleted(0, c.id);
    const std::string id = std::to_string(c.id);
    // The worker's lines; the enqueue's "Task added" may come before or
    // after them.
    const std::vector<std::string> worker = {
        "[I] Handling task type: 0, ID: " + id,
        "[I] Handling compression tasks:  " + id,
        "[I] Processing compression task completed: " + id,
        "[I] Completed task type: 0, ID: " + id,
    };
    const auto lines = LinesSince(mark);
    EXPECT_EQ(Only(lines, worker), worker);
    // Besides the worker's lines, only the two enqueue lines: neither kind of task is handed to
    // queue 1.
    EXPECT_EQ(lines.size(), worker.size() + 2);
    EXPECT_EQ(rewritten.size(), c.rewrite ? 1u : 0u);
    EXPECT_EQ(testing_support::ReadFile(archive), c.content);
  }
  // No case compresses or submits.
  EXPECT_THAT(calls.Compressed(), IsEmpty());
  EXPECT_THAT(calls.Submitted(), IsEmpty());
}

TEST_F(TaskChannels, ARewriteTaskMovesTheRewrittenCopyOverTheArchive) {
  ScratchDir tmp;
  const std::string reports = tmp.Mkdir("tulm_ws/reports");
  // Points the workspace folders at the scratch directory, so the real rewrite works under the
  // scratch folder.
  conf::ScopedWorkspaceFolders folders(tmp / "tulm_ws", tmp / "vandry_ws");
  const std::string archive = reports + "/report_1.zip";
  testing_support::MakeZip(archive,
                           {{"report_1/a.log", "alpha"},
                            {"report_1/description_report_1.txt", "old"}});
  Start();  // the real rewrite
  Task t = CompressTask(1);
  t.Type = utils::TaskTypeUpdateDescription;
  t.ReportModel.Status = type_def::ReportStatusCompressed;
  t.ReportModel.FilePath = archive;
  utils::ReportDataToTaskChannel(t);
  WaitCompleted(0, 1);

  // The entries keep their order; only the description entry's text changes.
  auto entries = testing_support::ReadZip(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].content, "alpha");
  EXPECT_EQ(entries[1].name, "report_1/description_report_1.txt");
  // The description is rebuilt from the task's record, so fields left empty in CompressTask print
  // empty.
  EXPECT_TRUE(
      entries[1].content.starts_with("Id: 1\nType: \nName: \n"
                                     "EventId: report_1\n"))
      << entries[1].content;
  // The time-stamped copy took the archive's place.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(reports)) {
    left.push_back(e.path().filename());
  }
  // No time-stamped copy is left beside the archive: it replaced the original.
  EXPECT_THAT(left, ElementsAre("report_1.zip"));
}

// A failure escaping a task: logged with the stack, the interrupted
// compression (and only it) gets the failure mark, and the worker goes on.
TEST_F(TaskChannels, AFailureInsideATaskIsCaughtAndMarksOnlyACompression) {
  ScratchDir tmp;
  ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
  // Each row starts out compressing at progress 42, so any change the failure handling makes shows
  // up.
  auto add_row = [] {
    type_def::ReportModel row;
    row.EventId = "report_x";
    row.Status = type_def::ReportStatusCompressing;
    row.Progress = 42;
    EXPECT_TRUE(db::InsertRow(row).ok());
    return row.Id;
  };
  const std::int64_t compressing = add_row();
  const std::int64_t rewriting = add_row();
  const std::int64_t submitting = add_row();
  const std::int64_t next = add_row();

  Start({
      .compress =
          [&](std::int64_t id, const type_def::CreateReportDto&,
              const service::Context&) {
            if (id == compressing) throw std::runtime_error("disk on fire");
            std::lock_guard lock(calls.mu);
            calls.compressed.push_back(id);
            return true;
          },
      .update_description = [](const type_def::ReportModel&) -> std::string {
        // An exception that is not a std::exception, logged as "unknown exception".
        throw 42;
      },
      .auto_submit =
          [&](const type_def::ReportModel& r) {
            if (r.Id == submitting) throw std::logic_error("tracker gone");
            std::lock_guard lock(calls.mu);
            calls.submitted.push_back(r.Id);
          },
  });
  utils::ReportDataToTaskChannel(CompressTask(compressing));
  Task rewrite = CompressTask(rewriting);
  rewrite.Type = utils::TaskTypeUpdateDescription;
  utils::ReportDataToTaskChannel(rewrite);
  Task submit = CompressTask(submitting);
  submit.TaskType = utils::QueueSubmitIssue;
  utils::ReportDataToTaskChannel(submit);
  // `next` follows the three failing tasks and goes through both queues, proving both workers keep
  // serving.
  utils::ReportDataToTaskChannel(CompressTask(next));
  WaitCompleted(0, next);
  WaitCompleted(1, next);
  // Waits for the failed submission too, so all three error lines are logged before the checks.
  WaitCompleted(1, submitting);

  struct Case {
    std::int64_t q, id;
    std::string failure;
    std::int64_t status;  // of the row afterwards
  };
  // Only the compression that threw gets the failed status; the rewrite and the submission leave
  // their rows as inserted.
  const Case cases[] = {
      {0, compressing, "disk on fire", type_def::ReportStatusCompressFailed},
      {0, rewriting, "unknown exception", type_def::ReportStatusCompressing},
      {1, submitting, "tracker gone", type_def::ReportStatusCompressing},
  };
  const auto errors = log.Messages(LogLevel::kError);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string head = "Task panic for type " + std::to_string(c.q) +
                             ", id " + std::to_string(c.id) + ": " + c.failure +
                             "\n";
    auto it = std::find_if(errors.begin(), errors.end(),
                           [&](auto& m) { return m.starts_with(head); });
    ASSERT_NE(it, errors.end());
    // Text after the first line is the stack.
    EXPECT_GT(it->size(), head.size()) << "no stack text";
    // A task that threw is still logged as completed.
    EXPECT_TRUE(Contains(log.lines(),
                         "[I] Completed task type: " + std::to_string(c.q) +
                             ", ID: " + std::to_string(c.id)));
    type_def::ReportModel row;
    ASSERT_TRUE(db::ReadOne(row, db::Query().Where("id", c.id)).ok());
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Progress, c.status == 4 ? 100 : 42);
  }
  // Exactly the three failures, one each, and nothing else logged as an error.
  EXPECT_EQ(errors.size(), 3u);
  // The failed compression is not handed on; the next one is.
  EXPECT_EQ(calls.Compressed(), std::vector<std::int64_t>{next});
  EXPECT_EQ(calls.Submitted(), std::vector<std::int64_t>{next});
  // The thrown compression's entry was removed from the running list.
  EXPECT_THAT(RunningTasksForTest(0), IsEmpty());
}

TEST_F(TaskChannels, AFailedWorkerIsReplacedAndItsTaskNotRunAgain) {
  Start({.before_run = [](std::int64_t q, const Task& t) {
    // before_run throws outside the task's own handling, which the worker, not the task, reports.
    if (q == 0 && t.Id == 7) throw std::runtime_error("worker broke");
  }});
  utils::ReportDataToTaskChannel(CompressTask(7));
  utils::ReportDataToTaskChannel(CompressTask(8));
  // Task 8 completing shows a new worker took over queue 0.
  WaitCompleted(0, 8);
  auto errors = log.Messages(LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("Task worker panic for type 0: worker "
                            "broke\n"))
      << errors[0];
  // The message carries stack text after its first line.
  EXPECT_GT(errors[0].size(), std::string("Task worker panic for type 0: "
                                          "worker broke\n")
                                  .size());
  EXPECT_EQ(calls.Compressed(), std::vector<std::int64_t>{8});
  // Task 7 is neither completed nor run again by the new worker.
  EXPECT_FALSE(Contains(log.lines(), "[I] Completed task type: 0, ID: 7"));
  // The handled task's entry stays in the running list.
  auto running = RunningTasksForTest(0);
  ASSERT_EQ(running.size(), 1u);
  // Its entry stays because the worker stopped before the task's own cleanup.
  EXPECT_EQ(running[0].Id, 7);
  // The replacement keeps serving.
  utils::ReportDataToTaskChannel(CompressTask(9));
  // The new worker still takes fresh tasks.
  WaitCompleted(0, 9);
}

TEST_F(TaskChannels, ClearingWithNothingQueuedWritesNothing) {
  Start();
  utils::ClearTaskChannels();
  // With empty queues and nothing running, clearing logs no lines at all.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(TaskChannels, ClearingDiscardsWaitingCompressionsInQueueOrder) {
  // No workers: everything stays waiting.
  Task silent = CompressTask(12);
  // A task with no cancel function is discarded without a log line and its context is never
  // stopped.
  silent.Cancel = nullptr;
  std::vector<Task> queued = {CompressTask(11), silent, CompressTask(13)};
  for (const Task& t : queued) utils::ReportDataToTaskChannel(t);
  Task submission = CompressTask(14);
  submission.TaskType = utils::QueueSubmitIssue;
  // A waiting submission, to show that clearing leaves queue 1 alone.
  utils::ReportDataToTaskChannel(submission);

  const std::size_t mark = Mark();
  utils::ClearTaskChannels();
  const auto cleared = LinesSince(mark);
  EXPECT_EQ(
      cleared,
      (std::vector<std::string>{
          "[I] Canceled unprocessed task:  " + platform::ValueText(queued[0]),
          "[I] Canceled unprocessed task:  " + platform::ValueText(queued[2]),
      }));
  // The whole task as a record value; the context and cancel function have
  // no text.
  ASSERT_FALSE(cleared.empty());
  EXPECT_EQ(cleared[0],
            "[I] Canceled unprocessed task:  {11 1 0 {2024-03-05 14:07:09.120 "
            "1 11 error n11 i d [/a] x 15 true}  {11   report_11  0 0 0   0 "
            "0 0   0  }}");
  // Clearing cancels each discarded task through its own Cancel, which stops its context.
  EXPECT_TRUE(queued[0].Ctx.stop_requested());
  EXPECT_FALSE(queued[1].Ctx.stop_requested());
  EXPECT_TRUE(queued[2].Ctx.stop_requested());
  EXPECT_EQ(WaitingTasksForTest(0), 0u);
  EXPECT_EQ(WaitingTasksForTest(1), 1u);  // queue 1 is not touched
  EXPECT_FALSE(submission.Ctx.stop_requested());
}

// The request's texts are the client's: a line feed in them must not start a
// line of its own in the log.
TEST_F(TaskChannels, ClearingEscapesControlCharactersOfTheTask) {
  Task task = CompressTask(21);
  // A line feed followed by a forged log prefix, as a client could send.
  task.Report.Info = "i\n[E] forged";
  utils::ReportDataToTaskChannel(task);
  const std::size_t mark = Mark();
  utils::ClearTaskChannels();
  const auto cleared = LinesSince(mark);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0],
            "[I] Canceled unprocessed task:  " +
                platform::EscapeControlChars(platform::ValueText(task)));
  // The line feed is printed as \x0A, so the forged text stays inside the one log line.
  EXPECT_THAT(cleared[0], HasSubstr("i\\x0A[E] forged"));
}

TEST_F(TaskChannels, ClearingDuringACompressionCancelsItButLetsItFinish) {
  Door door;
  std::atomic<bool> running = false;
  std::atomic<bool> saw_cancel = false;
  // Task 1 waits at the door, then records whether its context was stopped while it ran.
  Start({.compress = [&](std::int64_t id, const type_def::CreateReportDto&,
                         const service::Context& ctx) {
    if (id == 1) {
      running = true;
      door.Wait();
      saw_cancel = ctx.stop_requested();
    }
    std::lock_guard lock(calls.mu);
    calls.compressed.push_back(id);
    return true;
  }});
  utils::ReportDataToTaskChannel(CompressTask(1));
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  utils::ReportDataToTaskChannel(CompressTask(2));
  utils::ReportDataToTaskChannel(CompressTask(3));

  const std::size_t mark = Mark();
  utils::ClearTaskChannels();
  const auto cleared = LinesSince(mark);
  ASSERT_EQ(cleared.size(), 3u);
  // The running compression is logged first and only with its request; the waiting tasks follow in
  // queue order.
  EXPECT_EQ(cleared[0],
            "[I] Cancel the running compression task:  {2024-03-05 "
            "14:07:09.120 1 1 error n1 i d [/a] x 15 true}");
  EXPECT_TRUE(cleared[1].starts_with("[I] Canceled unprocessed task:  {2 1 0 "))
      << cleared[1];
  EXPECT_TRUE(cleared[2].starts_with("[I] Canceled unprocessed task:  {3 1 0 "))
      << cleared[2];
  // The running entry stays listed until its compression ends.
  EXPECT_EQ(RunningTasksForTest(0).size(), 1u);

  door.Open();
  // A compression that still returns true after the cancel is handed to queue 1 as usual, so the
  // test waits for its submission.
  WaitCompleted(1, 1);
  EXPECT_TRUE(saw_cancel.load());
  // Tasks 2 and 3 were discarded before they could run.
  EXPECT_EQ(calls.Compressed(), std::vector<std::int64_t>{1});
  EXPECT_EQ(calls.Submitted(), std::vector<std::int64_t>{1});
}

}  // namespace
