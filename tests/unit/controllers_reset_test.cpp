// The factory reset in-process, with compressions waiting in the queue: they
// are cancelled and discarded, the report rows and the report folder go, the
// issue records and the working folder stay, and ids are not reused.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "conf/config_test_hooks.h"
#include "controllers/report_controller.h"
#include "db/schema.h"
#include "db/store.h"
#include "service/collection/context.h"
#include "support/scratch.h"
#include "type_def/models.h"
#include "utils/task_channels.h"
#include "utils/task_channels_test_hooks.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ScratchDir;
using type_def::IssueModel;
using type_def::ReportModel;

// Joins every body piece in order, so a whole reply can be compared as one string.
std::string Body(const web::Context &c) {
  std::string out;
  for (const auto &piece : c.response.body()) out += piece.bytes();
  return out;
}

// Each test starts with three report rows and an issue record under each report's id, plus files
// in and beside the reports folder.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database sits under tulm_ws, which the folder hook below makes the first workspace
    // folder.
    dir.Mkdir("tulm_ws/db");
    ASSERT_TRUE(db::OpenDB(dir / "tulm_ws/db/storage.db").ok());
    auto tables = db::detail::ServiceTables();
    ASSERT_TRUE(tables.ok());
    std::ostringstream listing;
    ASSERT_TRUE(db::detail::SyncSchema(*tables, listing).ok());
    // Each issue copies r.Id after InsertRow has set it, so report and issue share ids 1 to 3; the
    // last check of the first test relies on this.
    for (int i = 1; i <= 3; ++i) {
      ReportModel r;
      r.EventId = "report_" + std::to_string(i);
      r.Status = type_def::ReportStatusCreated;
      r.Overdue = type_def::ReportOverdueRetained;
      ASSERT_TRUE(db::InsertRow(r).ok());
      IssueModel issue;
      issue.Id = r.Id;
      issue.EventId = r.EventId;
      issue.Status = type_def::IssueStatusCreated;
      ASSERT_TRUE(db::InsertRow(issue).ok());
      issues.push_back(issue);
    }
    // A finished archive and a hidden temporary file in the reports folder, both expected to go;
    // the staged file under cacheDownload is expected to stay.
    dir.Write("tulm_ws/reports/report_1.7z", "archive");
    dir.Write("tulm_ws/reports/.report_2.tmp.7z", "half");
    dir.Write("cacheDownload/tmp_report_3/a.log", "staged");
  }

  // Nothing in the tests depends on this body: every reply checked is the same.
  web::Context Reset() {
    web::Context c;
    c.request.method = "POST";
    c.request.path = "/api/report/reset";
    c.request.body = "{\"ignored\":true}";
    controllers::ReportController().RestoreFactorySettings(c);
    return c;
  }

  // Members are built in order, so dir exists before the folder hook takes its paths, and the
  // hooks undo their setting when each test ends.
  ScratchDir dir;
  conf::ScopedWorkspaceFolders folders{dir / "tulm_ws", dir.Mkdir("vandry_ws")};
  utils::detail::ScopedTaskChannels channels;
  std::vector<IssueModel> issues;
};

// Three compressions are queued, each with its own cancellable context, and one submission goes to
// another queue.
TEST_F(ResetTest, WaitingCompressionsAreDiscardedAndTheStoreEmptied) {
  std::vector<service::Context> contexts;
  for (std::int64_t id = 1; id <= 3; ++id) {
    auto cancellable = service::WithCancel();
    contexts.push_back(cancellable.ctx);
    utils::Task task;
    task.Id = id;
    task.Type = utils::TaskTypeCompress;
    task.TaskType = utils::QueueCompress;
    task.Ctx = cancellable.ctx;
    task.Cancel = cancellable.cancel;
    utils::ReportDataToTaskChannel(std::move(task));
  }
  utils::Task submission;
  submission.Id = 1;
  submission.TaskType = utils::QueueSubmitIssue;
  utils::ReportDataToTaskChannel(submission);
  // Queue 0 holds only the three compressions; the submission is counted on queue 1 further down.
  ASSERT_EQ(utils::detail::WaitingTasksForTest(0), 3u);

  LogCapture log;
  auto c = Reset();
  EXPECT_EQ(c.response.status(), 200);
  // Code 1 with null Data and an empty Msg is the success reply, given here and in the other
  // tests.
  EXPECT_EQ(Body(c), R"({"Code":1,"Data":null,"Msg":""})");

  // The waiting compressions are cancelled and gone, in queue order; the
  // submission queue is left alone. The message ends in a blank and the task
  // follows after one more.
  EXPECT_EQ(utils::detail::WaitingTasksForTest(0), 0u);
  EXPECT_EQ(utils::detail::WaitingTasksForTest(1), 1u);
  for (const auto &ctx : contexts) EXPECT_TRUE(ctx.stop_requested());
  auto lines = log.lines();
  // One line per cancelled task; the expected prefix carries the task id, counting 1 to 3, so a
  // different order fails.
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("[I] Canceled unprocessed task:  {" +
                                 std::to_string(i + 1) + " 1 0 ",
                             0),
              0u)
        << lines[i];
  }

  // Every report row is gone, while each issue record is still read back with its own EventId.
  auto count = db::CountRows<ReportModel>(db::Query());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  for (const auto &issue : issues) {
    IssueModel stored;
    EXPECT_TRUE(db::ReadOne(stored, db::Query().Where("Id", issue.Id)).ok());
    EXPECT_EQ(stored.EventId, issue.EventId);
  }
  EXPECT_FALSE(fs::exists(dir / "tulm_ws/reports"));
  EXPECT_EQ(testing_support::ReadFile(dir / "cacheDownload/tmp_report_3/a.log"),
            "staged");

  // Ids are not handed out again: a new report never meets an old issue
  // record under its id.
  ReportModel next;
  next.EventId = "report_4";
  auto id = db::InsertRow(next);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 4);
}

// The trigger makes each delete on event_report abort with the given message, so clearing the
// table fails.
TEST_F(ResetTest, AFailedDeleteIsLoggedAndTheFolderStillGoes) {
  ASSERT_TRUE(db::RunStatement("CREATE TRIGGER keep BEFORE DELETE ON "
                               "event_report BEGIN SELECT RAISE(ABORT, "
                               "'rows are kept'); END",
                               {})
                  .ok());
  LogCapture log;
  // The failure does not change the reply, the folder is still removed, and all three rows remain.
  auto c = Reset();
  EXPECT_EQ(Body(c), R"({"Code":1,"Data":null,"Msg":""})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[E] Clearing table failed: rows are kept"});
  EXPECT_FALSE(fs::exists(dir / "tulm_ws/reports"));
  auto count = db::CountRows<ReportModel>(db::Query());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 3);
}

// With no tasks queued and no reports folder, the reset logs nothing and still succeeds.
TEST_F(ResetTest, WithNothingQueuedAndNoReportFolderNothingIsLogged) {
  fs::remove_all(dir / "tulm_ws/reports");
  LogCapture log;
  EXPECT_EQ(Body(Reset()), R"({"Code":1,"Data":null,"Msg":""})");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
