#pragma once
// The handlers of the "/setting" group. The controller has no state of its own.

#include "web/context.h"

namespace controllers {

class SettingController {
 public:
  // Replies Code 1 with the interface version text "4.0".
  void GetInterfaceVersion(web::Context& context);
};

}  // namespace controllers
