// What a connection decides on its own: whether a request's body can be framed
// safely, how many descriptors are kept for the service's own work, and which
// idle connections give way when descriptors are short.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "web/idle_connections.h"
#include "web/transfer_coding.h"

namespace {

using web::detail::ConnectionAllowance;
using web::detail::DescriptorReserve;
using web::detail::IdleConnections;
using web::detail::TransferEncodingVerdict;

TEST(TransferEncodingTest, OnlyAFinalChunkedFramesABody) {
  struct Case {
    unsigned version;
    bool present;
    const char* value;
    int verdict;
  } cases[] = {
      {11, false, "", 0},
      {10, false, "", 0},
      {11, true, "chunked", 0},
      {11, true, "CHUNKED", 0},
      {11, true, " \tchunked\t ", 0},
      {11, true, ",chunked,", 0},
      {10, true, "chunked", 400},
      {11, true, "", 400},
      {11, true, " , ", 400},
      {11, true, "gzip", 400},
      {11, true, "identity", 400},
      {11, true, "xchunked", 400},
      {11, true, "chunkedx", 400},
      {11, true, "chunked, identity", 400},
      {11, true, "chunked,chunked", 400},
      // A folded line reaches here with its break turned into a blank.
      {11, true, "gzip chunked", 400},
      {11, true, "chunked identity", 400},
      {11, true, "chunked;q=1", 400},
      {11, true, "\"chunked\"", 400},
      {11, true, "gzip, chunked", 501},
      {11, true, "gzip,deflate , chunked", 501},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransferEncodingVerdict(c.version, c.present, c.value), c.verdict)
        << "HTTP/1." << c.version % 10 << " [" << c.value << "]";
  }
}

// A connected pair: first is the server's end, second the client's.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // True when the client's end sees the end of the stream.
  bool ClientSeesEnd() const {
    pollfd p{fds[1], POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char c;
    return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
};

TEST(IdleConnectionsTest, TheOldestIdleConnectionIsEndedFirst) {
  IdleConnections idle;
  EXPECT_FALSE(idle.EvictOldest(std::chrono::milliseconds(0)));

  SocketPair first, busy, second;
  auto t1 = idle.Enter(first.fds[0]);
  auto t2 = idle.Enter(busy.fds[0]);
  idle.Enter(second.fds[0]);
  // The busy one began a request: it is not idle any more.
  idle.Leave(t2);
  EXPECT_EQ(idle.size(), 2u);

  EXPECT_TRUE(idle.EvictOldest(std::chrono::milliseconds(0)));
  EXPECT_TRUE(first.ClientSeesEnd());
  EXPECT_FALSE(busy.ClientSeesEnd());
  EXPECT_FALSE(second.ClientSeesEnd());
  // Its owner leaves after the eviction; nothing else changes.
  idle.Leave(t1);
  EXPECT_EQ(idle.size(), 1u);

  EXPECT_TRUE(idle.EvictOldest(std::chrono::milliseconds(0)));
  EXPECT_TRUE(second.ClientSeesEnd());
  EXPECT_FALSE(busy.ClientSeesEnd());
  EXPECT_FALSE(idle.EvictOldest(std::chrono::milliseconds(0)));
}

// A connection ended just as its header came in whole is not served: its
// socket is shut down, so the client would never hear of what the request did.
TEST(IdleConnectionsTest, LeavingTellsWhetherTheConnectionWasEnded) {
  IdleConnections idle;
  SocketPair ended, kept;
  web::detail::IdleScope ended_wait(idle, ended.fds[0]);
  web::detail::IdleScope kept_wait(idle, kept.fds[0]);
  EXPECT_EQ(idle.EvictOldest(std::chrono::milliseconds(0)), 1u);
  EXPECT_TRUE(ended.ClientSeesEnd());
  EXPECT_FALSE(ended_wait.Leave());
  EXPECT_TRUE(kept_wait.Leave());
  // Left already: nothing to serve twice, and nothing left to end.
  EXPECT_FALSE(kept_wait.Leave());
  EXPECT_EQ(idle.EvictOldest(std::chrono::milliseconds(0)), 0u);
  EXPECT_FALSE(kept.ClientSeesEnd());
}

// The accept loop waits for the evicted connection's thread to give its
// descriptor back before it accepts again.
TEST(IdleConnectionsTest, EvictionWaitsUntilAConnectionHasClosed) {
  IdleConnections idle;
  SocketPair pair;
  std::atomic<bool> woken_by_end{false};
  std::atomic<bool> noted{false};
  std::thread owner([&] {
    {
      web::detail::IdleScope waiting(idle, pair.fds[0]);
      pollfd p{pair.fds[0], POLLIN, 0};
      woken_by_end = ::poll(&p, 1, 30'000) == 1;
    }
    noted = true;
    idle.NoteClosed();
  });
  while (idle.size() == 0) std::this_thread::yield();
  EXPECT_TRUE(idle.EvictOldest(std::chrono::seconds(30)));
  EXPECT_TRUE(noted);
  owner.join();
  EXPECT_TRUE(woken_by_end);
  EXPECT_EQ(idle.size(), 0u);
}

// A quarter of the limit, at least enough for the service's own work at once,
// never more than half: a low limit still leaves room for clients.
TEST(DescriptorReserveTest, KeepsAShareOfTheLimitForTheServiceItself) {
  struct Case {
    std::size_t limit, reserve;
  } cases[] = {
      {0, 0},     {64, 32},    {192, 96},    {256, 96},        {384, 96},
      {400, 100}, {1024, 256}, {4096, 1024}, {524288, 131072},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescriptorReserve(c.limit), c.reserve) << c.limit;
    EXPECT_EQ(ConnectionAllowance(c.limit), c.limit - c.reserve) << c.limit;
  }
}

// The relief of the service's own opens ends several idle connections at once,
// oldest first, and waits until they have closed.
TEST(IdleConnectionsTest, SeveralOfTheOldestAreEndedAtOnce) {
  IdleConnections idle;
  SocketPair pairs[4];
  std::vector<std::thread> owners;
  std::atomic<int> entered{0};
  std::atomic<int> noted{0};
  for (auto& pair : pairs) {
    idle.Opened();
    // Entered one after the other, so the first pairs are the oldest.
    const int before = entered.load();
    owners.emplace_back([&idle, &entered, &noted, fd = pair.fds[0]] {
      {
        web::detail::IdleScope waiting(idle, fd);
        ++entered;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 30'000);
      }
      ++noted;
      idle.NoteClosed();
    });
    while (entered.load() == before) std::this_thread::yield();
  }
  EXPECT_EQ(idle.open(), 4u);
  EXPECT_EQ(idle.EvictOldest(std::chrono::seconds(30), 3), 3u);
  // Returned only once all three had closed.
  EXPECT_EQ(noted.load(), 3);
  EXPECT_EQ(idle.open(), 1u);
  EXPECT_TRUE(pairs[0].ClientSeesEnd());
  EXPECT_TRUE(pairs[2].ClientSeesEnd());
  EXPECT_FALSE(pairs[3].ClientSeesEnd());
  // Fewer idle than asked for: those there are.
  EXPECT_EQ(idle.EvictOldest(std::chrono::seconds(30), 3), 1u);
  for (auto& t : owners) t.join();
  EXPECT_EQ(idle.open(), 0u);
}

// Before refusing a new client the accept loop waits for a connection that is
// just starting to begin its wait, or for one to close.
TEST(IdleConnectionsTest, AChangeIsAwaitedUntilAConnectionWaitsOrCloses) {
  IdleConnections idle;
  EXPECT_FALSE(idle.AwaitChange(idle.changes(), std::chrono::milliseconds(1)));

  SocketPair pair;
  std::uint64_t seen = idle.changes();
  std::thread starter([&] { idle.Leave(idle.Enter(pair.fds[0])); });
  EXPECT_TRUE(idle.AwaitChange(seen, std::chrono::seconds(30)));
  starter.join();

  seen = idle.changes();
  std::thread closer([&] { idle.NoteClosed(); });
  EXPECT_TRUE(idle.AwaitChange(seen, std::chrono::seconds(30)));
  closer.join();
}

}  // namespace
