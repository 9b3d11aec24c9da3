#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

namespace testing_support {
namespace {

// Below 20000 listen most of the services a build or test machine runs (web
// servers and proxies on 80, 443 and 8000-8999, databases on 3306, 5432, 6379,
// 9200 and 11211, brokers on 5672 and 15672, X11 on 6000 and up, VNC on 5900
// and up, this service's own default 8080); between there and the ephemeral
// range few listen, and the kernel gives none of it to outgoing connections.
constexpr int kFloor = 20000;
constexpr int kMinPorts = 1000;
constexpr int kMaxPort = 65535;
constexpr int kFirstUnprivileged = 1024;
// Each process starts its walk this many ports after the previous process
// id's start, so the tests that ctest starts side by side (whose process ids
// lie close together) begin in blocks of their own.
constexpr int kPortsPerProcess = 16;

bool Binds(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No SO_REUSEADDR: a port with connections still in TIME_WAIT, which the
  // service could take, is left out as well.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PortRange TestPortRange(std::string_view ephemeral_range) {
  std::istringstream in{std::string(ephemeral_range)};
  long low = 0;
  long high = 0;
  if (!(in >> low >> high) || low < 1 || high < low || high > kMaxPort) {
    low = 32768;
    high = 60999;
  }
  const int lo = static_cast<int>(low);
  const int hi = static_cast<int>(high);
  if (lo - kFloor >= kMinPorts) return {kFloor, lo - 1};
  if (kMaxPort - hi >= kMinPorts) return {hi + 1, kMaxPort};
  if (lo - kFirstUnprivileged >= kMinPorts) return {kFirstUnprivileged, lo - 1};
  return {kFloor, kMaxPort};
}

PortRange TestPortRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  return TestPortRange(text);
}

int FreeLoopbackPortFrom(PortRange range, int start) {
  if (start < range.first || start > range.last) start = range.first;
  const int count = range.last - range.first + 1;
  for (int i = 0; i < count; ++i) {
    const int port = range.first + (start - range.first + i) % count;
    if (Binds(port)) return port;
  }
  return -1;
}

int FreeLoopbackPort() {
  static std::mutex mu;
  static int next = -1;
  std::lock_guard lock(mu);
  const PortRange range = TestPortRange();
  if (next < 0) {
    const long count = range.last - range.first + 1;
    next = range.first +
           static_cast<int>(::getpid() * long{kPortsPerProcess} % count);
  }
  const int port = FreeLoopbackPortFrom(range, next);
  // The next call starts after this one, so a port handed out but not yet
  // bound is not handed out again.
  if (port > 0) next = port + 1;
  return port;
}

int ConnectLoopback(int port) { return ConnectLoopback(port, "127.0.0.1"); }

int ConnectLoopback(int port, const char* ipv4) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace testing_support
