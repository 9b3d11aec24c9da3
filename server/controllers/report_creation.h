#pragma once
// The state of the report-creation endpoint (ReportController::CreateReport)
// and its serialised creation step.
//
// A double click on a robot panel sends the same event twice at once. The
// user-report, already-recorded and duplicate rules are therefore checked once
// without the lock (so that refusals never queue behind a creation with large
// attachments) and again inside the creation step under debounceMutex, where
// the first of two racing requests creates the report and the second gets the
// reply it would have got a moment later.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controllers/report_controller.h"
#include "platform/timefmt.h"
#include "type_def/dto.h"
#include "type_def/models.h"

namespace controllers {

// The last accepted event that was not a user report: null (no event) until
// the first such creation. Replaced as a whole by the adjusted request at the
// end of each accepted non-user creation step, under debounceMutex; any thread
// may load it and gets one complete record, the old or the new. Never cleared,
// also not by a factory reset.
//
// A pointer swapped under a small lock of its own rather than
// std::atomic<std::shared_ptr>: this standard library's atomic shared pointer
// hides its lock from ThreadSanitizer, which then reports every load beside a
// store. The lock is held only for the copy, with no wait inside, so it may be
// taken while holding the process gate.
class SharedReportSlot {
 public:
  std::shared_ptr<const type_def::CreateReportDto> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const type_def::CreateReportDto> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
    // The old record is released after the lock, outside the stretch.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const type_def::CreateReportDto> value_;
};
extern SharedReportSlot lastReport;

// How close after lastReport a same-kind event counts as a duplicate.
inline constexpr std::chrono::milliseconds debounceDelay{10000};

// Makes the creation step exclusive: the attachment copies, the report row,
// the issue record, the queueing, the counter and the replacement of
// lastReport. Taken with the gate given up (platform/gate.h).
extern std::mutex debounceMutex;

// The process-wide instance whose filetaskResidualTimes counts creations;
// null until InitReportController.
extern std::unique_ptr<ReportController> reportControllerInstance;

// Makes reportControllerInstance with its counter at 10. Main thread, once at
// start-up before the routes are registered (tests: between creations, to start
// the count afresh).
void InitReportController();

// What the creation step did and what the reply carries.
struct CreationResult {
  // CodeSuccess, CodeDuplicateEvent when the repeated duplicate rule answered,
  // or CodeUserReportInProgress when the repeated user-report rule refused
  // (record empty then).
  std::int16_t code = 0;
  // True when a report was created (also when its row could not be stored:
  // record.Id is 0 then).
  bool created = false;
  // The new record, or the stored one the reply carries.
  type_def::ReportModel record;
};

// The creation step, for a request whose event time `time` was read from
// request.EventTime and that passed the checks without the lock. `request` is
// as received (LogTime not yet adjusted). Under debounceMutex:
//  0. for Source 5, the user-report rule again: one in status 1 or 2 answers
//     {CodeUserReportInProgress, not created, empty record}, with no line;
//  1. the already-recorded rule again: a stored report in the window answers
//     {CodeSuccess, not created, that record} with the warning "There are
//     similar event reports being processed: " and the request as received;
//  2. LogTime 0 becomes 15;
//  3. for Source other than 5, the duplicate rule against lastReport again:
//     {CodeDuplicateEvent, not created, stored record of lastReport's event
//     time} with the warning "There is a similar event in a short period of
//     time: ";
//  4. service::CreateReport, service::CreateIssueIntoDB with AutoUpload, a
//     compression task (Type 1, queue 0, a fresh cancellation context)
//     handed to utils::ReportDataToTaskChannel (never waits);
//  5. the counter of reportControllerInstance: decreased when not 0; at 0 set
//     to 10 and one file scan started on a thread of its own, not awaited;
//  6. for Source other than 5, lastReport replaced by the adjusted request.
// Returns {CodeSuccess, created, the new record}. Request threads; needs
// InitReportController first.
CreationResult handlerDebounceTimer(type_def::CreateReportDto request,
                                    const platform::CivilTime& time);

namespace detail {

// The bounds of the already-recorded window of an event time: the time minus
// and plus one second, "YYYY-MM-DD HH:mm:ss", the digits of the received text
// and no zone conversion.
struct RecordedWindow {
  std::string lower;
  std::string upper;
};
RecordedWindow recordedWindow(const platform::CivilTime& time);

// The stored report (lowest Id) whose event_time lies in the window of
// `time`, compared as text; nullopt when none, or when the query fails.
std::optional<type_def::ReportModel> alreadyRecorded(
    const platform::CivilTime& time);

// True when `request` (at `time`) repeats `last`: `last` holds an event, has
// the same Source and Code, and `time` minus its event time is less than
// debounceDelay, to the millisecond (every negative difference counts).
bool isDuplicate(const type_def::CreateReportDto* last,
                 const type_def::CreateReportDto& request,
                 const platform::CivilTime& time);

// The stored report (lowest Id) whose EventTime text equals `event_time`; an
// empty record (Id 0) when none, or when the query fails.
type_def::ReportModel storedEvent(const std::string& event_time);

}  // namespace detail

}  // namespace controllers
