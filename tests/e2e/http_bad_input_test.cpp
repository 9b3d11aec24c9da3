// Clients that send garbage, too much, too little, or nothing at all: each
// costs at most its own connection, and the server keeps its threads and
// descriptors.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_harness.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kHealthReply[] = R"({"Code":1,"Data":true,"Msg":""})";

bool SendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// Reads what arrives until `needle` shows up, the peer closes, or 30 seconds
// pass.
std::string ReadUntil(int fd, const std::string& needle) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  char buf[4096];
  while (out.find(needle) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int ThreadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class HttpBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr(); }
  void ExpectHealthy() {
    auto r = h.Get("/api/report/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealthReply);
  }
  e2e::Harness h;
};

TEST_F(HttpBadInputTest, MalformedRequestsGet400OrAClosedConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without a reply
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"unknown version", "GET /api/report/health HTTP/9.9\r\n\r\n", 400},
      {"header without colon",
       "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400},
      {"oversized header",
       "GET /api/report/health HTTP/1.1\r\nX-Big: " +
           std::string(64 * 1024, 'a') + "\r\n\r\n",
       400},
      {"bad length",
       "POST /api/report/health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad escape in path", "GET /api/%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"length beyond the body limit",
       "POST /api/report/health HTTP/1.1\r\nContent-Length: 99999999999\r\n"
       "\r\n",
       413},
      {"chunk beyond the body limit",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "\r\n2000000\r\naaaa",
       413},
      {"body shorter than its length",
       "POST /api/report/health HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":",
       0},
      {"cut inside the headers", "GET /api/report/health HTTP/1.1\r\nHost: a",
       0},
  };
  for (const auto& c : cases) {
    auto r = h.RawRequest(c.bytes, seconds(30), /*half_close=*/true);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    ExpectHealthy();
  }
}

TEST_F(HttpBadInputTest, StalledClientsDoNotHoldUpOthers) {
  std::vector<int> stalled;
  for (const char* start :
       {"", "GET /api/report/health HTTP/1.1\r\nHost: a\r\n",
        "POST /api/report/health HTTP/1.1\r\nContent-Length: 10\r\n\r\n"}) {
    int fd = h.Connect();
    ASSERT_GE(fd, 0);
    SendText(fd, start);
    stalled.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) ExpectHealthy();
  for (int fd : stalled) ::close(fd);
}

TEST_F(HttpBadInputTest, KeptAliveConnectionServesRequestsInTurn) {
  int fd = h.Connect();
  ASSERT_GE(fd, 0);
  // Two requests in one write, then a third that asks for the end.
  SendText(fd,
           "GET /api/report/health HTTP/1.1\r\nHost: a\r\n\r\n"
           "POST /api/report/health HTTP/1.1\r\nHost: a\r\nContent-Length: "
           "2\r\n\r\n{}");
  std::string first = ReadUntil(fd, std::string(kHealthReply) + "HTTP/1.1");
  SendText(fd,
           "PUT /api/report/health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
           "chunked\r\n"
           "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  std::string all = first + ReadUntil(fd, "\x01never");
  ::close(fd);
  std::size_t replies = 0;
  for (std::size_t at = all.find(kHealthReply); at != std::string::npos;
       at = all.find(kHealthReply, at + 1))
    ++replies;
  EXPECT_EQ(replies, 3u) << all;
}

TEST_F(HttpBadInputTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  int fd = h.Connect();
  ASSERT_GE(fd, 0);
  SendText(
      fd,
      "POST /api/report/health HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n");
  std::string interim = ReadUntil(fd, "\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
  SendText(fd, "{}");
  std::string reply = ReadUntil(fd, kHealthReply);
  ::close(fd);
  EXPECT_NE(reply.find(kHealthReply), std::string::npos) << reply;
}

TEST_F(HttpBadInputTest,
       ThousandDroppedConnectionsLeaveNoThreadsOrDescriptors) {
  ExpectHealthy();
  int fds_before = h.OpenDescriptorCount();
  int threads_before = ThreadCount(h.pid());
  ASSERT_GT(fds_before, 0);
  ASSERT_GT(threads_before, 0);

  const std::string kFull =
      "GET /api/report/health HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<std::string> kStarts = {
      "",                     // connect and drop
      "GET /api/report/hea",  // inside the request line
      "POST /api/report/health HTTP/1.1\r\nContent-Length: "
      "50\r\n\r\n{",  // inside the body
      kFull,          // drop without reading the reply
  };
  for (int i = 0; i < 1000; ++i) {
    int fd = h.Connect();
    ASSERT_GE(fd, 0) << "connection " << i;
    SendText(fd, kStarts[i % kStarts.size()]);
    if (i % 8 == 7) {
      // An abortive close (RST) instead of an orderly one.
      linger abort_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    ::close(fd);
  }
  ExpectHealthy();

  // Connection threads end as they notice their peers left; give them a bounded
  // while.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  int fds_after = h.OpenDescriptorCount();
  int threads_after = ThreadCount(h.pid());
  while ((fds_after > fds_before + 4 || threads_after > threads_before + 4) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    fds_after = h.OpenDescriptorCount();
    threads_after = ThreadCount(h.pid());
  }
  EXPECT_LE(fds_after, fds_before + 4);
  EXPECT_LE(threads_after, threads_before + 4);
  ExpectHealthy();
}

}  // namespace
