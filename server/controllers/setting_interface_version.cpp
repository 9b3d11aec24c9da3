#include "controllers/reply.h"
#include "controllers/setting_controller.h"
#include "type_def/json_codec.h"

namespace controllers {

void SettingController::GetInterfaceVersion(web::Context& context) {
  ServeJson(context, type_def::CommonResWithData(1, std::string("4.0")));
}

}  // namespace controllers
