#include "service/tracker/issue_record.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/log.h"
#include "db/store.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace service {

namespace {

struct Written {
  std::int64_t id;    // the record's id as read; 0 after a failed read
  std::int64_t rows;  // 0 after a refused or failed write
};

// Reads record `id` (a failure is logged and gives a blank record, whose
// write the store refuses), lets `set` change it and writes only `columns`
// (a failure is logged).
template <class Set>
Written UpdateColumns(std::int64_t id, Set&& set,
                      const std::vector<std::string>& columns) {
  type_def::IssueModel issue;
  if (platform::Error err = db::ReadOne(issue, db::Query().Where("id", id));
      !err.ok()) {
    conf::LogError("Query issue by id err:", err);
    issue = type_def::IssueModel();
  }
  set(issue);
  auto rows = db::UpdateRow(issue, columns);
  if (!rows.ok()) {
    conf::LogError("Update issue err:", rows.error());
    return {issue.Id, 0};
  }
  return {issue.Id, *rows};
}

// How long a claim-ending write is tried again, and its pauses: a few tries
// over a passing lock (each try may itself wait the store's busy timeout).
constexpr std::chrono::seconds kClaimWriteBound{30};
constexpr std::chrono::milliseconds kFirstClaimWritePause{500};
constexpr std::chrono::milliseconds kLongestClaimWritePause{8000};

// Runs "UPDATE issue SET <set> WHERE id = ? AND status = 2" with `values`
// bound to `set`. A failed write would strand the record in status 2, so a
// database error is tried again within the bound; the tracker is never asked
// again, only this local write repeats. Logs the last error.
platform::Result<std::int64_t> WriteEndOfClaim(std::int64_t id,
                                               std::string_view set,
                                               std::vector<db::Value> values) {
  const std::string sql =
      "UPDATE issue SET " + std::string(set) + " WHERE id = ? AND status = ?";
  values.emplace_back(id);
  values.emplace_back(type_def::IssueStatusSubmitting);
  const auto deadline = platform::GetClock().SteadyNow() + kClaimWriteBound;
  std::chrono::milliseconds pause = kFirstClaimWritePause;
  while (true) {
    auto rows = db::RunStatement(sql, values);
    if (rows.ok()) return rows;
    if (platform::GetClock().SteadyNow() + pause > deadline) {
      conf::LogError("Update issue err:", rows.error());
      return rows.error();
    }
    platform::GetClock().SleepFor(pause);
    pause = std::min(pause * 2, kLongestClaimWritePause);
  }
}

// The rows an ending write reports: 0 after a failure, which is logged.
std::int64_t RowsOf(const platform::Result<std::int64_t>& rows) {
  return rows.ok() ? *rows : 0;
}

}  // namespace

type_def::IssueModel CreateIssueIntoDB(const type_def::ReportModel& report,
                                       bool auto_upload) {
  type_def::IssueModel issue;
  issue.Id = report.Id;
  issue.EventId = report.EventId;
  issue.EventTime = report.EventTime;
  issue.Status = type_def::IssueStatusCreated;
  issue.AutoUpload = auto_upload;
  auto id = db::InsertRow(issue);
  if (!id.ok()) conf::LogError("Event report data create failed: ", id.error());
  return issue;
}

bool UpdateIssueStatusInDB(std::int64_t id, std::int64_t status) {
  Written w = UpdateColumns(
      id, [&](type_def::IssueModel& m) { m.Status = status; }, {"Status"});
  conf::LogInfo("Update issue %v status to %v res: %v", w.id, status, w.rows);
  return w.rows == 1;
}

platform::Result<std::int64_t> ClaimIssue(std::int64_t id) {
  // A read followed by a write would let two flows both see status 1 and both
  // go to the tracker; the condition makes the test and the write one
  // statement. One statement per status it may leave, so the holder knows
  // which to restore.
  std::int64_t rows = 0;
  std::int64_t before = 0;
  for (std::int64_t from :
       {type_def::IssueStatusCreated, type_def::IssueStatusSubmitFailed}) {
    auto written = db::RunStatement(
        "UPDATE issue SET status = ? WHERE id = ? AND status = ?",
        {type_def::IssueStatusSubmitting, id, from});
    if (!written.ok()) {
      conf::LogError("Update issue err:", written.error());
      return written.error();
    }
    if (*written > 0) {
      rows = *written;
      before = from;
      break;
    }
  }
  conf::LogInfo("Update issue %v status to %v res: %v", id,
                type_def::IssueStatusSubmitting, rows);
  return before;
}

bool EndIssueClaim(std::int64_t id, std::int64_t status) {
  const std::int64_t rows = RowsOf(WriteEndOfClaim(id, "status = ?", {status}));
  conf::LogInfo("Update issue %v status to %v res: %v", id, status, rows);
  return rows == 1;
}

void ReleaseStaleIssueClaims() {
  auto stale = db::ReadRows<type_def::IssueModel>(
      db::Query().Where("Status", type_def::IssueStatusSubmitting));
  if (!stale.ok()) {
    conf::LogError("Query issues left in submission err:", stale.error());
    return;
  }
  for (const type_def::IssueModel& issue : *stale) {
    auto rows = WriteEndOfClaim(issue.Id, "status = ?",
                                {type_def::IssueStatusSubmitFailed});
    if (RowsOf(rows) == 1) {
      conf::LogInfo(
          "Issue %v was left in submission by the previous run; set to "
          "status 3",
          issue.Id);
    }
  }
}

bool UpdateIssueTitleInDB(std::int64_t id, const std::string& title) {
  Written w = UpdateColumns(
      id, [&](type_def::IssueModel& m) { m.Title = title; }, {"Title"});
  conf::LogInfo("Update issue %v title to %v res: %v", w.id,
                platform::EscapeControlChars(title), w.rows);
  return w.rows == 1;
}

bool UpdateIssueTitleAndUrl(std::int64_t id, std::int64_t iid,
                            std::int64_t status, const std::string& title,
                            const std::string& url) {
  const std::int64_t rows =
      RowsOf(WriteEndOfClaim(id, "status = ?, title = ?, iid = ?, url = ?",
                             {status, title, iid, url}));
  conf::LogInfo("Update issue %v, %v status to %v res: %v", id,
                platform::EscapeControlChars(title), status, rows);
  return rows == 1;
}

bool UpdateIssueAttachmentUrl(std::int64_t id,
                              const std::string& attachment_url) {
  Written w = UpdateColumns(
      id, [&](type_def::IssueModel& m) { m.AttachmentUrl = attachment_url; },
      {"AttachmentUrl"});
  conf::LogInfo("Update issue %v AttachmentUrl to %v res: %v", w.id,
                platform::EscapeControlChars(attachment_url), w.rows);
  return w.rows == 1;
}

namespace detail {

bool updateIssueFromRemote(std::int64_t id, const type_def::IssueInfo& remote,
                           std::int64_t status,
                           const std::string& attachment_url) {
  return RowsOf(WriteEndOfClaim(
             id, "iid = ?, status = ?, title = ?, url = ?, attachment_url = ?",
             {remote.IID, status, remote.Title, remote.WebURL,
              attachment_url})) == 1;
}

}  // namespace detail

}  // namespace service
