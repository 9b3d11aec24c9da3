// Deleting every finished archive, and the factory reset of the report store,
// through the real executable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/timefmt.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using testing_support::InsertReport;
using testing_support::MakeReport;
using testing_support::ReadReport;
using type_def::ReportModel;

constexpr char kDone[] = R"({"Code":1,"Data":null,"Msg":""})";

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

class ReportMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
    testing_support::OpenServiceDb(h.db_path());
  }

  // A report with an archive file in the report folder.
  ReportModel AddWithArchive(std::int64_t status, std::int64_t overdue = 1) {
    ++minute_;
    std::string time = "2024-01-01 10:" + std::string(minute_ < 10 ? "0" : "") +
                       std::to_string(minute_) + ":00.000";
    ReportModel r = MakeReport(status, time, overdue);
    // Created now: a scan that the folder watch starts after a removal here
    // finds no report past the age limit to mark.
    r.CreatedTime =
        platform::FormatLocalMillis(std::chrono::system_clock::now());
    r.FilePath = h.tulm_ws() + "/reports/" + r.EventId + ".7z";
    h.WriteFile("tulm_ws/reports/" + r.EventId + ".7z", "archive");
    InsertReport(r);
    return r;
  }

  std::vector<std::string> Log() const {
    return testing_support::LogMessages(h.LogText());
  }

  std::vector<std::int64_t> ListedIds() {
    auto reply = h.Get("/api/report/query-report-list");
    type_def::CommonRes res;
    std::vector<ReportModel> rows;
    EXPECT_TRUE(type_def::DecodeJson(reply.body, res).ok()) << reply.body;
    EXPECT_TRUE(type_def::DecodeJson(res.Data.text, rows).ok()) << reply.body;
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.Id);
    return ids;
  }

  int minute_ = 0;
  e2e::Harness h;
};

TEST_F(ReportMaintenanceTest, DeleteAllMarksAndRemovesOnlyFinishedReports) {
  struct Row {
    std::int64_t status;
    std::int64_t overdue;
    bool deleted;
  } rows[] = {
      {1, 1, false}, {2, 1, false}, {3, 1, true},  {4, 1, true},  {6, 1, true},
      {7, 1, true},  {8, 1, true},  {3, 2, false}, {3, 3, false},
  };
  std::vector<ReportModel> reports;
  for (const auto& row : rows)
    reports.push_back(AddWithArchive(row.status, row.overdue));
  // A finished report whose archive is gone already, and one without a path.
  ReportModel gone = AddWithArchive(3);
  ASSERT_EQ(::unlink(gone.FilePath.c_str()), 0);
  ReportModel no_path = MakeReport(4, "2024-01-01 11:00:00.000");
  InsertReport(no_path);
  type_def::IssueModel issue;
  issue.Id = reports[2].Id;
  issue.EventId = reports[2].EventId;
  issue.Status = type_def::IssueStatusOpened;
  testing_support::InsertIssue(issue);
  testing_support::TrackReportColumnWrites();

  EXPECT_EQ(h.Post("/api/report/delete-all", "ignored body").body, kDone);

  std::size_t marked = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    ReportModel expected = reports[i];
    if (rows[i].deleted) {
      expected.Overdue = type_def::ReportOverdueDeleted;
      ++marked;
    }
    EXPECT_EQ(type_def::EncodeJson(ReadReport(expected.Id)),
              type_def::EncodeJson(expected))
        << "status " << rows[i].status << " overdue " << rows[i].overdue;
    EXPECT_EQ(Exists(expected.FilePath), !rows[i].deleted) << expected.FilePath;
  }
  EXPECT_EQ(ReadReport(gone.Id).Overdue, type_def::ReportOverdueDeleted);
  EXPECT_EQ(ReadReport(no_path.Id).Overdue, type_def::ReportOverdueDeleted);
  // Only the overdue column is written, once per marked row: a status that an
  // archive scan sets meanwhile is kept.
  EXPECT_EQ(testing_support::TakeTouchedReportColumns(),
            std::vector<std::string>(marked + 2, "overdue"));
  EXPECT_EQ(type_def::EncodeJson(testing_support::ReadIssue(issue.Id)),
            type_def::EncodeJson(issue));
  // Only the queued and the running report are still listed.
  EXPECT_EQ(ListedIds(),
            (std::vector<std::int64_t>{reports[0].Id, reports[1].Id}));

  // A second run finds nothing to do.
  EXPECT_EQ(h.Post("/api/report/delete-all", "").body, kDone);
  EXPECT_TRUE(testing_support::TakeTouchedReportColumns().empty());
  EXPECT_TRUE(Exists(reports[0].FilePath));
  EXPECT_TRUE(Exists(reports[1].FilePath));
  for (const auto& line : testing_support::LogMessages(h.LogText())) {
    EXPECT_EQ(line.rfind("[E]", 0), std::string::npos) << line;
  }
}

TEST_F(ReportMaintenanceTest, DeleteAllWithAFailedReadChangesNothing) {
  ReportModel r = AddWithArchive(3);
  // The table the service reads is gone, so its read fails.
  testing_support::RunSql(
      "ALTER TABLE event_report RENAME TO event_report_old");
  const std::size_t before = Log().size();
  EXPECT_EQ(h.Post("/api/report/delete-all", "").body, kDone);
  EXPECT_TRUE(Exists(r.FilePath));
  EXPECT_EQ(testing_support::PickLines(Log(), before, {"[E] "}),
            std::vector<std::string>{
                "[E] Query db err: no such table: event_report"});
}

TEST_F(ReportMaintenanceTest, ResetEmptiesTheStoreAndKeepsIssueRecords) {
  std::vector<type_def::IssueModel> issues;
  std::int64_t last_id = 0;
  for (std::int64_t status : {1, 3, 4}) {
    ReportModel r = AddWithArchive(status);
    issues.push_back(testing_support::InsertIssueOf(
        r, type_def::IssueStatusOpened, 40 + r.Id));
    last_id = r.Id;
  }
  // A link in the report folder to a folder elsewhere loses only the link.
  h.WriteFile("outside/keep.log", "kept");
  ASSERT_EQ(::symlink((h.root() + "/outside").c_str(),
                      (h.tulm_ws() + "/reports/linked").c_str()),
            0);
  h.WriteFile("cacheDownload/keep.txt", "kept");
  const std::string settings = h.vandry_ws() + "/config/skarvel.conf";
  ASSERT_TRUE(Exists(settings));

  EXPECT_EQ(h.Post("/api/report/reset", R"({"ignored":true})").body, kDone);

  EXPECT_TRUE(ListedIds().empty());
  EXPECT_FALSE(Exists(h.tulm_ws() + "/reports"));
  EXPECT_TRUE(Exists(h.root() + "/outside/keep.log"));
  EXPECT_TRUE(Exists(h.root() + "/cacheDownload/keep.txt"));
  EXPECT_TRUE(Exists(settings));
  for (const auto& issue : issues) {
    EXPECT_EQ(type_def::EncodeJson(testing_support::ReadIssue(issue.Id)),
              type_def::EncodeJson(issue));
  }
  // A new report gets an id above every earlier one.
  ReportModel next = MakeReport(1, "2024-01-02 10:00:00.000");
  InsertReport(next);
  EXPECT_GT(next.Id, last_id);

  // Again, with no report folder left.
  EXPECT_EQ(h.Post("/api/report/reset", "").body, kDone);
  for (const auto& line : testing_support::LogMessages(h.LogText())) {
    EXPECT_EQ(line.rfind("[E]", 0), std::string::npos) << line;
  }
}

}  // namespace
