// Deleting every finished archive at once.

#include <unistd.h>

#include <vector>

#include "conf/log.h"
#include "controllers/reply.h"
#include "controllers/report_controller.h"
#include "db/store.h"
#include "platform/gate.h"
#include "type_def/codes.h"
#include "type_def/dto.h"
#include "type_def/models.h"

namespace controllers {

void ReportController::DeleteAllCompressedFiles(web::Context& context) {
  // Status above 2: finished, failed, or with an archive found missing,
  // damaged or unreadable; queued and running compressions are left alone.
  std::vector<type_def::ReportModel> reports;
  auto rows = db::ReadRows<type_def::ReportModel>(
      db::Query()
          .Where("Overdue", type_def::ReportOverdueRetained)
          .Where("Status__gt", type_def::ReportStatusCompressing));
  if (rows.ok()) {
    reports = std::move(*rows);
  } else {
    conf::LogError("Query db err:", rows.error());
  }

  // Every row is marked before any file goes, so a report never stays listed
  // without its archive. Only the overdue column is written: a whole-row
  // write would undo a status that an archive scan set meanwhile. The outcome
  // of each write is not looked at.
  for (auto& report : reports) {
    report.Overdue = type_def::ReportOverdueDeleted;
    (void)db::UpdateRow(report, {"Overdue"});
  }
  {
    platform::GateRelease idle;
    for (const auto& report : reports) {
      // unlink, never rmdir: an archive path is a file. A missing file, an
      // empty path or a failed removal is passed over; the row keeps its mark.
      if (!report.FilePath.empty()) (void)::unlink(report.FilePath.c_str());
    }
  }

  if (auto err = ServeJson(context,
                           type_def::CommonRes{type_def::CodeSuccess, {}, {}});
      !err.ok()) {
    conf::LogError("DeleteAllCompressedFiles", err);
  }
}

}  // namespace controllers
