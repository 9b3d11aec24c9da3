// What a report's archive holds, on the real executable, with the workspaces
// laid out as operators lay them out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/timefmt.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "type_def/models.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::ReadReport;

// A control workspace on a file system of its own (a partition mounted at
// /data, say) and the operations workspace under /root: the staging folder
// lies beside the control workspace, so the service's own log and the vandry
// logs cannot be hard-linked into it. They still reach the archive, and so do
// the control workspace's own logs.
TEST(ReportArchiveTest, LogsOnAnotherFileSystemThanTheControlWorkspace) {
  e2e::Harness h;
  testing_support::ScratchDir data("/dev/shm");
  struct stat deployment, partition;
  ASSERT_EQ(::stat(h.root().c_str(), &deployment), 0);
  ASSERT_EQ(::stat(data.path().c_str(), &partition), 0);
  ASSERT_NE(deployment.st_dev, partition.st_dev) << "needs two file systems";
  const std::string ws = data / "tulm_ws";
  testing_support::MakeDirs(ws + "/db");
  h.WriteTulmDefault("TULM_WS=" + ws + "\n");
  h.WriteVandryDefault("WORKSPACE=/root/.vandry_ws\n");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  const std::string service_log =
      h.root_vandry_ws() + "/log/skarvel/skarvel.log";

  // The event happens now on the service's clock.
  std::string now;
  {
    testing_support::ScopedTz zone(h.tz().c_str());
    now = platform::FormatLocalMillis(std::chrono::system_clock::now());
  }
  testing_support::WriteFile(h.root_vandry_ws() + "/log/vandry_motion.log",
                             "vandry motion\n");
  const std::string control_log =
      now.substr(0, 10) + "T" + now.substr(11, 8) + " control\n";
  testing_support::WriteFile(ws + "/log/vrek_control.log", control_log);
  auto created = h.Post("/api/report/create",
                        R"({"EventTime":")" + now +
                            R"(","Source":5,"Code":7,"Type":"error",)"
                            R"("Name":"e2e","LogTime":15})");
  ASSERT_THAT(created.body, HasSubstr(R"("Code":1,)"));

  testing_support::OpenServiceDb(ws + "/db/storage.db");
  ASSERT_TRUE(testing_support::WaitUntilReportSettles(1))
      << testing_support::ReadFile(service_log);
  const type_def::ReportModel report = ReadReport(1);
  EXPECT_EQ(report.Status, type_def::ReportStatusCompressed);
  const std::string top = report.EventId + "/";
  struct Entry {
    const char* name;
    testing::Matcher<std::string> content;
  };
  const Entry entries[] = {
      {"log/skarvel/skarvel.log",
       HasSubstr("current working space : /root/.vandry_ws")},
      {"log/vandry/vandry_motion.log", "vandry motion\n"},
      {"log/vrek_control.log", control_log},
  };
  for (const Entry& e : entries) {
    EXPECT_THAT(testing_support::ExtractEntry(report.FilePath, top + e.name),
                e.content)
        << e.name << " in "
        << testing::PrintToString(
               testing_support::ListArchive(report.FilePath));
  }
  EXPECT_THAT(testing_support::ReadFile(service_log),
              Not(HasSubstr("Failed to create file hard link")));
}

}  // namespace
