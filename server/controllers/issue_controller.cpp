// Reading, listing and submitting issue records, and attaching a report's
// archive to an issue that already exists on the tracker.

#include "controllers/issue_controller.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "conf/log.h"
#include "controllers/event_dto.h"
#include "controllers/list_query.h"
#include "controllers/query_params.h"
#include "controllers/reply.h"
#include "db/store.h"
#include "platform/error.h"
#include "service/tracker/issue_flow.h"
#include "service/tracker/issue_record.h"
#include "service/tracker/tracker.h"
#include "type_def/codes.h"
#include "type_def/constants.h"
#include "type_def/dto.h"
#include "type_def/flexible_int.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace controllers {
namespace {

type_def::CommonRes CodeOnly(std::int16_t code) {
  type_def::CommonRes res;
  res.Code = code;
  return res;
}

// Writes the reply; a failed write is dropped on purpose by the callers that
// log none.
void ServeCode(web::Context& context, std::int16_t code) {
  // The client is gone or the reply could not be sent: these routes log no
  // such failure.
  (void)ServeJson(context, CodeOnly(code));
}

// The row of R whose Id equals `id` (a number, or a text the database compares
// with the numeric column). The read's error, the "no row" outcome included.
template <platform::Record R>
platform::Error ReadById(R& out, db::Value id) {
  return db::ReadOne(out, db::Query().Where("Id", std::move(id)));
}

// Stat of the archive: the error as "stat <path>: <cause>", or ok.
platform::Error StatArchive(const std::string& path, bool& is_dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return platform::Error::Msg(platform::PathErrnoText("stat", path, errno));
  }
  is_dir = S_ISDIR(st.st_mode);
  return {};
}

}  // namespace

void IssueController::QueryIssueById(web::Context& context) {
  const std::string id = QueryText(context.request, "id", "");

  type_def::IssueModel issue;
  if (auto err = ReadById(issue, id); !err.ok()) {
    conf::LogError("QueryIssueById err:", err);
    type_def::ReportModel report;
    if (!ReadById(report, id).ok()) {
      if (auto werr = ServeJson(context, CodeOnly(type_def::CodeNotFound));
          !werr.ok()) {
        conf::LogError("api return error", werr);
      }
      return;
    }
    issue = service::CreateIssueIntoDB(report, false);
  }

  if (issue.Iid > 0) {
    auto online = service::QuerySimpleByIssueId(issue.Iid);
    if (!online.ok()) {
      conf::LogError("Query issue status online err:", online.error());
    } else {
      // Flags unused: a failed write is logged by the record operation and
      // the client still sees what the tracker holds now.
      (void)service::UpdateIssueStatusInDB(issue.Id, online->status);
      issue.Status = online->status;
      if (!online->title.empty() && online->title != issue.Title) {
        (void)service::UpdateIssueTitleInDB(issue.Id, online->title);
        issue.Title = online->title;
      }
    }
  }

  if (auto err = ServeJson(
          context, type_def::CommonResWithData(type_def::CodeSuccess, issue));
      !err.ok()) {
    conf::LogError("QueryIssueById", err);
  }
}

void IssueController::QueryIssueList(web::Context& context) {
  QueryList<type_def::IssueModel>(
      context, db::Query(),
      {"QueryIssueList result count: %v", "QueryIssueList"});
}

void IssueController::SubmitIssueById(web::Context& context) {
  EventDto dto;
  if (auto err = type_def::DecodeJson(context.request.body, dto); !err.ok()) {
    conf::LogError{err};
  }

  type_def::IssueModel issue;
  type_def::ReportModel report;
  // A failed lookup and a missing row are answered alike, without a log line
  // of their own.
  const bool have_issue = ReadById(issue, dto.Id).ok();
  const bool have_report = ReadById(report, dto.Id).ok();
  if (!have_issue || !have_report) {
    conf::LogWarn("submit issue warning, id: %v not found.", dto.Id);
    if (auto err = ServeJson(context, CodeOnly(type_def::CodeNotFound));
        !err.ok()) {
      conf::LogError("submit issue by id error", err);
    }
    return;
  }
  if (report.Status != type_def::ReportStatusCompressed) {
    conf::LogWarn("submit issue warning: report.Status is: %v", report.Status);
    ServeCode(context, type_def::CodeReportNotReady);
    return;
  }
  if (issue.Status == type_def::IssueStatusSubmitting ||
      issue.Status == type_def::IssueStatusOpened ||
      issue.Status == type_def::IssueStatusClosed) {
    conf::LogWarn("submit issue warning: issue.Status is: %v", issue.Status);
    ServeCode(context, type_def::CodeIssueBusy);
    return;
  }

  // The reply waits for the whole submission anyway, so it tells its outcome:
  // a tracker issue that could not be created is not reported as a success.
  service::IssueText text = service::AssemblyIssueInfoFromReport(report);
  int code = service::SubmitIssueWithAttachment(
      issue.Id, text.title, text.description, report.FilePath);
  ServeCode(context, static_cast<std::int16_t>(code));
}

void IssueController::UploadReportToIssue(web::Context& context) {
  type_def::UploadReportToIssueDto dto;
  platform::Error decode_err = type_def::DecodeJson(context.request.body, dto);
  const std::int64_t report_id = type_def::ToInt64(dto.ReportId);
  const std::int64_t iid = type_def::ToInt64(dto.IssueIid);
  if (!decode_err.ok() || report_id <= 0 || iid <= 0) {
    conf::LogWarn("upload report to issue with invalid params: %+v, err: %v",
                  dto, decode_err);
    ServeCode(context, type_def::CodeInvalidInput);
    return;
  }

  type_def::ReportModel report;
  if (!ReadById(report, report_id).ok()) {
    conf::LogWarn("upload report to issue warning, report id %v not found",
                  report_id);
    ServeCode(context, type_def::CodeNotFound);
    return;
  }
  if (report.Status != type_def::ReportStatusCompressed ||
      report.FilePath.empty()) {
    conf::LogWarn("upload report to issue warning: report %v status is %v",
                  report_id, report.Status);
    ServeCode(context, type_def::CodeReportNotReady);
    return;
  }
  bool is_dir = false;
  platform::Error stat_err = StatArchive(report.FilePath, is_dir);
  if (!stat_err.ok() || is_dir) {
    conf::LogWarn(
        "upload report to issue warning: report %v file is unavailable: %v",
        report_id, stat_err);
    ServeCode(context, type_def::CodeReportNotReady);
    return;
  }

  type_def::IssueModel issue;
  if (!ReadById(issue, report.Id).ok()) {
    issue = service::CreateIssueIntoDB(report, false);
  }
  if (issue.Status == type_def::IssueStatusSubmitting) {
    conf::LogWarn(
        "upload report to issue warning: report %v is creating an "
        "issue",
        report_id);
    ServeCode(context, type_def::CodeIssueBusy);
    return;
  }

  // A record already bound to a tracker issue keeps its own; the archive only
  // goes to the requested issue as a comment.
  const bool bind = issue.Iid == 0;
  int code = service::UploadReportToExistingIssue(report.Id, iid,
                                                  report.FilePath, bind);
  ServeCode(context, static_cast<std::int16_t>(code));
}

}  // namespace controllers
