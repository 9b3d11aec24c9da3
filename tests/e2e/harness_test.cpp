// The harness's own reply parser, which every end-to-end test relies on.
// host's files.

#include <gtest/gtest.h>

#include "support/e2e_harness.h"

namespace {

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
