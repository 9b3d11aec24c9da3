/*
 * Builds, stores and reads report and issue rows in the database of a running service, so tests of
 * its HTTP routes can set up state and check what the service wrote. OpenServiceDb points this
 * process's db at the file, and the other helpers read and write through it. MakeReport only
 * builds a row: InsertReport and InsertIssue store rows, and InsertFinishedReport and
 * InsertIssueOf chain them. TrackReportColumnWrites adds triggers that fill a table, and
 * TakeTouchedReportColumns drains it, so they are called in that order. LogMessages and PickLines
 * parse the service's log text. Every failure is reported with ADD_FAILURE rather than thrown, so
 * the test keeps running.
 */
#include "support/report_rows.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "db/store.h"
#include "support/archive_fixture.h"
#include "support/eventually.h"

namespace testing_support {

void OpenServiceDb(const std::string& db_file) {
  if (auto err = db::OpenDB(db_file); !err.ok()) {
    ADD_FAILURE() << "open " << db_file << ": " << err.text();
  }
}

type_def::ReportModel MakeReport(std::int64_t status, std::string event_time,
                                 std::int64_t overdue) {
  type_def::ReportModel r;
  r.Type = "error";
  r.Name = "axis overload";
  r.Source = type_def::ReportSourceController;
  r.Code = 100;
  r.Overdue = overdue;
  r.Status = status;
  // Any status at or above Compressed gets progress 100 and every lower one gets 0.
  r.Progress = status >= type_def::ReportStatusCompressed ? 100 : 0;
  r.EventTime = std::move(event_time);
  r.CreatedTime = r.EventTime;
  // Keeps only the digits of the first 19 characters, which leaves out the milliseconds. The 14
  // digits YYYYMMDDhhmmss become report_YYYYMMDD_hh_mm_ss. With fewer than 12 digits, substr
  // throws std::out_of_range.
  std::string stamp;
  for (char c : r.EventTime.substr(0, 19)) {
    if (c >= '0' && c <= '9') stamp += c;
  }
  r.EventId = "report_" + stamp.substr(0, 8) + "_" + stamp.substr(8, 2) + "_" +
              stamp.substr(10, 2) + "_" + stamp.substr(12, 2);
  r.LogTime = 15;
  return r;
}

void InsertReport(type_def::ReportModel& report) {
  auto id = db::InsertRow(report);
  if (!id.ok()) ADD_FAILURE() << "insert report: " << id.error().text();
}

void InsertIssue(const type_def::IssueModel& issue) {
  // A mutable copy lets a const issue be passed to InsertRow, and nothing the insert changes
  // reaches the caller.
  type_def::IssueModel copy = issue;
  auto id = db::InsertRow(copy);
  if (!id.ok()) ADD_FAILURE() << "insert issue: " << id.error().text();
}

type_def::ReportModel InsertFinishedReport(const std::string& archive_dir,
                                           std::string event_time) {
  type_def::ReportModel r =
      MakeReport(type_def::ReportStatusCompressed, std::move(event_time));
  // The insert must come first because the archive name uses the Id it assigned. The path is then
  // stored with a separate UPDATE.
  InsertReport(r);
  r.FilePath = archive_dir + "/report_" + std::to_string(r.Id) + ".7z";
  WriteFile(r.FilePath, "archive bytes");
  RunSql("UPDATE event_report SET file_path = '" + r.FilePath +
         "' WHERE id = " + std::to_string(r.Id));
  return r;
}

type_def::IssueModel InsertIssueOf(const type_def::ReportModel& report,
                                   std::int64_t status, std::int64_t iid,
                                   std::string title) {
  type_def::IssueModel issue;
  // The issue row takes the report's Id, so ReadIssue(report.Id) finds it.
  issue.Id = report.Id;
  issue.EventId = report.EventId;
  issue.EventTime = report.EventTime;
  issue.Status = status;
  issue.Iid = iid;
  issue.Title = std::move(title);
  InsertIssue(issue);
  return issue;
}

type_def::ReportModel ReadReport(std::int64_t id) {
  type_def::ReportModel r;
  (void)db::ReadOne(r, db::Query().Where("Id", id));
  return r;
}

bool WaitUntilReportSettles(std::int64_t id,
                            std::chrono::milliseconds timeout) {
  return Eventually(
      [id] {
        // Each poll reads the row again. Any status other than Created and Compressing counts as
        // settled.
        const std::int64_t status = ReadReport(id).Status;
        return status != type_def::ReportStatusCreated &&
               status != type_def::ReportStatusCompressing;
      },
      timeout);
}

type_def::IssueModel ReadIssue(std::int64_t id) {
  type_def::IssueModel r;
  (void)db::ReadOne(r, db::Query().Where("Id", id));
  return r;
}

void RunSql(std::string_view sql) {
  auto done = db::RunStatement(sql, {});
  if (!done.ok()) ADD_FAILURE() << sql << ": " << done.error().text();
}

// Adds one trigger per column of ReportModel. IF NOT EXISTS makes a second call add nothing, so
// each column is still recorded once per update.
void TrackReportColumnWrites() {
  RunSql(
      "CREATE TABLE IF NOT EXISTS touched_report_columns (id INTEGER PRIMARY "
      "KEY AUTOINCREMENT, name TEXT)");
  platform::ForEachField<type_def::ReportModel>([](const auto& f) {
    // id gets no trigger, so a change of id is never recorded.
    if (f.column == "id") return;
    std::string column(f.column);
    RunSql("CREATE TRIGGER IF NOT EXISTS touched_" + column +
           " AFTER UPDATE OF `" + column +
           "` ON event_report BEGIN INSERT INTO touched_report_columns "
           "(name) VALUES ('" +
           column + "'); END");
  });
}

namespace {

// The one column of the tracking table, read through the store.
struct TouchedColumn {
  // Maps the tracking table for db::ReadRows. Its autoincrement id gives the order of writing.
  std::int64_t Id = 0;
  std::string Name;
  static constexpr std::string_view TableName() {
    return "touched_report_columns";
  }
  static constexpr auto Fields() {
    return std::make_tuple(
        platform::MakeField("Id", "Id", "id", &TouchedColumn::Id),
        platform::MakeField("Name", "Name", "name", &TouchedColumn::Name));
  }
};

}  // namespace

std::vector<std::string> TakeTouchedReportColumns() {
  std::vector<std::string> out;
  // Rows are ordered by id, which gives the order in which the triggers inserted them.
  auto rows = db::ReadRows<TouchedColumn>(db::Query().OrderBy("id"));
  if (!rows.ok()) {
    // On a failed read the table is left as it is, so the entries are still there for a later
    // call.
    ADD_FAILURE() << "read touched columns: " << rows.error().text();
    return out;
  }
  for (const auto& r : *rows) out.push_back(r.Name);
  // Clearing the table makes the next call return only later writes.
  RunSql("DELETE FROM touched_report_columns");
  return out;
}

std::vector<std::string> LogMessages(const std::string& log_text) {
  // Expects a time with milliseconds, two spaces, the level tag, a bracketed location, two spaces,
  // then the message. Group 1 is the tag and group 2 the message. The static is compiled once.
  static const std::regex kLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  (\[[IWEC]\]) \[[^\]]*\]  (.*))");
  std::vector<std::string> out;
  std::istringstream in(log_text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Lines that do not match the whole pattern, such as continuation lines, are dropped.
    if (std::regex_match(line, m, kLine))
      out.push_back(m.str(1) + " " + m.str(2));
  }
  return out;
}

std::vector<std::string> PickLines(
    const std::vector<std::string>& lines, std::size_t from,
    std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  // A `from` at or past the end gives an empty result.
  for (std::size_t i = from; i < lines.size(); ++i) {
    for (std::string_view prefix : prefixes) {
      if (lines[i].starts_with(prefix)) {
        out.push_back(lines[i]);
        // The break keeps a line that matches several prefixes from being added more than once.
        break;
      }
    }
  }
  return out;
}

}  // namespace testing_support
