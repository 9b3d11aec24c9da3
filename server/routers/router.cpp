/*
 * Registers every HTTP route under "/api" for the report, issue and setting groups on a given
 * router. Each group gets one controller instance, made with make_shared, and Bind wraps each
 * member handler in a closure that holds that shared instance. Every route then serves its
 * requests through the same object, which stays alive while the router keeps any of its handlers.
 * Init passes the application's router to Register, so the application and a fresh router built by
 * Register get the same table, with new controller instances on each Register call.
 */
#include "routers/router.h"

#include <memory>

#include "controllers/issue_controller.h"
#include "controllers/report_controller.h"
#include "controllers/setting_controller.h"

namespace routers {
namespace {

// Binds a member handler of a controller instance that lives for the rest of
// the process.
template <class C>
web::Handler Bind(std::shared_ptr<C> controller,
                  void (C::*method)(web::Context&)) {
  // The closure copies the shared_ptr, so each route of a group shares the same instance and keeps
  // it alive. On each request it calls the member pointer on that instance with the request's
  // context.
  return [controller, method](web::Context& context) {
    ((*controller).*method)(context);
  };
}

}  // namespace

// Init adds no routes of its own; it only hands the application's router to Register.
void Init() { Register(web::App().router()); }

void Register(web::Router& router) {
  using controllers::ReportController;
  // One report controller serves all eight report routes below.
  auto report = std::make_shared<ReportController>();
  // Each route of the group receives this same controller name text, next to its own handler name.
  const std::string kReport = "controllers.ReportController";
  router.Add({"POST"}, "/api/report/create", kReport, "CreateReport",
             Bind(report, &ReportController::CreateReport));
  router.Add({"GET"}, "/api/report/query-report-by-id", kReport,
             "QueryReportById",
             Bind(report, &ReportController::QueryReportById));
  router.Add({"POST"}, "/api/report/update-description", kReport,
             "UpdateReportDescription",
             Bind(report, &ReportController::UpdateReportDescription));
  router.Add({"GET"}, "/api/report/query-report-list", kReport,
             "QueryReportList",
             Bind(report, &ReportController::QueryReportList));
  router.Add({"GET"}, "/api/report/download", kReport, "DownloadFile",
             Bind(report, &ReportController::DownloadFile));
  router.Add({"POST"}, "/api/report/delete-all", kReport,
             "DeleteAllCompressedFiles",
             Bind(report, &ReportController::DeleteAllCompressedFiles));
  router.Add({"POST"}, "/api/report/reset", kReport, "RestoreFactorySettings",
             Bind(report, &ReportController::RestoreFactorySettings));
  // Health is the only route here that accepts five verbs; every other route accepts one.
  router.Add({"GET", "POST", "OPTIONS", "PUT", "PATCH"}, "/api/report/health",
             kReport, "Health", Bind(report, &ReportController::Health));

  using controllers::IssueController;
  // One issue controller instance is shared by the four issue routes.
  auto issue = std::make_shared<IssueController>();
  const std::string kIssue = "controllers.IssueController";
  router.Add({"GET"}, "/api/issue/query-issue-by-id", kIssue, "QueryIssueById",
             Bind(issue, &IssueController::QueryIssueById));
  router.Add({"GET"}, "/api/issue/query-issue-list", kIssue, "QueryIssueList",
             Bind(issue, &IssueController::QueryIssueList));
  router.Add({"POST"}, "/api/issue/submit-issue", kIssue, "SubmitIssueById",
             Bind(issue, &IssueController::SubmitIssueById));
  router.Add({"POST"}, "/api/issue/upload-report", kIssue,
             "UploadReportToIssue",
             Bind(issue, &IssueController::UploadReportToIssue));

  using controllers::SettingController;
  // One setting controller instance is shared by the three setting routes.
  auto setting = std::make_shared<SettingController>();
  const std::string kSetting = "controllers.SettingController";
  router.Add({"GET"}, "/api/setting/all", kSetting, "GetAll",
             Bind(setting, &SettingController::GetAll));
  router.Add({"POST"}, "/api/setting/change", kSetting, "ChangeSetting",
             Bind(setting, &SettingController::ChangeSetting));
  router.Add({"GET"}, "/api/setting/interface-version", kSetting,
             "GetInterfaceVersion",
             Bind(setting, &SettingController::GetInterfaceVersion));
}

}  // namespace routers
