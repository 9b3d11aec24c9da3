/*
 * Health check: replies Code 1 with the data true, and logs a failed reply write under "Health".
 */
#include "conf/log.h"
#include "controllers/reply.h"
#include "controllers/report_controller.h"
#include "type_def/json_codec.h"

namespace controllers {

void ReportController::Health(web::Context& context) {
  if (auto err = ServeJson(context, type_def::CommonResWithData(1, true));
      !err.ok()) {
    conf::LogError("Health", err);
  }
}

}  // namespace controllers
