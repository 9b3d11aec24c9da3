#pragma once
// Archive maintenance: the file scan that keeps the report archives within the
// user's count and age limits and the report rows in step with the report
// folder, its schedule "tk2", and the watch on the report folder that starts a
// scan 2 seconds after the last of a series of removals.
//
// The report folder is <TulmWsPath>/reports, read at the moment of use; the
// limits are FileMaxNumber and FileMaxDay of conf::UserSettings, read once at
// the start of each scan. Scans are not serialised: the scheduled runs, the
// run of each registration, the debounce timer's runs and the callers' own may
// overlap.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/timer.h"
#include "task/scheduler.h"
#include "type_def/models.h"

namespace task {

// Holds no state of its own; callers make a fresh instance for each call.
class FileTaskService {
 public:
  // Replaces the scheduled task "tk2" ("0 0 */2 * * *": 00:00:00, 02:00:00,
  // ... 22:00:00 local time) in the process-wide scheduler, starts one file
  // scan at once on a thread of its own, starts the scheduler (no effect when
  // it runs) and logs "File scan task registered. task=tk2 spec=0 0 */2 * * *".
  // Returns without waiting for the scan. Any thread.
  void RestartTask();

  // One file scan on the caller's thread, returning when it is done:
  //  - logs "File scan task started.";
  //  - count limit: of the reports whose archive is kept (Overdue 1, Status 3,
  //    7 or 8, in the database's order) all but the last FileMaxNumber are
  //    expired, from the last of them back to the first: archive removed,
  //    Overdue 2 (a negative FileMaxNumber expires nothing);
  //  - per-row pass over the same rows: a row just expired pauses 1 s; a report
  //    past the age limit (created more than FileMaxDay x 86400 s ago, or with
  //    an unreadable creation time, which logs "error in parse time: %s") is
  //    expired likewise and pauses 1 s; else a missing archive gets Status 6, a
  //    failed 7-Zip test Status 7, a file without the owner-read bit Status 8,
  //    each without a pause; a sound archive pauses 1 s and keeps its row;
  //  - age pass: every other report with Overdue 1 and Status not 6 (also those
  //    being compressed or failed) past the age limit gets Overdue 2, its file
  //    kept;
  //  - orphan pass: every entry of the report folder whose name (without a
  //    final ".7z" or ".zip") is no report's event id is removed (files, links,
  //    empty folders; a folder with content stays), logging "Successfully
  //    deleted files that do not have a database：%v"; the temporary archive of
  //    a running compression (".<event id><ext>.tmp<ext>" while that report is
  //    in status 1 or 2) is kept;
  //  - drops the page cache ("exec clear cache cmd err:" on failure);
  //  - logs "File scan task finished. duration=%s" (such as 1m2.5s, 850ms).
  // Each write names its one column (Overdue or Status), so what another
  // writer changes in the row meanwhile is kept. A failed expiry write logs
  // "Failed to update expired automatic deletion status: " with the error; a
  // failed archive query logs "Query table failed：" with it. Any thread.
  void FileTask();

  // The folder watch, on the caller's thread: an inotify watch on the report
  // folder (only its own entries) reacting to removals alone (an entry
  // deleted, or the folder itself); each one calls handleDebouncedEvent. Logs
  // "Watcher successful" once the watch is in place, "The folder does not
  // exist. Stop listening" when a removal finds the folder gone (then it
  // waits for the folder, looking every 5 s of the process clock), "Watcher
  // errors：" with the error for a watcher error (an overflowed event queue).
  // When the watch cannot be added to an existing folder, logs "Add folder
  // watch failed: " with the error (once, until the error changes or a watch
  // was in place) and tries again every 5 s. Returns only when the watcher
  // cannot be created ("Create listening failed: " with the error) or its
  // event stream fails. One per process, on a thread of its own.
  void MonitorFolder();
};

// The registered task "tk2", replaced by each registration; null before the
// first.
extern std::atomic<std::shared_ptr<const ScheduledTask>> tk2;

// Quiet time of the folder watch before a scan: 2 seconds.
extern const std::chrono::nanoseconds debounceDelay;

// The armed debounce timer, or null before the first removal event. Guarded
// by debounceMutex.
extern std::shared_ptr<platform::OneShotTimer> debounceTimer;
extern std::mutex debounceMutex;

// The 7-Zip test of one archive: runs "<7zzs> t <path>" through "/bin/bash"
// "-c" with no input and its output discarded (a path quoted for the shell
// only when it holds a character the shell treats specially). True (damaged)
// when the run cannot start or ends with any status but 0, a warning exit 1
// included; that logs "The file is damaged: %v" with the failure. <7zzs> is
// <executable folder>/../env/7zip/7zzs. Any thread.
bool isZipCorrupted(const std::string& path);

// True when the file at `path` (links followed) has the owner-read bit 0400;
// false when it lacks it or cannot be looked up. The process's own rights play
// no part. Any thread.
bool fileIsReadPermission(const std::string& path);

// Writes the named `columns` (field or column names) of `record` to its row by
// Id; logs "Failed to modify file status: " with the error when that fails.
// Any thread.
void UpdateDatabase(type_def::ReportModel record,
                    const std::vector<std::string>& columns);

// (Re)arms the debounce timer under debounceMutex: stops the armed one (a timer
// that has fired is not affected) and arms a new one of debounceDelay, which
// logs "Start executing file scanning task." and runs one file scan on a
// thread of its own. Any thread.
void handleDebouncedEvent();

// The start step of archive maintenance: RestartTask, then MonitorFolder on a
// thread of its own. Main thread, once, at start-up after the database is set
// up.
void StartFileMaintenance();

}  // namespace task
