// Reading one report, changing its description, and the report list.

#include "conf/log.h"
#include "controllers/list_query.h"
#include "controllers/query_params.h"
#include "controllers/reply.h"
#include "controllers/report_controller.h"
#include "db/store.h"
#include "type_def/codes.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace controllers {
namespace {

// The report with that id; a fresh record (Id 0) when there is none or the
// read fails.
type_def::ReportModel ReadReport(std::int64_t id) {
  type_def::ReportModel report;
  // No row and a failed read both leave the record at Id 0, which the callers
  // answer as not found.
  (void)db::ReadOne(report, db::Query().Where("Id", id));
  return report;
}

type_def::CommonRes NotFound() {
  type_def::CommonRes res;
  res.Code = type_def::CodeNotFound;
  return res;
}

}  // namespace

void ReportController::QueryReportById(web::Context& context) {
  type_def::ReportModel report = ReadReport(QueryInt(context.request, "id"));
  type_def::CommonRes res = report.Id == 0 ? NotFound()
                                           : type_def::CommonResWithData(
                                                 type_def::CodeSuccess, report);
  if (auto err = ServeJson(context, res); !err.ok()) {
    conf::LogError("QueryReportStatus", err);
  }
}

void ReportController::UpdateReportDescription(web::Context& context) {
  type_def::UpdateReportDto dto;
  if (auto err = type_def::DecodeJson(context.request.body, dto); !err.ok()) {
    conf::LogError{err};
  }
  type_def::ReportModel report = ReadReport(dto.Id);
  type_def::CommonRes res;
  if (report.Id == 0) {
    res = NotFound();
  } else {
    report.Description = dto.Description;
    // Only the description column is written: a whole-row write would undo a
    // status, a progress or an archive mark written since the read above.
    auto changed = db::UpdateRow(report, {"Description"});
    std::int64_t rows = 0;
    if (changed.ok()) {
      rows = *changed;
    } else {
      conf::LogError("UpdateReportDescription err:", changed.error());
    }
    conf::LogInfo("UpdateReportDescription res:", rows);
    res = type_def::CommonResWithData(type_def::CodeSuccess, rows);
  }
  if (auto err = ServeJson(context, res); !err.ok()) {
    conf::LogError("UpdateReportDescription", err);
  }
}

void ReportController::QueryReportList(web::Context& context) {
  db::Query base;
  base.Where("Overdue", type_def::ReportOverdueRetained);
  QueryList<type_def::ReportModel>(
      context, std::move(base),
      {"QueryReportList result count: %v", "QueryReportList"});
}

}  // namespace controllers
