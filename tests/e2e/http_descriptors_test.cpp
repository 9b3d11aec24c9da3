// Clients that connect and send nothing, more of them than the process may
// open descriptors for: they are kept out of the descriptors reserved for the
// service's own work, so a new request is still answered and a new report is
// stored and built; the closing of idle clients is logged without flooding the
// log, and idle connection threads cost little.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/e2e_harness.h"
#include "support/eventually.h"
#include "support/report_rows.h"
#include "support/scoped_env.h"
#include "type_def/models.h"

namespace {

using std::chrono::seconds;

constexpr char kHealthReply[] = R"({"Code":1,"Data":true,"Msg":""})";
constexpr char kReserveReached[] = "http server: descriptor reserve reached: ";
constexpr char kAcceptFailed[] = "http server: accept failed";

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

// Lets this process hold more client connections than the usual soft limit.
void RaiseOwnOpenFileLimit() {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// `count` loopback connections that send nothing.
std::vector<int> ConnectIdle(const e2e::Harness& h, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = h.Connect();
    EXPECT_GE(fd, 0) << i;
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

// A request that may be refused (no reply at all) while every connection the
// server lets in is still starting up: sent again until a reply comes, within
// 30 seconds.
e2e::HttpResponse AnsweredRequest(const e2e::Harness& h,
                                  std::string_view method,
                                  std::string_view target,
                                  std::string_view body = {}) {
  e2e::HttpResponse r;
  testing_support::Eventually(
      [&] {
        r = h.Request(method, target, body, {}, seconds(20));
        return r.status != 0;
      },
      seconds(30));
  return r;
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

// At the lowest limit of descriptors: 150 clients that send nothing, far more
// than the connections the limit leaves beside the reserve.
TEST(HttpDescriptorsTest, IdleClientsCannotKeepANewRequestOut) {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  auto start = std::chrono::steady_clock::now();
  std::vector<int> idle = ConnectIdle(h, 150);
  ASSERT_EQ(idle.size(), 150u);
  // The oldest idle client is sent away to make room for newer ones. Seen
  // from the client's side: whether the server's line about it is written
  // depends on how its once-a-second limit falls.
  EXPECT_TRUE(testing_support::Eventually([&] { return SeesEnd(idle.front()); },
                                          seconds(30)));

  // Well within the idle timeout (60 s), which alone would free descriptors.
  auto r = AnsweredRequest(h, "GET", "/api/report/health");
  EXPECT_EQ(r.status, 200) << h.Stderr() << h.LogText();
  EXPECT_EQ(r.body, kHealthReply);

  // The connections kept out of the reserve, so the process never ran out:
  // neither accept nor the sanitizer's own type checks (which need a pipe)
  // met a full descriptor table. The closing is logged, at most once a
  // second.
  auto elapsed = std::chrono::duration_cast<seconds>(
      std::chrono::steady_clock::now() - start);
  std::string log = h.LogText();
  EXPECT_EQ(e2e::CountOf(log, kAcceptFailed), 0u) << log;
  std::size_t lines = e2e::CountOf(log, kReserveReached);
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<std::size_t>(elapsed.count()) + 2) << log;

  for (int fd : idle) ::close(fd);
  auto again = h.Request("GET", "/api/report/health", {}, {}, seconds(20));
  EXPECT_EQ(again.status, 200);
}

// 306 clients that send nothing at a limit of 256 descriptors: a report is
// still stored and built, its database, files, pipes and children taking the
// descriptors that idle clients would otherwise hold.
TEST(HttpDescriptorsTest, IdleClientsLeaveTheDescriptorsOfANewReport) {
  RaiseOwnOpenFileLimit();
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  testing_support::OpenServiceDb(h.db_path());
  rlimit tight{256, 256};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> idle = ConnectIdle(h, 306);
  ASSERT_EQ(idle.size(), 306u);
  // Connections are taken in order: once a new one is answered, the server
  // has taken every idle one before it.
  auto health = AnsweredRequest(h, "GET", "/api/report/health");
  ASSERT_EQ(health.status, 200);

  // A refusal comes before the request is read: no row can come of it.
  auto created = AnsweredRequest(
      h, "POST", "/api/report/create",
      R"({"EventTime":"2024-01-02 10:00:00.000","Source":1,"Code":7,)"
      R"("Type":"error","Name":"e2e","LogTime":15})");
  ASSERT_EQ(created.status, 200) << h.Stderr() << h.LogText();
  EXPECT_TRUE(created.body.starts_with(R"({"Code":1,)")) << created.body;
  const std::size_t id_at = created.body.find(R"("Id":)");
  ASSERT_NE(id_at, std::string::npos) << created.body;
  const std::int64_t id = std::stoll(created.body.substr(id_at + 5));
  ASSERT_GT(id, 0) << created.body;
  EXPECT_EQ(testing_support::ReadReport(id).Id, id);

  // Built, with its snapshot, 7-Zip and all, while the clients stay.
  std::int64_t status = 0;
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        status = testing_support::ReadReport(id).Status;
        return status == type_def::ReportStatusCompressed ||
               status == type_def::ReportStatusCompressFailed;
      },
      seconds(120)));
  EXPECT_EQ(status, type_def::ReportStatusCompressed) << h.LogText();
  const std::string log = h.LogText();
  EXPECT_NE(log.find(kReserveReached), std::string::npos) << log;
  // No own open failed for want of descriptors (a relief, had one been
  // needed, would have been logged; it is not a failure).
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  EXPECT_EQ(log.find("unable to open database file"), std::string::npos) << log;
  for (int fd : idle) ::close(fd);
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
  e2e::Harness h;
  {
    testing_support::ScopedEnv one_arena("MALLOC_ARENA_MAX", "1");
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  }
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
