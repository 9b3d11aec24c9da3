#include "routers/router.h"

#include <memory>

#include "controllers/report_controller.h"
#include "controllers/setting_controller.h"

namespace routers {
namespace {

// Binds a member handler of a controller instance that lives for the rest of
// the process.
template <class C>
web::Handler Bind(std::shared_ptr<C> controller,
                  void (C::*method)(web::Context&)) {
  return [controller, method](web::Context& context) {
    ((*controller).*method)(context);
  };
}

}  // namespace

void Init() {
  web::Router& router = web::App().router();
  auto report = std::make_shared<controllers::ReportController>();
  router.Add({"GET", "POST", "OPTIONS", "PUT", "PATCH"}, "/api/report/health",
             "controllers.ReportController", "Health",
             Bind(report, &controllers::ReportController::Health));

  auto setting = std::make_shared<controllers::SettingController>();
  router.Add(
      {"GET"}, "/api/setting/interface-version",
      "controllers.SettingController", "GetInterfaceVersion",
      Bind(setting, &controllers::SettingController::GetInterfaceVersion));
}

}  // namespace routers
