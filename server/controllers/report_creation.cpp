#include "controllers/report_creation.h"

#include <system_error>
#include <utility>

#include "conf/log.h"
#include "controllers/reply.h"
#include "controllers/report_creation_test_hooks.h"
#include "db/store.h"
#include "platform/format.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/text.h"
#include "service/collection/context.h"
#include "service/collection/event_time.h"
#include "service/collection/report_create.h"
#include "service/tracker/issue_record.h"
#include "task/file_task.h"
#include "type_def/codes.h"
#include "type_def/json_codec.h"
#include "utils/task_channels.h"

namespace controllers {

SharedReportSlot lastReport;
std::mutex debounceMutex;
std::unique_ptr<ReportController> reportControllerInstance;

void InitReportController() {
  // A creation step holds the mutex while it logs, writes rows and waits for
  // its copy threads, which need the gate: the gate is given up first.
  platform::GateRelease idle;
  std::lock_guard lock(debounceMutex);
  reportControllerInstance = std::make_unique<ReportController>();
  reportControllerInstance->filetaskResidualTimes = 10;
}

namespace {

constexpr char kBadEventTime[] =
    "Can not format eventTime by layout YYYY-MM-DD HH:mm:ss.SSS";

platform::HookSlot<FileScanStart>& FileScanStartSlot() {
  static platform::HookSlot<FileScanStart> slot;
  return slot;
}

platform::HookSlot<CreationStepObserver>& CreationStepObserverSlot() {
  static platform::HookSlot<CreationStepObserver> slot;
  return slot;
}

CreationResult AnswerAlreadyRecorded(const type_def::CreateReportDto& received,
                                     type_def::ReportModel stored) {
  conf::LogWarn("There are similar event reports being processed: ",
                platform::LoggedValueText(received));
  return {type_def::CodeSuccess, false, std::move(stored)};
}

CreationResult AnswerDuplicate(const type_def::CreateReportDto& last) {
  type_def::ReportModel stored = detail::storedEvent(last.EventTime);
  conf::LogWarn("There is a similar event in a short period of time: ",
                platform::LoggedValueText(stored));
  return {type_def::CodeDuplicateEvent, false, std::move(stored)};
}

// One archive scan on a thread of its own; the creation step does not wait
// for it.
void StartFileScan() {
  if (FileScanStart start = FileScanStartSlot().Get()) {
    start();
    return;
  }
  try {
    platform::StartThread([] { task::FileTaskService().FileTask(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the scan is skipped rather than run here, where it
    // would hold up every creation behind this one for minutes. The next one
    // comes with the schedule or the folder watch.
    conf::LogError("Start file scan failed: ", e.what());
  }
}

// Steps 4 to 6 of the creation step; debounceMutex is held.
type_def::ReportModel CreateLocked(const type_def::CreateReportDto& request) {
  type_def::ReportModel record = service::CreateReport(request);
  // A report whose row was not stored (Id 0) gets neither an issue record nor
  // a compression: the record would take a fresh id that belongs to no report
  // and that a later report's own issue record would then collide with, and
  // the compression would find no row to work on.
  if (record.Id != 0) {
    (void)service::CreateIssueIntoDB(record, request.AutoUpload);

    service::CancellableContext signal = service::WithCancel();
    utils::Task task;
    task.Id = record.Id;
    task.Type = utils::TaskTypeCompress;
    task.TaskType = utils::QueueCompress;
    task.Report = request;
    task.ReportModel = record;
    task.Ctx = std::move(signal.ctx);
    task.Cancel = std::move(signal.cancel);
    utils::ReportDataToTaskChannel(std::move(task));
  }

  int& residual = reportControllerInstance->filetaskResidualTimes;
  if (residual != 0) {
    --residual;
  } else {
    residual = 10;
    StartFileScan();
  }
  return record;
}

}  // namespace

FileScanStart SetFileScanStartForTest(FileScanStart start) {
  return FileScanStartSlot().Exchange(std::move(start));
}

CreationStepObserver SetCreationStepObserverForTest(
    CreationStepObserver observer) {
  return CreationStepObserverSlot().Exchange(std::move(observer));
}

namespace detail {

RecordedWindow recordedWindow(const platform::CivilTime& time) {
  std::chrono::sys_seconds t = platform::FromCivilUtcSeconds(time);
  return {platform::FormatSeconds(
              platform::ToCivilUtcSeconds(t - std::chrono::seconds(1))),
          platform::FormatSeconds(
              platform::ToCivilUtcSeconds(t + std::chrono::seconds(1)))};
}

std::optional<type_def::ReportModel> alreadyRecorded(
    const platform::CivilTime& time) {
  RecordedWindow window = recordedWindow(time);
  type_def::ReportModel stored;
  db::Query query;
  query.Where("EventTime__gte", window.lower)
      .Where("EventTime__lte", window.upper);
  // A failed query counts as no match: the request is then judged by the
  // other rules, as a creation would be.
  if (!db::ReadOne(stored, query).ok() || stored.Id <= 0) return std::nullopt;
  return stored;
}

bool isDuplicate(const type_def::CreateReportDto* last,
                 const type_def::CreateReportDto& request,
                 const platform::CivilTime& time) {
  if (last == nullptr || last->EventTime.empty()) return false;
  if (last->Source != request.Source || last->Code != request.Code) {
    return false;
  }
  std::optional<platform::CivilTime> last_time =
      service::detail::readEventTime(last->EventTime);
  if (!last_time) return false;  // only accepted (readable) events get here
  auto millis = [](const platform::CivilTime& c) {
    return std::chrono::milliseconds(
               platform::FromCivilUtcSeconds(c).time_since_epoch()) +
           std::chrono::milliseconds(c.nanos / 1000000);
  };
  return millis(time) - millis(*last_time) < debounceDelay;
}

type_def::ReportModel storedEvent(const std::string& event_time) {
  type_def::ReportModel stored;
  // No row and a failed read both answer with the empty record.
  if (!db::ReadOne(stored, db::Query().Where("EventTime", event_time)).ok()) {
    return type_def::ReportModel{};
  }
  return stored;
}

}  // namespace detail

CreationResult handlerDebounceTimer(type_def::CreateReportDto request,
                                    const platform::CivilTime& time) {
  if (CreationStepObserver observe = CreationStepObserverSlot().Get()) {
    observe();
  }
  // The step writes log lines and database rows while it holds the mutex, so
  // the gate is given up before the mutex is taken (platform/gate.h), and
  // taken back inside it: the step's own work is computation like any other.
  platform::GateRelease idle;
  std::lock_guard lock(debounceMutex);
  platform::GateHold busy;

  // Another request may have been created while this one waited for the
  // mutex: the checks run again, in their order, so that the later request
  // gets the answer it would have got a moment later.
  if (request.Source == type_def::ReportSourceUser &&
      service::UserReportInProgress() > 0) {
    return {type_def::CodeUserReportInProgress, false, {}};
  }
  if (auto stored = detail::alreadyRecorded(time)) {
    return AnswerAlreadyRecorded(request, std::move(*stored));
  }
  if (request.LogTime == 0) request.LogTime = 15;
  const bool user = request.Source == type_def::ReportSourceUser;
  if (!user) {
    std::shared_ptr<const type_def::CreateReportDto> last = lastReport.load();
    if (detail::isDuplicate(last.get(), request, time)) {
      return AnswerDuplicate(*last);
    }
  }

  type_def::ReportModel record = CreateLocked(request);
  // Replaced before the mutex is released, so that the next creation step is
  // judged against this event.
  if (!user) {
    lastReport.store(
        std::make_shared<const type_def::CreateReportDto>(std::move(request)));
  }
  return {type_def::CodeSuccess, true, std::move(record)};
}

void ReportController::CreateReport(web::Context& context) {
  type_def::CreateReportDto request;
  if (platform::Error err = type_def::DecodeJson(context.request.body, request);
      !err.ok()) {
    conf::LogError(platform::EscapeControlChars(err.text()));
  }

  std::optional<platform::CivilTime> time =
      service::detail::readEventTime(request.EventTime);
  if (!time) {
    conf::LogError("error in parse event time: %v",
                   platform::EscapeControlChars(request.EventTime));
    type_def::CommonRes res;
    res.Code = type_def::CodeInvalidInput;
    res.Msg = kBadEventTime;
    (void)ServeJson(context, res);
    return;
  }

  const bool user = request.Source == type_def::ReportSourceUser;
  if (user && service::UserReportInProgress() > 0) {
    type_def::CommonRes res;
    res.Code = type_def::CodeUserReportInProgress;
    (void)ServeJson(context, res);
    return;
  }

  // The last report is read before the store is asked: a creation step stores
  // its row before it replaces lastReport, so an event seen here is also seen
  // by the query below. Read after the query, a step that ran in between (the
  // query gives the gate up, and the turn back may come late) would make a
  // copy of the very event it created look like a duplicate.
  const std::shared_ptr<const type_def::CreateReportDto> last =
      lastReport.load();
  CreationResult result;
  if (auto stored = detail::alreadyRecorded(*time)) {
    result = AnswerAlreadyRecorded(request, std::move(*stored));
  } else if (!user && detail::isDuplicate(last.get(), request, *time)) {
    result = AnswerDuplicate(*last);
  } else {
    result = handlerDebounceTimer(std::move(request), *time);
  }

  if (result.code == type_def::CodeUserReportInProgress) {
    // The same refusal as before the step: Data null, no log line.
    type_def::CommonRes res;
    res.Code = type_def::CodeUserReportInProgress;
    (void)ServeJson(context, res);
    return;
  }
  platform::Error err = ServeJson(
      context, type_def::CommonResWithData(result.code, result.record));
  // An already-recorded answer is written without a log line, like the
  // refusals before it.
  if (!err.ok() &&
      (result.created || result.code == type_def::CodeDuplicateEvent)) {
    conf::LogError("CreateReport", err);
  }
}

}  // namespace controllers
