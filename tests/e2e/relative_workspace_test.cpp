// Workspace files that name relative folders, as run.sh supports them: the
// service works with the folders made absolute against its working folder, so
// records, downloads, the archive's names and its own log all agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/timefmt.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/models.h"
#include "web/static_folder.h"

namespace {

using testing_support::ReadReport;

TEST(RelativeWorkspaceTest, ReportIsRecordedDownloadedAndNamedByAbsolutePaths) {
  e2e::Harness h;
  // Started from server/ as run.sh starts it from dist/server; "ws" is also
  // a part of the operations workspace's name, which a test on the relative
  // text would match.
  const std::string ws = h.server_dir() + "/ws";
  std::filesystem::create_directories(ws + "/db");
  h.WriteTulmDefault("TULM_WS=ws\n");
  h.WriteVandryDefault("WORKSPACE=../.vandry_ws\n");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  EXPECT_NE(
      h.LogText().find("]  current working space : " + h.vandry_ws() + "\n"),
      std::string::npos)
      << h.LogText();

  // An event of now on the service's clock, so that its own log falls in the
  // time window.
  std::string event_time;
  {
    testing_support::ScopedTz zone(h.tz().c_str());
    event_time = platform::FormatLocalMillis(std::chrono::system_clock::now());
  }
  const auto created = h.Post("/api/report/create",
                              R"({"EventTime":")" + event_time +
                                  R"(","Source":5,"Code":7,"Type":"error",)"
                                  R"("Name":"e2e","LogTime":15})");
  ASSERT_NE(created.body.find(R"("Code":1,)"), std::string::npos)
      << created.body;
  testing_support::OpenServiceDb(ws + "/db/storage.db");
  ASSERT_TRUE(testing_support::WaitUntilReportSettles(1)) << h.LogText();
  const type_def::ReportModel report = ReadReport(1);
  EXPECT_EQ(report.Status, type_def::ReportStatusCompressed) << h.LogText();
  const std::string archive = ws + "/reports/" + report.EventId + ".7z";
  EXPECT_EQ(report.FilePath, archive);

  const e2e::HttpResponse download =
      h.Get("/api/report/download?path=" + web::PathEscape(report.FilePath));
  EXPECT_EQ(download.status, 200);
  const std::string bytes = testing_support::ReadFile(archive);
  EXPECT_EQ(download.body.size(), bytes.size()) << download.body.substr(0, 200);
  EXPECT_TRUE(download.body == bytes) << "the archive's bytes";

  const std::vector<std::string> names = testing_support::ListArchive(archive);
  const std::string top = report.EventId + "/";
  for (const std::string& name : names) {
    EXPECT_TRUE(name == report.EventId || name.starts_with(top)) << name;
  }
  EXPECT_NE(
      std::find(names.begin(), names.end(), top + "log/skarvel/skarvel.log"),
      names.end())
      << testing::PrintToString(names);
}

}  // namespace
