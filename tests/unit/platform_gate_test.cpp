// The process-wide gate: one holder at a time, hand-over in arrival order,
// yields, nesting, and the seams that give it up while they wait.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "conf/log.h"
#include "conf/log_test_hooks.h"
#include "db/store.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/gate_test_hooks.h"
#include "platform/process.h"
#include "support/archive_fixture.h"
#include "support/scratch.h"
#include "support/watchdog.h"
#include "web/fd_stream.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScratchDir;
using testing_support::Watchdog;

// Polls `done`, keeping the gate when the caller holds it; false when it is
// still not true after 30 s.
bool PollUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holding the gate: waits until `n` threads queue for it.
bool WaitForWaiters(std::uint32_t n) {
  return PollUntil([n] { return platform::detail::GateWaitersForTest() >= n; });
}

TEST(PlatformGate, SwitchedOffEveryCallIsANoOp) {
  EXPECT_FALSE(platform::GateHeldByThisThread());
  {
    platform::GateHold hold;
    EXPECT_FALSE(platform::GateHeldByThisThread());
    platform::GateRelease idle;
    platform::GateYield();
  }
  bool held_in_thread = true;
  std::thread t = platform::StartThread(
      [&] { held_in_thread = platform::GateHeldByThisThread(); });
  platform::JoinThread(t);
  EXPECT_FALSE(held_in_thread);
  EXPECT_FALSE(platform::GateHeldByThisThread());
}

TEST(PlatformGate, ReleaseNestsAndHoldTakesItOnlyWhenNotHeld) {
  Watchdog dog("ReleaseNests", 120s);
  platform::ScopedGateForTest gate;
  ASSERT_TRUE(platform::GateHeldByThisThread());
  {
    platform::GateRelease outer;
    EXPECT_FALSE(platform::GateHeldByThisThread());
    {
      platform::GateRelease inner;
      EXPECT_FALSE(platform::GateHeldByThisThread());
      {
        // A callback that computes inside a wait takes the gate for itself.
        platform::GateHold hold;
        EXPECT_TRUE(platform::GateHeldByThisThread());
      }
      EXPECT_FALSE(platform::GateHeldByThisThread());
    }
    EXPECT_FALSE(platform::GateHeldByThisThread());
  }
  EXPECT_TRUE(platform::GateHeldByThisThread());
  {
    platform::GateHold again;  // held already: nothing changes
    EXPECT_TRUE(platform::GateHeldByThisThread());
  }
  EXPECT_TRUE(platform::GateHeldByThisThread());

  // A thread the service did not start holds nothing; its GateRelease is a
  // no-op and never takes the gate.
  bool held = true;
  std::thread plain([&] {
    { platform::GateRelease idle; }
    held = platform::GateHeldByThisThread();
  });
  platform::JoinThread(plain);
  EXPECT_FALSE(held);
}

// Eight threads compute on shared plain counters with yields and waits in
// between; the counters only come out right, and the overlap check only stays
// silent, when no two of them ever run at once.
TEST(PlatformGate, OneHolderAtATime) {
  Watchdog dog("OneHolderAtATime", 120s);
  platform::ScopedGateForTest gate;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  long counter = 0;        // plain on purpose: the gate guards it
  std::vector<int> trail;  // plain on purpose
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.push_back(platform::StartThread([&, k] {
      for (int i = 0; i < kRounds; ++i) {
        if (inside.exchange(true)) ++overlaps;
        long seen = counter;
        for (int spin = 0; spin < 50; ++spin) {
          // Long enough for another processor to step in if it could.
          asm volatile("" ::: "memory");
        }
        counter = seen + 1;
        trail.push_back(k);
        inside.store(false);
        if (i % 7 == 0) platform::GateYield();
        if (i % 101 == 0) platform::GetClock().SleepFor(100us);
      }
    }));
  }
  for (auto& t : threads) platform::JoinThread(t);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(trail.size(), std::size_t{kThreads} * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(platform::GateHeldByThisThread());
}

TEST(PlatformGate, HandOverInArrivalOrder) {
  Watchdog dog("HandOverInArrivalOrder", 120s);
  platform::ScopedGateForTest gate;
  std::vector<int> order;  // written under the gate only
  std::vector<std::thread> threads;
  for (int k = 0; k < 6; ++k) {
    threads.push_back(
        platform::StartThread([&order, k] { order.push_back(k); }));
    // The next thread starts only once this one queues.
    ASSERT_TRUE(WaitForWaiters(static_cast<std::uint32_t>(k + 1)));
  }
  EXPECT_TRUE(order.empty());  // nobody ran while the gate was held
  for (auto& t : threads) platform::JoinThread(t);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(PlatformGate, YieldLetsTheWaitersRunFirst) {
  Watchdog dog("YieldLetsTheWaitersRunFirst", 120s);
  platform::ScopedGateForTest gate;
  platform::GateYield();  // nobody waits: keeps the gate
  EXPECT_TRUE(platform::GateHeldByThisThread());

  int ran = 0;  // written under the gate only
  std::thread a = platform::StartThread([&] { ++ran; });
  ASSERT_TRUE(WaitForWaiters(1));
  std::thread b = platform::StartThread([&] { ++ran; });
  ASSERT_TRUE(WaitForWaiters(2));
  EXPECT_EQ(ran, 0);
  platform::GateYield();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(platform::GateHeldByThisThread());
  platform::JoinThread(a);
  platform::JoinThread(b);
}

TEST(PlatformGate, ErrnoOfTheWaitSurvivesTakingTheGateBack) {
  Watchdog dog("ErrnoOfTheWait", 120s);
  platform::ScopedGateForTest gate;
  // A second thread keeps the gate busy, so that giving it up and taking it
  // back go through the kernel.
  std::atomic<bool> stop{false};
  std::thread busy = platform::StartThread([&] {
    while (!stop.load()) platform::GetClock().SleepFor(50us);
  });
  for (int i = 0; i < 200; ++i) {
    errno = 0;
    {
      platform::GateRelease idle;
      errno = i % 2 ? EBADF : ENOENT;
    }
    EXPECT_EQ(errno, i % 2 ? EBADF : ENOENT);
  }
  stop = true;
  platform::JoinThread(busy);
}

// A wait inside `op`, run on a gated thread after `prepare`, must leave the
// gate to the test thread; `unblock` then lets the wait end.
struct SeamCase {
  const char* name;
  std::function<void()> prepare;
  std::function<void()> op;
  std::function<void()> unblock;
};

void ExpectWaitGivesTheGateUp(const SeamCase& c) {
  SCOPED_TRACE(c.name);
  std::atomic<int> stage{0};  // 1: inside op, 2: op returned
  std::thread t;
  {
    platform::GateRelease idle;
    t = platform::StartThread([&] {
      if (c.prepare) c.prepare();
      stage = 1;
      c.op();
      stage = 2;
    });
    ASSERT_TRUE(PollUntil([&] { return stage.load() >= 1; }));
  }
  // Taken back: the thread is still waiting inside op, so op gave the gate up
  // for its wait (otherwise this thread would only get the gate after op).
  EXPECT_EQ(stage.load(), 1);
  if (c.unblock) c.unblock();
  platform::JoinThread(t);
  EXPECT_EQ(stage.load(), 2);
}

TEST(PlatformGate, SeamsGiveTheGateUpWhileTheyWait) {
  Watchdog dog("SeamsGiveTheGateUpWhileTheyWait", 240s);
  ScratchDir tmp;
  ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
  platform::ScopedGateForTest gate;

  // File read: a pipe's read waits for its writer. (A FIFO in a file's
  // place is refused by ReadFile without waiting, so the wait is shown on the
  // block read that every file read of the service goes through.)
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::UniqueFd pipe_in(pipe_fds[0]);
  platform::UniqueFd pipe_out(pipe_fds[1]);
  std::string read_back;
  ExpectWaitGivesTheGateUp(
      {"ReadBlock", nullptr,
       [&] {
         char buf[64];
         ssize_t n = platform::ReadBlock(pipe_in.get(), buf, sizeof buf, -1);
         if (n > 0) read_back.assign(buf, static_cast<std::size_t>(n));
       },
       [&] { (void)platform::WriteAll(pipe_out.get(), "through the pipe"); }});
  EXPECT_EQ(read_back, "through the pipe");

  // Sleep of the real clock.
  ExpectWaitGivesTheGateUp({"SleepFor", nullptr,
                            [] { platform::GetClock().SleepFor(2s); },
                            nullptr});

  // Waiting for a child.
  std::unique_ptr<platform::Child> child;
  int child_pid = -1;
  ExpectWaitGivesTheGateUp({"Child::Wait",
                            [&] {
                              platform::SpawnOptions o;
                              o.argv = {"sleep", "60"};
                              auto spawned = platform::Child::Spawn(o);
                              if (!spawned.ok()) return;
                              child = std::move(*spawned);
                              child_pid = child->pid();
                            },
                            [&] {
                              if (child) child->Wait();
                            },
                            [&] {
                              if (child_pid > 0) ::kill(child_pid, SIGKILL);
                            }});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->term_signal(), SIGKILL);

  // Reading a child's output.
  const std::string go = tmp / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::string out;
  ExpectWaitGivesTheGateUp(
      {"Run", nullptr,
       [&] {
         platform::SpawnOptions o;
         o.argv = {"/bin/bash", "-c", "read -r line < " + go + "; echo $line"};
         o.capture_stdout = true;
         auto r = platform::Run(o);
         if (r.ok()) out = r->out;
       },
       [&] {
         platform::UniqueFd w(::open(go.c_str(), O_WRONLY));
         (void)platform::WriteAll(w.get(), "done\n");
       }});
  EXPECT_EQ(out, "done\n");

  // A database statement waiting for another connection's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "storage.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  bool statement_ok = false;
  ExpectWaitGivesTheGateUp(
      {"database statement", nullptr,
       [&] {
         statement_ok =
             db::RunStatement("DELETE FROM event_report WHERE id = ?",
                              {std::int64_t{1}})
                 .ok();
       },
       [&] { sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr); }});
  sqlite3_close(other);
  EXPECT_TRUE(statement_ok);

  // A connection's socket read.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd peer(pair[1]);
  char got = 0;
  ExpectWaitGivesTheGateUp(
      {"socket read", nullptr,
       [&] {
         web::detail::FdStream stream(pair[0]);
         stream.ExpireAfter(60'000);
         boost::system::error_code ec;
         stream.read_some(boost::asio::buffer(&got, 1), ec);
       },
       [&] { (void)platform::WriteAll(peer.get(), "x"); }});
  EXPECT_EQ(got, 'x');

  // A kept-alive connection's wait for the next request.
  int idle_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, idle_pair), 0);
  platform::UniqueFd idle_peer(idle_pair[1]);
  bool readable = false;
  ExpectWaitGivesTheGateUp(
      {"wait for the next request", nullptr,
       [&] {
         web::detail::FdStream stream(idle_pair[0]);
         stream.ExpireAfter(60'000);
         boost::system::error_code ec;
         readable = stream.WaitReadable(ec);
       },
       [&] { (void)platform::WriteAll(idle_peer.get(), "G"); }});
  EXPECT_TRUE(readable);

  // The logger's write to a console that does not take more.
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
  platform::UniqueFd console_read(console[0]), console_write(console[1]);
  std::string filler(64 * 1024, 'f');
  while (::write(console[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(console[1], F_SETFL, 0);  // writes wait again
  conf::ScopedLogFds log_fds(console[1], STDERR_FILENO);
  ExpectWaitGivesTheGateUp({"log line", nullptr,
                            [] { conf::LogInfo("line behind a full console"); },
                            [&] {
                              ::fcntl(console[0], F_SETFL, O_NONBLOCK);
                              char buf[64 * 1024];
                              // Drain until the writer is through and the pipe
                              // is empty.
                              for (int idle = 0; idle < 200;) {
                                if (::read(console[0], buf, sizeof buf) > 0) {
                                  idle = 0;
                                } else {
                                  ++idle;
                                  platform::GetClock().SleepFor(1ms);
                                }
                              }
                            }});
}

}  // namespace
