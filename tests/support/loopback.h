#pragma once
// Loopback sockets for tests and benchmarks that run a server in-process or
// start the service.

#include <string_view>

namespace testing_support {

// The ports, both ends included, from which test servers take theirs.
struct PortRange {
  int first = 0;
  int last = 0;
};

// Where test ports come from, given the kernel's ephemeral range as
// /proc/sys/net/ipv4/ip_local_port_range writes it ("32768\t60999"): from
// 20000 to just below that range; when fewer than 1000 ports lie there, above
// it, else from 1024 below it; when the range leaves no room anywhere, from
// 20000 to 65535. Text that names no range counts as Linux's default,
// 32768 to 60999.
PortRange TestPortRange(std::string_view ephemeral_range);
// The same for this machine's ephemeral range (read on every call).
PortRange TestPortRange();

// A TCP port of TestPortRange() that 127.0.0.1 let bind a moment ago (bound
// and released), or -1 when none did. The kernel hands out no port of that
// range to outgoing connections, and the first candidate depends on the
// process id, so parallel tests rarely meet; another program may still take
// it in between. Successive calls of one process give different ports, so
// two ports asked for before either is bound never coincide. Any thread.
int FreeLoopbackPort();

// The first port from `start` on, going up and wrapping from range.last to
// range.first, that 127.0.0.1 lets bind (bound and released at once), or -1
// when no port of `range` does. `start` outside `range` counts as
// range.first.
int FreeLoopbackPortFrom(PortRange range, int start);

// A connected TCP socket to 127.0.0.1:`port` (close-on-exec), or -1. The
// caller owns and closes it and sets its own options.
int ConnectLoopback(int port);
// The same to `ipv4`:`port`, another address of the loopback range
// ("127.0.0.2") for instance, so a test can tell a server that listens on
// 127.0.0.1 alone from one that listens on every address. -1 with errno set
// when the connection fails (ECONNREFUSED: nothing listens there).
int ConnectLoopback(int port, const char* ipv4);

}  // namespace testing_support
