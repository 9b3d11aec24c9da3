// The harness itself: the process sees the temp deployment, never the host's
// files, and replies are parsed as sent.

#include <gtest/gtest.h>

#include "support/e2e_harness.h"
#include "support/scratch.h"

namespace {

using testing_support::ReadFile;

TEST(HarnessTest, RunsAgainstTempWorkspacesWithoutTouchingHostFiles) {
  std::string host_tulm_before = ReadFile("/etc/default/tulm");
  {
    e2e::Harness h;
    h.Launch();
    // The start-up names the operations workspace it resolved from
    // /etc/default/vandry.
    EXPECT_TRUE(h.WaitForOutput("current working space : " + h.vandry_ws()))
        << h.Stdout() << h.Stderr();
  }
  EXPECT_EQ(ReadFile("/etc/default/tulm"), host_tulm_before);
}

TEST(HarnessTest, ParsesRepliesByLengthAndByChunks) {
  struct Case {
    const char* raw;
    int status;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       404, "abcde"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"garbage", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = e2e::ParseHttpResponse(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.body, c.body) << c.raw;
  }
}

}  // namespace
