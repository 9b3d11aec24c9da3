// The start order seen from outside: reports a previous run left unfinished
// are compressed before the server answers, and never submitted; new reports
// go through the queue workers; the settings routes change the live settings
// and restart the scans.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_gitlab.h"
#include "platform/timefmt.h"
#include "service/tracker/issue_record.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/eventually.h"
#include "support/report_rows.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using testing_support::Eventually;
using testing_support::InsertReport;
using testing_support::ReadIssue;
using testing_support::ReadReport;
using type_def::ReportModel;

TEST(StartupOrderTest, UnfinishedReportsAreCompressedBeforeTheFirstRequest) {
  e2e::Harness h;
  fakes::FakeGitlab gitlab;
  h.WriteAppConf(h.DefaultAppConf() + gitlab.AppConfLines());
  // The previous run left one report queued and one being compressed, both
  // asking for automatic upload. Created now, so no retention removes them.
  ASSERT_TRUE(testing_support::OpenTestDb(h.db_path()));
  const std::string now =
      platform::FormatLocalMillis(std::chrono::system_clock::now());
  std::vector<std::int64_t> ids;
  for (auto [status, time] :
       {std::pair{type_def::ReportStatusCreated, "2024-01-01 10:00:00.000"},
        std::pair{type_def::ReportStatusCompressing,
                  "2024-01-01 11:00:00.000"}}) {
    ReportModel r = testing_support::MakeReport(status, time);
    r.CreatedTime = now;
    InsertReport(r);
    (void)service::CreateIssueIntoDB(r, /*auto_upload=*/true);
    ids.push_back(r.Id);
  }

  ASSERT_TRUE(h.Start(std::chrono::seconds(120))) << h.Stdout() << h.Stderr();

  // Both were finished before the server took its first request.
  for (std::int64_t id : ids) {
    SCOPED_TRACE(id);
    ReportModel row = ReadReport(id);
    EXPECT_EQ(row.Status, type_def::ReportStatusCompressed);
    EXPECT_EQ(row.Progress, 100);
    EXPECT_EQ(row.FilePath, h.tulm_ws() + "/reports/" + row.EventId + ".7z");
  }
  const std::string started = h.LogText();
  const std::size_t server_run = started.find("skarvel server run");
  const std::size_t registered = started.find("Database scan task registered");
  ASSERT_NE(server_run, std::string::npos);
  ASSERT_NE(registered, std::string::npos);
  for (std::int64_t id : ids) {
    const std::size_t waited = started.find(
        "before collecting files for compression, task: " + std::to_string(id) +
        "\n");
    ASSERT_NE(waited, std::string::npos) << id;
    EXPECT_LT(registered, waited);
    EXPECT_LT(waited, server_run);
    EXPECT_LT(waited, started.find("File scan task registered"));
  }

  // A new report goes through the queue-0 worker started with the server,
  // then through queue 1, which serves its tasks in order: once it has
  // handled this one, nothing of the restart waits there.
  auto created =
      h.Post("/api/report/create",
             R"({"EventTime":"2024-01-02 10:00:00.000","Source":1,"Code":7,)"
             R"("Type":"error","Name":"e2e","LogTime":15})");
  ASSERT_EQ(created.status, 200);
  ASSERT_NE(created.body.find(R"("Code":1,)"), std::string::npos)
      << created.body;
  const std::int64_t new_id = ids.back() + 1;
  const std::string id_text = std::to_string(new_id);
  ASSERT_TRUE(Eventually(
      [&] {
        return h.LogText().find("Handling submit issue tasks:  " + id_text) !=
               std::string::npos;
      },
      std::chrono::seconds(120)))
      << h.LogText();
  const std::string log = h.LogText();
  EXPECT_NE(log.find("Handling task type: 0, ID: " + id_text),
            std::string::npos);
  EXPECT_NE(log.find("Handling compression tasks:  " + id_text),
            std::string::npos);
  EXPECT_EQ(ReadReport(new_id).Status, type_def::ReportStatusCompressed);
  for (std::int64_t id : ids) {
    SCOPED_TRACE(id);
    const std::string id_end = std::to_string(id) + "\n";
    EXPECT_EQ(log.find("Handling task type: 0, ID: " + id_end),
              std::string::npos);
    EXPECT_EQ(log.find("Handling submit issue tasks:  " + id_end),
              std::string::npos);
    EXPECT_EQ(ReadIssue(id).Status, type_def::IssueStatusCreated);
  }
  // No issue was refreshed (none is on the tracker) and none submitted.
  EXPECT_TRUE(gitlab.Requests().empty());
}

// Puts a time limit on the deployment's archiver, so that an archiver held by
// a file it opened ends instead of outliving the test (killed outright: 7-Zip
// catches SIGTERM).
void BoundArchiver(const e2e::Harness& h) {
  const std::string link = h.root() + "/env/7zip/7zzs";
  const std::string real = std::filesystem::read_symlink(link).string();
  ASSERT_EQ(::unlink(link.c_str()), 0);
  testing_support::WriteFile(
      link, "#!/bin/bash\nexec timeout -s KILL 60 " + real + " \"$@\"\n");
  ASSERT_EQ(::chmod(link.c_str(), 0755), 0);
}

// A FIFO, a socket and a device in a folder that every report collects whole
// neither hold the compression queue nor, after a restart, the start.
TEST(StartupOrderTest, SpecialFilesInACollectedFolderHoldNoCompression) {
  e2e::Harness h;
  BoundArchiver(h);
  h.WriteFile(".vandry_ws/config/skarvel.conf",
              "[Report]\nCompressedFileFormat = \"zip\"\n");
  h.WriteFile("tulm_ws/config/robot.yaml", "cfg\n");
  testing_support::MakeSpecialFiles(h.tulm_ws() + "/config");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();

  auto created =
      h.Post("/api/report/create",
             R"({"EventTime":"2024-01-02 10:00:00.000","Source":5,"Code":7,)"
             R"("Type":"error","Name":"e2e","LogTime":15})");
  ASSERT_NE(created.body.find(R"("Code":1,)"), std::string::npos)
      << created.body;
  testing_support::OpenServiceDb(h.db_path());
  ASSERT_TRUE(testing_support::WaitUntilReportSettles(1)) << h.LogText();
  EXPECT_EQ(ReadReport(1).Status, type_def::ReportStatusCompressed);
  const std::string archive =
      h.tulm_ws() + "/reports/report_20240102_10_00_00.zip";
  EXPECT_EQ(ReadReport(1).FilePath, archive);
  auto expect_archive = [&] {
    const auto names = testing_support::ListArchive(archive);
    const std::string config = "report_20240102_10_00_00/config/";
    EXPECT_NE(std::find(names.begin(), names.end(), config + "robot.yaml"),
              names.end());
    for (const char* special : {"pipe", "sock", "zero"}) {
      EXPECT_EQ(std::find(names.begin(), names.end(), config + special),
                names.end())
          << special;
    }
  };
  expect_archive();
  EXPECT_EQ(e2e::CountOf(h.LogText(), "not a regular file or folder ("), 3u);

  // As if the process had died during the compression.
  h.Kill();
  testing_support::RunSql("UPDATE event_report SET status = 1 WHERE id = 1");
  ASSERT_TRUE(h.Start(std::chrono::seconds(120))) << h.LogText();
  EXPECT_EQ(e2e::CountOf(h.LogText(),
                         "before collecting files for compression, task: 1\n"),
            2u);
  EXPECT_EQ(ReadReport(1).Status, type_def::ReportStatusCompressed);
  expect_archive();
}

// The previous run was cut off after it had published the report's 7z archive
// and before it recorded it; the archive format has been changed to zip since.
// The re-compression's zip archive takes the earlier one's place, which the
// orphan pass would keep for good (its name matches the event id).
TEST(StartupOrderTest,
     ARecompressionInTheOtherFormatReplacesTheEarlierArchive) {
  e2e::Harness h;
  h.WriteFile(".vandry_ws/config/skarvel.conf",
              "[Report]\nCompressedFileFormat = \"zip\"\n");
  ASSERT_TRUE(testing_support::OpenTestDb(h.db_path()));
  ReportModel r = testing_support::MakeReport(type_def::ReportStatusCompressing,
                                              "2024-01-01 10:00:00.000");
  r.CreatedTime = platform::FormatLocalMillis(std::chrono::system_clock::now());
  const std::string earlier = h.tulm_ws() + "/reports/" + r.EventId + ".7z";
  r.FilePath = earlier;
  InsertReport(r);
  h.WriteFile("tulm_ws/reports/" + r.EventId + ".7z", "the cut-off run's");

  ASSERT_TRUE(h.Start(std::chrono::seconds(120))) << h.Stdout() << h.Stderr();
  const ReportModel row = ReadReport(r.Id);
  EXPECT_EQ(row.Status, type_def::ReportStatusCompressed);
  EXPECT_EQ(row.FilePath, h.tulm_ws() + "/reports/" + r.EventId + ".zip");
  EXPECT_TRUE(std::filesystem::exists(row.FilePath));
  EXPECT_FALSE(std::filesystem::exists(earlier));
  const auto log = testing_support::LogMessages(h.LogText());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "[I] Removed the earlier archive of report " +
                          std::to_string(r.Id) + ": " + earlier),
            log.end());
}

TEST(StartupOrderTest, SettingsRoutesChangeAndRestartOnlyTheDatabaseScan) {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();

  EXPECT_EQ(h.Get("/api/setting/all").body,
            R"({"Code":1,"Data":{"CompressedFileFormat":"7z",)"
            R"("CompressionLevel":3,"DBMaxNumber":3000,"DBMaxDay":180,)"
            R"("FileMaxNumber":50,"FileMaxDay":10,"UserName":"",)"
            R"("AutoUpload":false},"Msg":""})");
  EXPECT_EQ(h.Get("/api/setting/interface-version").body,
            R"({"Code":1,"Data":"4.0","Msg":""})");
  EXPECT_EQ(h.Post("/api/setting/all", "{}").status, 404);
  EXPECT_EQ(h.Get("/api/setting/change").status, 404);

  auto changed = h.Post("/api/setting/change",
                        R"({"DBMaxDay":30,"AutoUpload":true,"UserName":"op"})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body,
            R"({"Code":1,"Data":{"CompressedFileFormat":"7z",)"
            R"("CompressionLevel":3,"DBMaxNumber":3000,"DBMaxDay":30,)"
            R"("FileMaxNumber":50,"FileMaxDay":10,"UserName":"op",)"
            R"("AutoUpload":true},"Msg":""})");
  EXPECT_EQ(h.Get("/api/setting/all").body, changed.body);
  EXPECT_EQ(testing_support::ReadFile(h.vandry_ws() + "/config/skarvel.conf"),
            "\n[Issue]\n  AutoUpload = true\n  UserName = \"op\"\n\n"
            "[Report]\n  CompressedFileFormat = \"7z\"\n"
            "  CompressionLevel = 3\n  DBMaxDay = 30\n  DBMaxNumber = 3000\n"
            "  FileMaxDay = 10\n  FileMaxNumber = 50\n");

  // The change restarted the database scan, whose run refreshes the issues
  // at once; the file scan was registered only at start.
  ASSERT_TRUE(Eventually([&] {
    return e2e::CountOf(h.LogText(), "Database scan task finished.") == 2;
  }));
  const std::string log = h.LogText();
  EXPECT_EQ(e2e::CountOf(log, "Database scan task registered."), 2u);
  EXPECT_EQ(e2e::CountOf(log, "start update all issue status!"), 2u);
  EXPECT_EQ(e2e::CountOf(log, "File scan task registered."), 1u);
}

}  // namespace
