#pragma once
// Report and issue rows for tests of the HTTP routes: written straight into the
// database file that a running service uses, and read back the same way. The
// test process opens the file as its own db::DB; SQLite keeps the two
// processes apart.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "type_def/models.h"

namespace testing_support {

// Points this process's db::DB at `db_file` (ADD_FAILURE when it cannot).
void OpenServiceDb(const std::string& db_file);

// A report as the service stores it: source 1, `status`, `overdue`, the event
// time and an event id made from it, progress 100 once finished.
type_def::ReportModel MakeReport(
    std::int64_t status, std::string event_time = "2024-01-01 10:00:00.000",
    std::int64_t overdue = 1);

// Inserts the row and sets its Id (ADD_FAILURE on failure).
void InsertReport(type_def::ReportModel& report);
void InsertIssue(const type_def::IssueModel& issue);

// Inserts a finished report (MakeReport's, status 3) whose archive is the
// file "<archive_dir>/report_<Id>.7z", written with a few bytes; returns it
// with its Id and FilePath.
type_def::ReportModel InsertFinishedReport(const std::string& archive_dir,
                                           std::string event_time);

// Inserts and returns the issue record of `report` (its Id, EventId and
// EventTime) in `status`, with `iid` and `title`.
type_def::IssueModel InsertIssueOf(const type_def::ReportModel& report,
                                   std::int64_t status, std::int64_t iid = 0,
                                   std::string title = "");

// The stored row of that id; Id 0 when there is none.
type_def::ReportModel ReadReport(std::int64_t id);
type_def::IssueModel ReadIssue(std::int64_t id);

// Waits until report `id` has left status 1 and 2 (compressed, failed, or
// gone); true then, false when it has not within `timeout`.
bool WaitUntilReportSettles(std::int64_t id, std::chrono::milliseconds timeout =
                                                 std::chrono::seconds(120));

// From now on, every UPDATE of table "event_report" records the columns it
// sets (triggers "UPDATE OF <column>" writing into table
// "touched_report_columns"), so a test can see which columns a route wrote.
void TrackReportColumnWrites();
// The columns written since tracking began (or since the last call), in order
// of writing, one entry per row and column.
std::vector<std::string> TakeTouchedReportColumns();

// Runs one SQL statement (ADD_FAILURE on failure).
void RunSql(std::string_view sql);

// The log lines of the service's log text as "[E] message" (level tag and
// message, source location left out).
std::vector<std::string> LogMessages(const std::string& log_text);

// The lines of `lines` from index `from` on that start with one of
// `prefixes`, in their order: what one request logged, picked out from what
// other threads of the service log meanwhile.
std::vector<std::string> PickLines(
    const std::vector<std::string>& lines, std::size_t from,
    std::initializer_list<std::string_view> prefixes);

}  // namespace testing_support
