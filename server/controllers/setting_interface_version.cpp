/*
 * Answers the interface version request with a JSON common result built from 1 and the text "4.0",
 * logging any error from serving it.
 */
#include "conf/log.h"
#include "controllers/reply.h"
#include "controllers/setting_controller.h"
#include "type_def/json_codec.h"

namespace controllers {

void SettingController::GetInterfaceVersion(web::Context& context) {
  if (auto err = ServeJson(
          context, type_def::CommonResWithData(1, std::string("4.0")))) {
    conf::LogError("GetInterfaceVersion", err);
  }
}

}  // namespace controllers
