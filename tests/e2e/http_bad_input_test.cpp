// Clients that send garbage, too much, too little, or nothing at all: each
// costs at most its own connection, and the server keeps its threads and
// descriptors.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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

// What one read of a connection brought, and how it ended: "found", "closed
// by the server", "recv failed: <error>" or "nothing more within 30 s", after
// how long.
struct Received {
  std::string bytes;
  std::string end;
  std::chrono::milliseconds took{};
};

// Reads what arrives until `enough` holds for it, the peer closes, or 30
// seconds pass.
template <class Enough>
Received ReadWhile(int fd, Enough enough) {
  Received r;
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + seconds(30);
  char buf[4096];
  r.end = "nothing more within 30 s";
  while (std::chrono::steady_clock::now() < deadline) {
    if (enough(r.bytes)) {
      r.end = "found";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      r.end = "closed by the server";
      break;
    }
    if (n < 0) {
      r.end = std::string("recv failed: ") + std::strerror(errno);
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  return r;
}

// Reads what arrives until `needle` shows up, the peer closes, or 30 seconds
// pass.
std::string ReadUntil(int fd, const std::string& needle) {
  return ReadWhile(fd,
                   [&](const std::string& in) {
                     return in.find(needle) != std::string::npos;
                   })
      .bytes;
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
  // Two requests in one write; once both are answered, a third that asks
  // for the end.
  ASSERT_TRUE(
      SendText(fd,
               "GET /api/report/health HTTP/1.1\r\nHost: a\r\n\r\n"
               "POST /api/report/health HTTP/1.1\r\nHost: a\r\nContent-Length: "
               "2\r\n\r\n{}"));
  Received first = ReadWhile(fd, [](const std::string& in) {
    return e2e::CountOf(in, kHealthReply) >= 2;
  });
  const bool sent = SendText(
      fd,
      "PUT /api/report/health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\n"
      "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  Received last = ReadWhile(fd, [](const std::string&) { return false; });
  ::close(fd);
  // Which reply is missing, and how each read ended.
  const std::size_t early = e2e::CountOf(first.bytes, kHealthReply);
  const std::size_t late = e2e::CountOf(last.bytes, kHealthReply);
  const std::string story =
      "replies to the GET and the POST: " + std::to_string(early) + " (" +
      first.end + " after " + std::to_string(first.took.count()) +
      " ms); the PUT " + (sent ? "sent" : "NOT sent") +
      ", replies after it: " + std::to_string(late) + " (" + last.end +
      " after " + std::to_string(last.took.count()) + " ms)\n" + first.bytes +
      last.bytes + "\nservice log:\n" + h.LogText();
  EXPECT_EQ(early, 2u) << story;
  EXPECT_EQ(late, 1u) << story;
  EXPECT_EQ(last.end, "closed by the server") << story;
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
  long threads_before = h.StatusValue("Threads");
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
  long threads_after = h.StatusValue("Threads");
  while ((fds_after > fds_before + 4 || threads_after > threads_before + 4) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    fds_after = h.OpenDescriptorCount();
    threads_after = h.StatusValue("Threads");
  }
  EXPECT_LE(fds_after, fds_before + 4);
  EXPECT_LE(threads_after, threads_before + 4);
  ExpectHealthy();
}

// Reads until the server closes the connection (true) or 30 seconds pass.
std::pair<std::string, bool> ReadUntilClosed(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {out, false};
}

// A body whose framing a proxy could read differently lets the bytes after it
// pass as a request of their own; such a request is refused and its
// connection closed before anything behind it is read as a request.
TEST_F(HttpBadInputTest, TransferEncodingOtherThanAFinalChunkedIsRefused) {
  const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"gzip",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: gzip\r\n", 400},
      {"chunked then identity",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: chunked, "
       "identity\r\n",
       400},
      {"xchunked",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n",
       400},
      {"folded value",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: gzip\r\n"
       " chunked\r\n",
       400},
      {"folded after chunked",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       " identity\r\n",
       400},
      {"chunked twice",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n",
       400},
      {"in HTTP/1.0",
       "POST /api/report/health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
       400},
      {"a coding before chunked",
       "POST /api/report/health HTTP/1.1\r\nTransfer-Encoding: gzip, "
       "chunked\r\n",
       501},
  };
  for (const auto& c : cases) {
    int fd = h.Connect();
    ASSERT_GE(fd, 0);
    SendText(fd, c.head + "Host: a\r\n\r\n0\r\n\r\n" + kSmuggled);
    auto [reply, closed] = ReadUntilClosed(fd);
    ::close(fd);
    auto r = e2e::ParseHttpResponse(reply);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << reply;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_TRUE(closed) << c.name;
    // One reply, nothing for the bytes behind the refused request.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name << "\n"
                                                            << reply;
  }
  ExpectHealthy();
  EXPECT_EQ(h.Stdout().find("Request URL: /smuggled"), std::string::npos);

  // Chunked alone, in any case and with blanks around it, still works.
  for (const char* value : {"chunked", "Chunked", " chunked ", "chunked,"}) {
    auto r = h.RawRequest(
        std::string("PUT /api/report/health HTTP/1.1\r\nHost: a\r\n"
                    "Transfer-Encoding:") +
        value + "\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 200) << value;
    EXPECT_EQ(r.body, kHealthReply) << value;
  }
}

TEST_F(HttpBadInputTest, BodiesUpToOneMebibyteAreTakenAndLargerOnesRefused) {
  constexpr std::size_t kLimit = 1024 * 1024;
  // The largest body is taken whole (and logged on one line).
  auto at_limit = h.Post("/api/report/health", std::string(kLimit, 'a'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, kHealthReply);

  // One byte more is refused from its length, before the body is read; the
  // refusal arrives although the client has sent the whole body.
  auto over = h.Post("/api/report/health", std::string(kLimit + 1, 'a'));
  EXPECT_EQ(over.status, 413) << over.raw.substr(0, 200);
  EXPECT_EQ(over.Header("Connection"), "close");

  // A chunked body is refused as soon as it grows past the limit.
  std::string chunked =
      "POST /api/report/health HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    chunked += "80000\r\n" + std::string(kLimit / 2, 'b') + "\r\n";
  }
  chunked += "1\r\nb\r\n0\r\n\r\n";
  EXPECT_EQ(h.RawRequest(chunked).status, 413);
  ExpectHealthy();
}

}  // namespace
