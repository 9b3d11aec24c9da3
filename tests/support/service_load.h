#pragma once
// Load for benchmarks that measure the real service from outside: kept-alive
// loopback clients asking one request again and again, the report rows they
// list, and the process figures read from /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {
class Harness;
}  // namespace e2e

namespace testing_support {

// Starts the service under `h` and points this process's db::DB at its
// database, so a benchmark can fill it. False, with the service's output on
// stderr, when the service did not start.
bool StartServiceForBench(e2e::Harness& h);

struct LoadResult {
  long replies = 0;    // complete replies with status 200
  long failures = 0;   // other replies, and connections that broke
  double seconds = 0;  // wall time of the load
  // Milliseconds from sending each request to the end of its reply.
  std::vector<double> latencies_ms;
};

// `clients` connections to 127.0.0.1:`port`, each sending `request` (a whole
// HTTP/1.1 request text, kept alive) again as soon as its reply is complete,
// for `seconds`. Runs on `threads` threads of this process; reply bodies are
// counted off and dropped, so a reply of any size costs no memory here.
LoadResult DriveLoad(int port, const std::string& request, int clients,
                     int threads, double seconds);

// A GET request for `target` as DriveLoad sends it.
std::string GetRequest(const std::string& target);

// The CPU seconds (user and system) that process `pid` itself has used, its
// children apart; -1 when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

// Seconds of a steady clock.
double NowSeconds();

// The value at the `fraction` point (0.99 for p99) of `values`; 0 when empty.
double Percentile(std::vector<double> values, double fraction);

// Inserts `rows` finished reports (Overdue 1, Status 3) with the texts a real
// one carries into the database that this process has open as db::DB, in one
// statement; their archives would lie under `tulm_ws`/reports. False (and a
// line on stderr) on failure.
bool FillReports(const std::string& tulm_ws, int rows);

}  // namespace testing_support
