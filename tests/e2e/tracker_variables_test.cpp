// The tracker settings given in app.conf as environment variables: the calls
// carry their values, and the archive that a submission uploads holds
// neither.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_gitlab.h"
#include "support/archive_fixture.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/scoped_env.h"
#include "type_def/models.h"

namespace {

using testing_support::ReadReport;
using testing_support::ScopedEnv;

TEST(TrackerVariablesTest, SubmissionWorksAndItsArchiveHoldsNeitherValue) {
  fakes::FakeGitlab gitlab;
  // An address with a user and password, as a git remote carries them.
  const std::string password = "pa55-e2e-Vq8sLx";
  ScopedEnv url("SKARVEL_E2E_TRACKER_URL",
                "http://skarvel:" + password +
                    "@127.0.0.1:" + std::to_string(gitlab.port()) + "/");
  ScopedEnv token("SKARVEL_E2E_TRACKER_TOKEN", gitlab.token());
  e2e::Harness h;  // the service inherits this process's environment
  h.WriteAppConf(h.DefaultAppConf() +
                 "tracker_base_url = ${SKARVEL_E2E_TRACKER_URL}\n"
                 "tracker_token = \"${SKARVEL_E2E_TRACKER_TOKEN||none}\"\n");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  testing_support::OpenServiceDb(h.db_path());

  const e2e::HttpResponse created =
      h.Post("/api/report/create",
             R"({"EventTime":"2024-01-02 10:00:00.000","Source":1,"Code":7,)"
             R"("Type":"error","Name":"e2e","LogTime":15})");
  ASSERT_NE(created.body.find(R"("Code":1,)"), std::string::npos)
      << created.body;
  // The first report of a fresh database.
  ASSERT_TRUE(testing_support::WaitUntilReportSettles(1)) << h.LogText();
  ASSERT_EQ(ReadReport(1).Status, type_def::ReportStatusCompressed)
      << h.LogText();

  EXPECT_EQ(h.Post("/api/issue/submit-issue", R"({"id":1})").body,
            R"({"Code":1,"Data":null,"Msg":""})")
      << h.LogText();
  const std::vector<fakes::RecordedRequest> requests = gitlab.Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const fakes::RecordedRequest& r) {
                            return r.path == "/api/v4/projects/602/uploads";
                          }));
  for (const fakes::RecordedRequest& r : requests) {
    EXPECT_EQ(r.Header("PRIVATE-TOKEN"), gitlab.token()) << r.target;
  }

  const std::string archive = ReadReport(1).FilePath;
  const std::vector<std::string> names = testing_support::ListArchive(archive);
  const auto env = std::find_if(names.begin(), names.end(), [](auto& name) {
    return name.ends_with("/system/env");
  });
  ASSERT_NE(env, names.end()) << archive;
  // The listing is there, and the test's own variables reached it: TZ is the
  // harness's.
  EXPECT_NE(testing_support::ExtractEntry(archive, *env).find("TZ="),
            std::string::npos);
  for (const std::string& name : names) {
    const std::string bytes = testing_support::ExtractEntry(archive, name);
    EXPECT_EQ(bytes.find(gitlab.token()), std::string::npos) << name;
    EXPECT_EQ(bytes.find(password), std::string::npos) << name;
  }
  for (const std::string& text : {h.LogText(), h.Stdout(), h.Stderr()}) {
    EXPECT_EQ(text.find(gitlab.token()), std::string::npos) << text;
  }
}

}  // namespace
