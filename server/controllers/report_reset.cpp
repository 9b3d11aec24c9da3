// The factory reset of the report store.

#include "conf/config.h"
#include "conf/log.h"
#include "controllers/reply.h"
#include "controllers/report_controller.h"
#include "db/store.h"
#include "platform/files.h"
#include "type_def/codes.h"
#include "type_def/dto.h"
#include "utils/task_channels.h"

namespace controllers {

void ReportController::RestoreFactorySettings(web::Context &context) {
  // Waiting compressions would otherwise run for rows that are about to go; a
  // running one is signalled but runs to its end.
  utils::ClearTaskChannels();
  auto deleted = db::RunStatement("DELETE FROM event_report", {});
  if (!deleted.ok()) {
    conf::LogError("Clearing table failed:", deleted.error());
  }
  // A link inside the folder, or the folder itself being a link, loses only
  // the link. The outcome is not looked at: the reply is the same either way.
  (void)platform::RemoveAll(conf::ReportFolder());
  // Issue rows stay, and the AUTOINCREMENT key never hands an id out twice, so
  // a new report never meets an old issue record under its id.
  if (auto err = ServeJson(context,
                           type_def::CommonRes{type_def::CodeSuccess, {}, {}});
      !err.ok()) {
    conf::LogError("RestoreFactorySettings", err);
  }
}

}  // namespace controllers
