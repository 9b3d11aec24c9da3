// The database scan: issue refresh from the tracker and the two retention
// limits of the report rows.

#include "task/db_task.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conf/log.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/timefmt.h"
#include "service/tracker/issue_record.h"
#include "service/tracker/tracker.h"
#include "type_def/models.h"

namespace task {
namespace {

using type_def::IssueModel;
using type_def::ReportModel;

constexpr int kMaxPasses = 10;
constexpr std::int64_t kSecondsPerDay = 86400;

bool IsProtectedIssueStatus(std::int64_t status) {
  return status == type_def::IssueStatusSubmitting ||
         status == type_def::IssueStatusOpened;
}

// Deletes the report row and then its issue record, unless that record is
// being submitted or open on the tracker. True when the row was kept.
//
// A lookup that fails for another reason than "no record" keeps the row too:
// a database busy for a moment must not cost a report whose issue is on the
// tracker.
bool DeleteUnlessProtected(const ReportModel& row) {
  IssueModel issue;
  platform::Error err = db::ReadOne(issue, db::Query().Where("Id", row.Id));
  const bool found = err.ok();
  if (!found && !db::IsNoRow(err)) return true;
  if (found && IsProtectedIssueStatus(issue.Status)) return true;
  // Failed deletions are not reported: the next scan meets the row again.
  (void)db::DeleteRow(row);
  if (found) (void)db::DeleteRow(issue);
  return false;
}

// The number of report rows; 0 after a failed count, which is logged.
std::int64_t CountReports() {
  auto count = db::CountRows<ReportModel>(db::Query());
  if (!count.ok()) {
    conf::LogInfo("Query table failed：", count.error());
    return 0;
  }
  return *count;
}

// "YYYY-MM-DD HH:mm:ss" in UTC of `max_day` days before `now`; nullopt when
// that lies before the year 1. Worked out in whole seconds and 128 bits, so
// no limit from the settings wraps around into a later time.
std::optional<std::string> CutOffText(platform::TimePoint now,
                                      std::int64_t max_day) {
  using std::chrono::sys_seconds;
  const __int128 now_s =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const __int128 cut = now_s - static_cast<__int128>(max_day) * kSecondsPerDay;
  const __int128 earliest = platform::FromCivilUtcSeconds(platform::CivilTime{})
                                .time_since_epoch()
                                .count();
  if (cut < earliest) return std::nullopt;
  return platform::FormatSeconds(platform::ToCivilUtcSeconds(
      sys_seconds{std::chrono::seconds(static_cast<std::int64_t>(cut))}));
}

}  // namespace

void DbTaskService::DbTask() {
  platform::Clock& clock = platform::GetClock();
  const auto started = clock.SteadyNow();
  conf::LogInfo("Database scan task started.");
  UpdateAllIssueStatus();
  DelOverMaxNumData();
  DelOverTimeData();
  conf::LogInfo("Database scan task finished. duration=%s",
                platform::DurationText(clock.SteadyNow() - started));
}

void DbTaskService::UpdateAllIssueStatus() {
  conf::LogInfo("start update all issue status!");
  std::vector<IssueModel> issues;
  auto read = db::ReadRows<IssueModel>(
      db::Query()
          .Where("Status", type_def::IssueStatusClosed)
          .OrWhere("Status", type_def::IssueStatusOpened));
  if (read.ok()) {
    issues = std::move(*read);
  } else {
    conf::LogError("UpdateAllIssueStatus query db error: ", read.error());
  }
  conf::LogInfo("need update issue number:", issues.size());
  for (const IssueModel& issue : issues) {
    auto remote = service::QuerySimpleByIssueId(issue.Iid);
    if (!remote.ok()) {
      if (remote.error().code() == platform::ErrorCode::kUnavailable) {
        conf::LogWarn("no network! break update task");
        return;
      }
      continue;  // this issue stays as it is
    }
    // Compared with the record as read: the writes name their one column, so
    // a change made meanwhile by a submission is only overwritten where the
    // tracker says otherwise.
    if (remote->status > 0 && remote->status != issue.Status) {
      (void)service::UpdateIssueStatusInDB(issue.Id, remote->status);
    }
    if (!remote->title.empty() && remote->title != issue.Title) {
      (void)service::UpdateIssueTitleInDB(issue.Id, remote->title);
    }
  }
  conf::LogInfo("update issue status over.");
}

void DbTaskService::DelOverMaxNumData() {
  const std::int64_t max = conf::UserSettings.DBMaxNumber();
  if (max <= 0) return;
  std::int64_t count = CountReports();
  conf::LogInfo("Total number of items in the query list:", count);
  std::int64_t skipped_before = 0;
  for (int pass = 0; pass < kMaxPasses && count > max; ++pass) {
    // The protected rows of the previous pass are the oldest ones and are
    // read again, so the limit makes room for them.
    std::vector<ReportModel> rows;
    auto read = db::ReadRows<ReportModel>(
        db::Query().OrderBy("Id").Limit(count - max + skipped_before));
    if (read.ok()) rows = std::move(*read);
    std::int64_t skipped = 0;
    for (const ReportModel& row : rows) {
      if (DeleteUnlessProtected(row)) ++skipped;
    }
    conf::LogInfo("Delete data exceeding the reserved quantity: ",
                  static_cast<std::int64_t>(rows.size()) - skipped);
    conf::LogInfo("Total number of items can not delete :", skipped);
    count = CountReports();
    skipped_before = skipped;
  }
}

void DbTaskService::DelOverTimeData() {
  const std::int64_t days = conf::UserSettings.DBMaxDay();
  if (days <= 0) return;
  const std::optional<std::string> cut_off =
      CutOffText(platform::GetClock().Now(), days);
  if (!cut_off) return;
  std::vector<ReportModel> rows;
  auto read =
      db::ReadRows<ReportModel>(db::Query().Where("CreatedTime__lt", *cut_off));
  if (read.ok()) {
    rows = std::move(*read);
  } else {
    conf::LogError{read.error()};
  }
  if (rows.empty()) return;
  for (const ReportModel& row : rows) (void)DeleteUnlessProtected(row);
  conf::LogInfo("Delete data that has exceeded the retention time: ",
                rows.size());
}

}  // namespace task
