// The service started with its console piped into another program (`skarvel |
// tee run.log`, a log collector) outlives that program: once the reader is
// gone, console lines are dropped while the log file, the requests and the
// process go on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/e2e_harness.h"

namespace {

TEST(ConsolePipeTest, ServiceOutlivesItsConsoleReader) {
  e2e::Harness h;
  h.PipeStdout();
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  ASSERT_EQ(h.Get("/api/report/health").status, 200);

  h.CloseStdoutReader();
  // Every request logs a line: the first ones after the reader's end meet the
  // broken console.
  for (int i = 0; i < 3; ++i) {
    e2e::HttpResponse r =
        h.Get("/api/report/health?after=" + std::to_string(i));
    EXPECT_EQ(r.status, 200) << "request " << i << "\n" << h.Stderr();
  }
  EXPECT_TRUE(h.Running()) << "exit status " << h.ExitStatus().value_or(-1);
  const std::string log = h.LogText();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(log.find("Request URL: /api/report/health, Method: GET, "
                       "Parameter: {\"after\":[\"" +
                       std::to_string(i) + "\"]}"),
              std::string::npos)
        << log;
  }
}

}  // namespace
