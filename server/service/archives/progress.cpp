#include "service/archives/progress.h"

#include "conf/log.h"
#include "db/store.h"
#include "type_def/models.h"

namespace service {

namespace detail {

std::int64_t ProgressPercent(std::int64_t done, std::int64_t total) {
  if (total <= done) return 100;
  // Double precision on purpose: 29 of 100 gives 28, as the quotient is just
  // below 0.29.
  return static_cast<std::int64_t>(static_cast<double>(done) /
                                   static_cast<double>(total) * 100);
}

}  // namespace detail

void UpdateProgress(std::int64_t id, std::int64_t done, std::int64_t total,
                    const Context&) {
  // The guard keeps a finished row (status 3 or 4 with 100) from being set back
  // by a late progress line of the archiver.
  auto changed = db::RunStatement(
      "UPDATE event_report SET progress=? WHERE id=? AND progress != 100",
      {detail::ProgressPercent(done, total), id});
  if (!changed.ok())
    conf::LogError("UpdateReport  compress progress err:", changed.error());
}

void UpdateCompressStatus(std::int64_t id, int status) {
  type_def::ReportModel report;
  if (platform::Error err = db::ReadOne(report, db::Query().Where("id", id));
      !err.ok()) {
    conf::LogError("Query compression status err:", err);
    report = type_def::ReportModel();
  }
  report.Status = status;
  report.Progress = 100;
  // Only the two columns: a whole-row write from this copy would undo what
  // other threads wrote to the row since it was read (a new description, a
  // progress line).
  auto changed = db::UpdateRow(report, {"Status", "Progress"});
  if (!changed.ok())
    conf::LogError("Update compression status err:", changed.error());
}

void MarkCompressErrorIfRunning(std::int64_t id) {
  type_def::ReportModel report;
  if (platform::Error err = db::ReadOne(report, db::Query().Where("id", id));
      !err.ok()) {
    conf::LogError("Query report before marking compress error err:", err);
    return;
  }
  if (report.Status == type_def::ReportStatusCreated ||
      report.Status == type_def::ReportStatusCompressing) {
    UpdateCompressStatus(
        id, static_cast<int>(type_def::ReportStatusCompressFailed));
    return;
  }
  conf::LogWarn("Report %v status is %v, skip marking compress error", id,
                report.Status);
}

}  // namespace service
