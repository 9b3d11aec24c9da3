#include "service/tracker/issue_flow.h"

#include <string_view>

#include "conf/log.h"
#include "conf/user_settings.h"
#include "db/store.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "service/tracker/issue_record.h"
#include "service/tracker/tracker.h"
#include "type_def/codes.h"

namespace service {

namespace {

// The project-relative path inside an upload's markdown link "[name](path)":
// from just after the first "(" (the start when there is none) to just before
// the first ")".
platform::Result<std::string> MarkdownLinkPath(const std::string& markdown) {
  std::size_t open = markdown.find('(');
  std::size_t start = open == std::string::npos ? 0 : open + 1;
  std::size_t close = markdown.find(')');
  if (close == std::string::npos || close < start) {
    return platform::Error::Msg("no markdown file link error!");
  }
  return markdown.substr(start, close - start);
}

}  // namespace

namespace detail {

std::string SourceText(std::int64_t source) {
  switch (source) {
    case type_def::ReportSourceController:
      return "控制器";
    case type_def::ReportSourceWiredPendant:
      return "有线示教器";
    case type_def::ReportSourceWirelessPendant:
      return "无线示教器后端";
    case type_def::ReportSourceApp:
      return "App";
    case type_def::ReportSourceUser:
      return "用户";
    default:
      return "";
  }
}

}  // namespace detail

IssueText AssemblyIssueInfoFromReport(const type_def::ReportModel& report) {
  std::string user = conf::UserSettings.UserName();
  IssueText text;
  text.title = user.empty()
                   ? report.Name
                   : platform::FormatMessage("【%s】%s", user, report.Name);
  text.description = platform::FormatMessage(
      "用户标识: %v \n\n 事件时间: %s \n\n 事件类型: %v \n\n 事件描述: %v "
      "\n\n 事件来源: %v",
      user, report.EventTime, report.Type, report.Description,
      detail::SourceText(report.Source));
  return text;
}

std::string buildReportComment(const std::string& user_name,
                               std::chrono::system_clock::time_point time,
                               const std::string& markdown) {
  return user_name + "-" +
         platform::FormatSeconds(platform::ToCivilLocal(time)) +
         " 上传日志包：" + markdown;
}

int SubmitIssueWithAttachment(std::int64_t id, const std::string& title,
                              const std::string& description,
                              const std::string& file_path) {
  // The claim comes before the tracker call: a second submission of the same
  // report (a double click, or a client meeting the automatic one) must not
  // create a second tracker issue.
  auto claimed = ClaimIssue(id);
  if (!claimed.ok()) {
    conf::LogError("submit issue for %v error: %v", id, claimed.error());
    return type_def::CodeIssueCreateFailed;
  }
  if (*claimed == 0) {
    // The answer the submission would have got a moment later.
    type_def::IssueModel issue;
    if (!db::ReadOne(issue, db::Query().Where("id", id)).ok()) {
      conf::LogWarn("submit issue warning, id: %v not found.", id);
      return type_def::CodeNotFound;
    }
    conf::LogWarn("submit issue warning: issue.Status is: %v", issue.Status);
    return type_def::CodeIssueBusy;
  }
  auto iid = SubmitIssueOnGitlab(title, description);
  if (!iid.ok()) {
    EndIssueClaim(id, type_def::IssueStatusSubmitFailed);
    conf::LogError("submit issue for %v error: %v", id, iid.error());
    return type_def::CodeIssueCreateFailed;
  }
  conf::LogInfo("create issue for %v success, issue id is %v", id, *iid);

  std::string web_url = GitlabWebBaseUrl() + std::string(kGitlabProjectPath) +
                        "/-/issues/" + std::to_string(*iid);
  // When the claim could not be ended the record does not name this issue,
  // and it may be another submission's or a binding's by now: a later write
  // by id would land in their record. The tracker issue is still completed,
  // so that the operator can bind the record to it; the result tells that
  // the record was not updated, whatever the tracker steps give.
  const bool recorded = UpdateIssueTitleAndUrl(
      id, *iid, type_def::IssueStatusOpened, title, web_url);
  if (!recorded) {
    conf::LogError(
        "save issue %v for %v error: local record not updated, tracker issue "
        "%v",
        *iid, id, platform::EscapeControlChars(web_url));
  }
  auto result = [recorded](int code) {
    return recorded ? code : type_def::CodeIssueUpdateFailed;
  };

  auto markdown = UploadAttachment(file_path);
  platform::Result<std::string> path =
      markdown.ok() ? MarkdownLinkPath(*markdown)
                    : platform::Result<std::string>(markdown.error());
  if (!path.ok()) {
    conf::LogError("upload attachment into issue %v for %v error: %v", *iid, id,
                   path.error());
    return result(type_def::CodeAttachmentUploadFailed);
  }
  conf::LogInfo("upload attachment into issue %v for %v success", *iid, id);

  if (recorded) UpdateIssueAttachmentUrl(id, gitlabProjectURL(*path));

  if (platform::Error err = UpdateIssueDescription(*iid, *markdown);
      !err.ok()) {
    conf::LogError("update attachment into issue %v for %v error: %v", *iid, id,
                   err);
    return type_def::CodeIssueUpdateFailed;
  }
  conf::LogInfo("update attachment into issue %v for %v success", *iid, id);
  return result(type_def::CodeSuccess);
}

int UploadReportToExistingIssue(std::int64_t report_id, std::int64_t iid,
                                const std::string& file_path, bool bind) {
  // A binding takes the submission's claim before it asks the tracker: an
  // automatic submission meeting it would create a second tracker issue that
  // the binding then overwrites in the record. After a failed attachment the
  // record goes back to the status it had, open to a submission again.
  std::int64_t before_claim = 0;
  if (bind) {
    auto claimed = ClaimIssue(report_id);
    if (!claimed.ok()) {
      conf::LogError("save target issue %v for report %v error", iid,
                     report_id);
      return type_def::CodeIssueUpdateFailed;
    }
    if (*claimed == 0) {
      conf::LogWarn(
          "upload report to issue warning: report %v is creating an issue",
          report_id);
      return type_def::CodeIssueBusy;
    }
    before_claim = *claimed;
  }
  auto failed = [&](int code) {
    if (bind) EndIssueClaim(report_id, before_claim);
    return code;
  };

  auto issue = GetIssueInfo(iid);
  if (!issue.ok()) {
    conf::LogError("query target issue %v for report %v error: %v", iid,
                   report_id, issue.error());
    return failed(type_def::CodeTargetIssueQueryFailed);
  }
  auto status = issueStatusFromGitLabState(issue->State);
  if (!status.ok()) {
    conf::LogError("read target issue %v state error: %v", iid, status.error());
    return failed(type_def::CodeTargetIssueQueryFailed);
  }
  auto attachment = detail::uploadAttachment(file_path);
  if (!attachment.ok()) {
    conf::LogError("upload report %v into issue %v error: %v", report_id, iid,
                   attachment.error());
    return failed(type_def::CodeAttachmentUploadFailed);
  }
  std::string comment =
      buildReportComment(conf::UserSettings.UserName(),
                         platform::GetClock().Now(), attachment->Markdown);
  if (platform::Error err = CreateIssueComment(iid, comment); !err.ok()) {
    conf::LogError("create report %v comment in issue %v error: %v", report_id,
                   iid, err);
    return failed(type_def::CodeIssueCommentFailed);
  }
  if (bind) {
    if (!detail::updateIssueFromRemote(report_id, *issue, *status,
                                       gitlabProjectURL(attachment->URL))) {
      conf::LogError("save target issue %v for report %v error", iid,
                     report_id);
      return type_def::CodeIssueUpdateFailed;
    }
  } else {
    conf::LogInfo(
        "report %v already has an issue association; keep local issue data "
        "unchanged",
        report_id);
  }
  conf::LogInfo("upload report %v into existing issue %v success", report_id,
                iid);
  return type_def::CodeSuccess;
}

void AutoSubmitIssue(const type_def::ReportModel& report) {
  type_def::IssueModel issue;
  if (platform::Error err =
          db::ReadOne(issue, db::Query().Where("id", report.Id));
      !err.ok()) {
    conf::LogError("The issue retrieved through the ID is empty: %v", err);
    return;
  }
  if (!issue.AutoUpload) {
    conf::LogWarn("The automatic issue upload has been disabled: %v",
                  report.EventId);
    return;
  }
  // The row as it is now: the record carried by the task may predate the
  // archive's final path or a description changed meanwhile.
  type_def::ReportModel row;
  if (platform::Error err =
          db::ReadOne(row, db::Query().Where("id", report.Id));
      !err.ok()) {
    conf::LogError("The event report retrieved through the ID is empty: %v",
                   err);
    return;
  }
  IssueText text = AssemblyIssueInfoFromReport(row);
  SubmitIssueWithAttachment(row.Id, text.title, text.description, row.FilePath);
}

}  // namespace service
