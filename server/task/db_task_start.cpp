// Registration of the database scan "tk1" and the start step of database
// maintenance with its re-compression of unfinished reports.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/log.h"
#include "db/store.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/stack_trace.h"
#include "service/archives/progress.h"
#include "service/compress_pipeline.h"
#include "task/db_task.h"
#include "task/task_test_hooks.h"
#include "type_def/dto.h"
#include "type_def/models.h"

namespace task {

std::atomic<std::shared_ptr<const ScheduledTask>> tk1;

namespace {

constexpr const char* kTaskName = "tk1";
constexpr const char* kTaskSpec = "0 30 */2 * * *";

platform::HookSlot<TaskHook> scan_override;
platform::HookSlot<RecompressHook> recompress_override;

// One database scan as the schedule and a registration start it.
void RunDbScan() {
  if (auto scan = scan_override.Get()) {
    scan();
    return;
  }
  DbTaskService().DbTask();
}

// The client's paths as creation joined them; an empty text is no path at
// all, not one empty path.
std::vector<std::string> SplitPaths(std::string_view joined) {
  std::vector<std::string> paths;
  if (joined.empty()) return paths;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = joined.find(',', start);
    paths.emplace_back(joined.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return paths;
}

// The request a compression needs, rebuilt from the stored row. Source stays
// 0: nobody is waiting for a report that outlived its process.
type_def::CreateReportDto RequestFromRow(const type_def::ReportModel& row) {
  type_def::CreateReportDto request;
  request.EventTime = row.EventTime;
  request.AttchmentPaths = SplitPaths(row.AttchmentPaths);
  request.LogTime = row.LogTime;
  return request;
}

void Recompress(const type_def::ReportModel& row) {
  const type_def::CreateReportDto request = RequestFromRow(row);
  const service::Context never_cancelled;
  try {
    // The result is not looked at: nothing compressed here is submitted.
    if (auto compress = recompress_override.Get()) {
      (void)compress(row.Id, request, never_cancelled);
    } else {
      (void)service::CompressBusinessProcessing(row.Id, request,
                                                never_cancelled);
    }
  } catch (...) {
    conf::LogError("Compress queued report %v panic: %v\n%s", row.Id,
                   platform::FailureText(std::current_exception()),
                   platform::StackText());
    service::MarkCompressErrorIfRunning(row.Id);
  }
}

}  // namespace

void DbTaskService::RestartTask() {
  RegisterMaintenanceTask(
      {kTaskName, kTaskSpec, RunDbScan, "Database scan", &tk1});
}

void StartDbMaintenance() {
  DbTaskService().RestartTask();
  auto rows = db::ReadRows<type_def::ReportModel>(db::Query().WhereIn(
      "Status",
      {type_def::ReportStatusCreated, type_def::ReportStatusCompressing}));
  if (!rows.ok()) {
    conf::LogInfo("Query table failed：", rows.error());
    return;
  }
  for (const type_def::ReportModel& row : *rows) Recompress(row);
}

TaskHook SetDbScanForTest(TaskHook scan) {
  return scan_override.Exchange(std::move(scan));
}

RecompressHook SetRecompressForTest(RecompressHook compress) {
  return recompress_override.Exchange(std::move(compress));
}

}  // namespace task
