// The harness itself: the process sees the temp deployment, never the host's
// files, runs on a local clock of its own, and replies are parsed as sent.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e_harness.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testing_support::PortRange;
using testing_support::ReadFile;

// The local times (seconds after the last even hour) of the log lines whose
// message starts with `message`, in order.
std::vector<long> CycleTimesOf(const std::string& log,
                               const std::string& message) {
  static const std::regex kLine(
      R"(\d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d)\.\d{3}  \[[IWEC]\] \[[^\]]*\]  (.*))");
  std::vector<long> out;
  std::sregex_iterator end;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine); it != end;
       ++it) {
    const std::smatch& m = *it;
    if (m.str(4).rfind(message, 0) != 0) continue;
    out.push_back(std::stol(m.str(1)) % 2 * 3600 + std::stol(m.str(2)) * 60 +
                  std::stol(m.str(3)));
  }
  return out;
}

TEST(HarnessTest, ServiceLocalClockStandsWhereNoScanIsDue) {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  EXPECT_EQ(h.tz().rfind("SKV", 0), 0u) << h.tz();
  // The first line is written at once; the default puts it just after the
  // database scan of an even hour and 30 minutes.
  std::vector<long> first = CycleTimesOf(h.LogText(), "");
  ASSERT_FALSE(first.empty()) << h.LogText();
  const long quiet = e2e::Harness::kQuietCycleTime.count();
  EXPECT_GE(first.front(), quiet);
  EXPECT_LT(first.front(), quiet + 60) << h.LogText();
}

// Whatever the zone of the machine and the hour of the run (a day with a
// daylight-saving change included), the zone chosen for the service puts its
// clock where it was asked, out of the two hours before midnight, and within
// three hours of the machine's own.
TEST(HarnessTest, ChosenZonePlacesTheLocalClockAtAnyHour) {
  const char* const kHostZones[] = {
      "UTC0", "XST-8", "NPT-5:45", "XST-14", "XST12", "EST5EDT,M3.2.0,M11.1.0"};
  const long kPlacements[] = {e2e::Harness::kQuietCycleTime.count(), 0,
                              30 * 60 - 45, 2 * 3600 - 45};
  // 2024-03-10 00:00:00 UTC, the day New York moves its clocks forward.
  const std::chrono::sys_seconds start{std::chrono::seconds(1710028800)};
  for (const char* host : kHostZones) {
    testing_support::ScopedTz host_zone(host);
    for (auto now = start; now < start + 48h; now += 7min + 13s) {
      const std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm host_local{};
      localtime_r(&t, &host_local);
      for (long after : kPlacements) {
        const std::string tz =
            e2e::TzPlacingLocalTime(now, std::chrono::seconds(after));
        std::tm local{};
        {
          testing_support::ScopedTz service_zone(tz.c_str());
          localtime_r(&t, &local);
        }
        SCOPED_TRACE(std::string(host) + " at " + std::to_string(t) + ", " +
                     std::to_string(after) + " s: " + tz);
        EXPECT_EQ(local.tm_hour % 2 * 3600 + local.tm_min * 60 + local.tm_sec,
                  after);
        EXPECT_LT(local.tm_hour, 22);
        EXPECT_LE(std::labs(local.tm_gmtoff - host_local.tm_gmtoff), 3 * 3600);
      }
    }
  }
}

// A test that wants a scheduled scan places the service's clock shortly
// before it; the scan then runs at its local time, once.
struct ScheduledScan {
  const char* name;
  const char* started;  // the scan's first line
  const char* other;    // the other scan's, which is not due
  long due;             // seconds after the even hour
};

void PrintTo(const ScheduledScan& scan, std::ostream* out) {
  *out << scan.name;
}

class ScheduledScanTest : public testing::TestWithParam<ScheduledScan> {};

TEST_P(ScheduledScanTest, RunsWhereTheTestPlacesTheClock) {
  const ScheduledScan& c = GetParam();
  e2e::Harness h;
  h.SetLocalTimeAfterEvenHour(std::chrono::seconds(c.due - 45));
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  // The start-up's scan, then the scheduled one.
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return CycleTimesOf(h.LogText(), c.started).size() == 2; }, 120s))
      << h.LogText();
  std::vector<long> at = CycleTimesOf(h.LogText(), c.started);
  EXPECT_EQ(at[1], c.due % (2 * 3600));
  EXPECT_EQ(CycleTimesOf(h.LogText(), c.other).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    HarnessTest, ScheduledScanTest,
    testing::Values(ScheduledScan{"Archives", "File scan task started.",
                                  "Database scan task started.", 2 * 3600},
                    ScheduledScan{"Database", "Database scan task started.",
                                  "File scan task started.", 30 * 60}),
    [](const testing::TestParamInfo<ScheduledScan>& info) {
      return std::string(info.param.name);
    });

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

// Takes a mount namespace of this test process's own in which /etc/default and
// /root are empty folders, as on a host without the service's mount targets.
// Skips when the build lies in one of them.
void HideHostFolders() {
  const std::string dist = SKARVEL_DIST_DIR;
  if (dist.starts_with("/root/") || dist.starts_with("/etc/default/")) {
    GTEST_SKIP() << "the build is inside a folder this test hides";
  }
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  for (const char* folder : {"/etc/default", "/root"}) {
    ASSERT_EQ(::mount("skarvel-test", folder, "tmpfs", 0, nullptr), 0)
        << folder << ": " << std::strerror(errno);
  }
}

// Starts the service and expects it to have resolved the operations
// workspace through its bind mounts.
void StartAndExpectTheTempWorkspace() {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  EXPECT_NE(h.Stdout().find("current working space : " + h.vandry_ws()),
            std::string::npos)
      << h.Stdout();
}

// A host without /etc/default/tulm, /etc/default/vandry and /root/.vandry_ws:
// the service still gets its bind mounts, and the folders are still empty
// after it ran.
TEST(HarnessTest, MountTargetsTheHostLacksAreMadeForTheServiceAlone) {
  HideHostFolders();
  if (HasFatalFailure() || IsSkipped()) return;
  StartAndExpectTheTempWorkspace();
  for (const char* folder : {"/etc/default", "/root"}) {
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
  }
}

// Dangling links in the place of the mount targets: what they name is not
// made on the host, and the links stay as they were.
TEST(HarnessTest, DanglingLinksAsMountTargetsChangeNothingOnTheHost) {
  HideHostFolders();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::vector<std::pair<std::string, std::string>> links = {
      {"/etc/default/tulm", "/root/tulm_through_the_link"},
      {"/etc/default/vandry", "/root/vandry_through_the_link"},
      {"/root/.vandry_ws", "/root/ws_through_the_link"},
  };
  for (const auto& [link, target] : links) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0)
        << link << ": " << std::strerror(errno);
  }
  StartAndExpectTheTempWorkspace();
  for (const auto& [link, target] : links) {
    EXPECT_EQ(std::filesystem::read_symlink(link), target) << link;
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(target)))
        << target;
  }
}

// The service's port comes from below the range from which the kernel gives
// every outgoing connection of the machine its local port, wherever the
// machine puts that range.
TEST(HarnessTest, PortRangeLeavesTheEphemeralRangeOut) {
  const struct Case {
    const char* ephemeral;
    int first;
    int last;
  } cases[] = {
      {"32768\t60999\n", 20000, 32767},  // Linux's default
      {"49152 65535", 20000, 49151},
      {"10000 60000", 60001, 65535},  // too little room below: above it
      {"20500 65535", 1024, 20499},   // nor above: from 1024 below it
      {"1024 65535", 20000, 65535},   // nothing left to leave out
      {"", 20000, 32767},             // unreadable: Linux's default
      {"60999 32768", 20000, 32767},  // no range: Linux's default
      {"low high", 20000, 32767},
  };
  for (const Case& c : cases) {
    const PortRange r = testing_support::TestPortRange(c.ephemeral);
    EXPECT_EQ(r.first, c.first) << c.ephemeral;
    EXPECT_EQ(r.last, c.last) << c.ephemeral;
  }
}

TEST(HarnessTest, ServicePortLiesBelowTheEphemeralRange) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  ASSERT_TRUE(in >> low >> high);
  const PortRange range = testing_support::TestPortRange();
  e2e::Harness h;
  e2e::Harness other;
  for (int port : {h.port(), other.port()}) {
    EXPECT_GE(port, range.first);
    EXPECT_LE(port, range.last);
    EXPECT_TRUE(port < low || port > high)
        << port << " in the ephemeral range " << low << "-" << high;
  }
  // Neither is bound before its start, and still they differ.
  EXPECT_NE(h.port(), other.port());
}

// A socket that holds `port` of `address` while it lives, listening as a
// server of another program would.
class PortHolder {
 public:
  PortHolder(in_addr_t address, int port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    held_ = fd_ >= 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// A port that another program listens on, on the loopback address or on every
// interface, is passed over for the next one up; past the range's end the
// walk goes on at its start.
TEST(HarnessTest, TakenPortIsPassedOver) {
  const PortRange range = testing_support::TestPortRange();
  for (in_addr_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    // Another process may take a free port before it is held here: such a
    // port is left and another one picked.
    int taken = 0;
    std::optional<PortHolder> holder;
    for (int attempt = 0; attempt < 20 && !(holder && holder->held());
         ++attempt) {
      taken = testing_support::FreeLoopbackPort();
      ASSERT_GT(taken, 0);
      holder.emplace(address, taken);
    }
    ASSERT_TRUE(holder->held()) << taken;
    const int chosen = testing_support::FreeLoopbackPortFrom(range, taken);
    EXPECT_NE(chosen, taken) << address;
    EXPECT_LE(chosen, range.last);
    if (taken < range.last) {
      EXPECT_GT(chosen, taken) << address;
    }
  }
  // Held here, or by someone else: taken either way.
  PortHolder last(INADDR_LOOPBACK, range.last);
  const int wrapped = testing_support::FreeLoopbackPortFrom(range, range.last);
  EXPECT_GE(wrapped, range.first);
  EXPECT_LT(wrapped, range.last);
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
