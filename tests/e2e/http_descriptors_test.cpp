// Clients that connect and send nothing, more of them than the process may
// open descriptors for: a new request is still answered, the shortage is
// logged without flooding the log, and idle connection threads cost little.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_harness.h"
#include "support/eventually.h"

namespace {

using std::chrono::seconds;

constexpr char kHealthReply[] = R"({"Code":1,"Data":true,"Msg":""})";
constexpr char kAcceptFailed[] =
    "http server: accept failed: too many open files";

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

bool SeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(HttpDescriptorsTest, SoftOpenFileLimitIsRaisedToTheHardLimitAtStart) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 256u);
  // The service inherits a soft limit below its hard one, as under systemd.
  rlimit lowered = own;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  e2e::Harness h;
  bool started = h.Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started) << h.Stdout() << h.Stderr();

  auto [soft, hard] = OpenFileLimits(h.pid());
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
}

TEST(HttpDescriptorsTest, IdleClientsCannotKeepANewRequestOut) {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  // A hard limit the idle clients below exceed by far.
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  auto start = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 150; ++i) {
    int fd = h.Connect();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The request comes once the server has run out of descriptors.
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return h.LogText().find(kAcceptFailed) != std::string::npos; },
      seconds(30)))
      << h.LogText();

  // Well within the idle timeout (60 s), which alone would free descriptors.
  auto r = h.Request("GET", "/api/report/health", {}, {}, seconds(20));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealthReply);

  // The oldest idle clients were sent away to make room.
  int ended = 0;
  for (int fd : idle) ended += SeesEnd(fd) ? 1 : 0;
  EXPECT_GT(ended, 0);
  EXPECT_TRUE(SeesEnd(idle.front()));

  // Logged, but at most once a second.
  auto elapsed = std::chrono::duration_cast<seconds>(
      std::chrono::steady_clock::now() - start);
  std::string log = h.LogText();
  std::size_t lines = e2e::CountOf(log, kAcceptFailed);
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<std::size_t>(elapsed.count()) + 2) << log;
  EXPECT_NE(log.find(std::string(kAcceptFailed) +
                     " (closed the oldest idle connection"),
            std::string::npos)
      << log;

  for (int fd : idle) ::close(fd);
  auto again = h.Request("GET", "/api/report/health", {}, {}, seconds(20));
  EXPECT_EQ(again.status, 200);
}

// Opens `count` idle connections and waits until the server runs a thread
// for each (give or take a few background threads of its own that end or
// start meanwhile). False when that does not happen within 30 seconds.
bool OpenIdle(const e2e::Harness& h, int count, std::vector<int>& fds) {
  long target = h.StatusValue("Threads") + count - 4;
  for (int i = 0; i < count; ++i) fds.push_back(h.Connect());
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (h.StatusValue("Threads") < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(HttpDescriptorsTest, IdleConnectionThreadsReserveLittleAddressSpace) {
  // The allocator would reserve an area of 64 MiB for each new thread (up to
  // 8 per processor); with one area for all, what the threads reserve is
  // their stacks.
  ::setenv("MALLOC_ARENA_MAX", "1", 1);
  e2e::Harness h;
  bool started = h.Start();
  ::unsetenv("MALLOC_ARENA_MAX");
  ASSERT_TRUE(started) << h.Stdout() << h.Stderr();
  std::vector<int> fds;
  long size_before = h.StatusValue("VmSize");
  constexpr int kIdle = 64;
  ASSERT_TRUE(OpenIdle(h, kIdle, fds));
  long size_after = h.StatusValue("VmSize");
  for (int fd : fds) ::close(fd);

  // The default stack alone would reserve 8 MiB per thread.
  EXPECT_LT((size_after - size_before) / kIdle, 2 * 1024)
      << "KiB per idle connection";
}

}  // namespace
