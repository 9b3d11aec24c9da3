#pragma once
// Loopback sockets for tests and benchmarks that run a server in-process.

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released), or
// -1. Another program may take it in between; good enough for a test server.
int FreeLoopbackPort();

// A connected TCP socket to 127.0.0.1:`port` (close-on-exec), or -1. The
// caller owns and closes it and sets its own options.
int ConnectLoopback(int port);

}  // namespace testing_support
