#pragma once
// Database maintenance: the scan that refreshes the state and title of the
// issues on the tracker and keeps the report rows within the user's count and
// age limits, its schedule "tk1", and the start step that re-compresses the
// reports a previous run left unfinished.
//
// The limits are DBMaxNumber and DBMaxDay of conf::UserSettings, read at the
// start of the step that uses them; a limit of 0 or less deletes nothing. A
// report whose issue record is in status 2 (submission running) or 4 (open on
// the tracker) is never deleted, nor is its issue record. Archive files are
// not touched here. Scans are not serialised: the scheduled runs and the run
// of each registration may overlap.

#include <atomic>
#include <memory>

#include "task/scheduler.h"

namespace task {

// Holds no state of its own; callers make a fresh instance for each call.
class DbTaskService {
 public:
  // Replaces the scheduled task "tk1" ("0 30 */2 * * *": 00:30:00, 02:30:00,
  // ... 22:30:00 local time) in the process-wide scheduler, starts one scan
  // (DbTask) at once on a thread of its own, starts the scheduler (no effect
  // when it runs) and logs "Database scan task registered. task=tk1 spec=0 30
  // */2 * * *". Returns without waiting for the scan. Any thread.
  void RestartTask();

  // One database scan on the caller's thread: logs "Database scan task
  // started.", runs UpdateAllIssueStatus, DelOverMaxNumData and
  // DelOverTimeData one after the other, and logs "Database scan task
  // finished. duration=%s" with the time taken (such as 1m2.5s, 850ms). Any
  // thread.
  void DbTask();

  // Asks the tracker for the state and title of every issue record in status
  // 4 or 5. Logs "start update all issue status!", "need update issue
  // number:" with the number read, and "update issue status over." at the
  // end. A status above 0 that differs from the stored one, and a non-empty
  // title that differs from the stored one, are written, each on its own
  // column. A tracker error for one issue leaves that record as it is; an
  // unreachable tracker (kind kUnavailable, "unreachable host" in the text)
  // logs the warning "no network! break update task" and ends the refresh at
  // once, without the closing line. A failed read logs "UpdateAllIssueStatus
  // query db error: " with the error.
  void UpdateAllIssueStatus();

  // Keeps at most DBMaxNumber report rows: in at most 10 passes, reads the
  // oldest rows (ascending Id) beyond the limit, plus the protected ones the
  // previous pass left, and deletes each unprotected one with its issue
  // record. Logs "Total number of items in the query list:" with the count,
  // then per pass "Delete data exceeding the reserved quantity: " with the
  // rows deleted and "Total number of items can not delete :" with the rows
  // kept. A failed count logs "Query table failed：" and counts 0.
  void DelOverMaxNumData();

  // Deletes the report rows (with their issue records) created more than
  // DBMaxDay days ago: CreatedTime, local time as stored, compared as text
  // with now minus DBMaxDay x 24 h written as UTC "YYYY-MM-DD HH:mm:ss". A
  // cut-off before the year 1 deletes nothing. Logs "Delete data that has
  // exceeded the retention time: " with the rows read (protected ones
  // included); no line when none is older. A failed read logs the error as
  // the whole message at error level.
  void DelOverTimeData();
};

// The registered task "tk1", replaced by each registration; null before the
// first.
extern std::atomic<std::shared_ptr<const ScheduledTask>> tk1;

// The start step of database maintenance, on the main thread once, after the
// database is set up and before the archive maintenance: RestartTask, then
// every report in status 1 or 2 is compressed again, one after the other, on
// the calling thread, from a request rebuilt from its row (EventTime,
// AttchmentPaths split at ",", LogTime; Source 0) with a context that is never
// cancelled. Nothing compressed here is submitted to the tracker. A failed
// read logs "Query table failed：" with the error and compresses nothing. An
// exception escaping one compression logs "Compress queued report %v
// panic: %v\n%s" with the id, the failure and the stack, marks that report
// failed (service::MarkCompressErrorIfRunning) and the loop goes on. Returns
// after the last one.
void StartDbMaintenance();

}  // namespace task
