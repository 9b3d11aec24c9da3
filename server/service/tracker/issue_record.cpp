#include "service/tracker/issue_record.h"

#include <utility>
#include <vector>

#include "conf/log.h"
#include "db/store.h"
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

platform::Result<std::int64_t> ClaimIssueForSubmission(std::int64_t id) {
  // A read followed by a write would let two submissions both see status 1
  // and both create a tracker issue; the condition makes the test and the
  // write one statement.
  auto rows = db::RunStatement(
      "UPDATE issue SET status = ? WHERE id = ? AND status IN (?, ?)",
      {type_def::IssueStatusSubmitting, id, type_def::IssueStatusCreated,
       type_def::IssueStatusSubmitFailed});
  if (!rows.ok()) {
    conf::LogError("Update issue err:", rows.error());
    return rows.error();
  }
  conf::LogInfo("Update issue %v status to %v res: %v", id,
                type_def::IssueStatusSubmitting, *rows);
  return *rows;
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
  Written w = UpdateColumns(id,
                            [&](type_def::IssueModel& m) {
                              m.Status = status;
                              m.Title = title;
                              m.Iid = iid;
                              m.Url = url;
                            },
                            {"Status", "Title", "Iid", "Url"});
  conf::LogInfo("Update issue %v, %v status to %v res: %v", w.id,
                platform::EscapeControlChars(title), status, w.rows);
  return w.rows == 1;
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
  type_def::IssueModel issue;
  if (platform::Error err = db::ReadOne(issue, db::Query().Where("id", id));
      !err.ok()) {
    conf::LogError("Query issue by id err:", err);
    return false;
  }
  issue.Iid = remote.IID;
  issue.Status = status;
  issue.Title = remote.Title;
  issue.Url = remote.WebURL;
  issue.AttachmentUrl = attachment_url;
  auto rows =
      db::UpdateRow(issue, {"Iid", "Status", "Title", "Url", "AttachmentUrl"});
  if (!rows.ok()) {
    conf::LogError("Update issue err:", rows.error());
    return false;
  }
  return *rows == 1;
}

}  // namespace detail

}  // namespace service
