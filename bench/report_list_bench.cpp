// The report list from outside, on the real executable with 30,000 listed
// reports (a private temp deployment; needs root, like the e2e tests).
// Prints:
//   report list of 30000 rows: X ms, sqlite3 -json Y ms, ratio R
// X: the median time curl itself reports for one query-report-list request of
// all rows (its own process start left out); Y: the median whole `sqlite3
// -json` process printing the same rows; R = X / Y (below 1: the service
// answers faster). The two run in turn, 15 times each.
//   list memory: 16 clients x 30000 rows: peak RSS X MB, 20 s after Y MB,
//   idle Z MB
// Z: the service's resident size before any list; X: its peak while 16
// kept-alive clients list all rows for 5 s; Y: its resident size 20 s after
// that load.
//   health p99 with 16 clients: X ms alone, Y ms while 16 clients list 3000
//   rows
// The 99th percentile of the health route's answer time with 16 kept-alive
// clients asking as fast as they are answered, for 4 s; then the same beside
// 16 clients listing 3,000 rows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/service_load.h"

namespace {

namespace ts = testing_support;

constexpr int kRows = 30000;
constexpr int kRuns = 15;

// Milliseconds from the start of the child to its end; -1 when it failed.
// `out` receives what it wrote to its standard output (else /dev/null).
double TimeProcess(const std::vector<std::string>& argv,
                   std::string* out = nullptr) {
  auto start = std::chrono::steady_clock::now();
  platform::SpawnOptions options{argv};
  options.capture_stdout = out != nullptr;
  auto run = platform::Run(options);
  auto end = std::chrono::steady_clock::now();
  if (!run.ok() || run->exit_code != 0) {
    std::fprintf(
        stderr, "%s failed: %s\n", argv[0].c_str(),
        run.ok()
            ? platform::ExitStatusText(run->exit_code, run->term_signal).c_str()
            : run.error().text().c_str());
    return -1;
  }
  if (out != nullptr) *out = run->out;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double Median(std::vector<double> v) { return ts::Percentile(v, 0.5); }

bool ListTiming(const e2e::Harness& h) {
  const std::string base = "http://127.0.0.1:" + std::to_string(h.port());
  // curl prints the seconds of its transfer; the reply itself goes nowhere.
  const std::vector<std::string> curl = {
      "curl",          "-sS",
      "--fail",        "-o",
      "/dev/null",     "-w",
      "%{time_total}", base + "/api/report/query-report-list"};
  const std::vector<std::string> sqlite = {
      "sqlite3", "-json", "-readonly", h.db_path(),
      "SELECT * FROM event_report WHERE overdue = 1"};
  // One of each first, so none pays for a cold cache in the figures.
  std::string transfer;
  if (TimeProcess(curl, &transfer) < 0 || TimeProcess(sqlite) < 0) return false;
  std::vector<double> curl_ms;
  std::vector<double> sqlite_ms;
  for (int run = 0; run < kRuns; ++run) {
    if (TimeProcess(curl, &transfer) < 0) return false;
    double s = TimeProcess(sqlite);
    if (s < 0) return false;
    curl_ms.push_back(std::atof(transfer.c_str()) * 1000);
    sqlite_ms.push_back(s);
  }
  double c = Median(curl_ms);
  double s = Median(sqlite_ms);
  std::printf(
      "report list of %d rows: %.1f ms, sqlite3 -json %.1f ms, ratio "
      "%.2f\n",
      kRows, c, s, c / s);
  std::fflush(stdout);
  return true;
}

bool ListMemory(const e2e::Harness& h, long idle_kib) {
  auto load = ts::DriveLoad(
      h.port(), ts::GetRequest("/api/report/query-report-list"), 16, 2, 5);
  long peak_kib = h.StatusValue("VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(20));
  long after_kib = h.StatusValue("VmRSS");
  if (load.replies == 0 || peak_kib < 0 || after_kib < 0) {
    std::fprintf(stderr, "the list load failed (%ld failures)\n",
                 load.failures);
    return false;
  }
  std::printf(
      "list memory: 16 clients x %d rows: peak RSS %ld MB, 20 s after "
      "%ld MB, idle %ld MB\n",
      kRows, peak_kib / 1024, after_kib / 1024, idle_kib / 1024);
  std::fflush(stdout);
  return true;
}

bool HealthLatency(const e2e::Harness& h) {
  const std::string health = ts::GetRequest("/api/report/health");
  auto alone = ts::DriveLoad(h.port(), health, 16, 1, 4);
  ts::LoadResult beside;
  std::thread lists([&] {
    (void)ts::DriveLoad(
        h.port(), ts::GetRequest("/api/report/query-report-list?limit=3000"),
        16, 1, 4.5);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  beside = ts::DriveLoad(h.port(), health, 16, 1, 4);
  lists.join();
  if (alone.replies == 0 || beside.replies == 0) {
    std::fprintf(stderr, "the health load failed\n");
    return false;
  }
  std::printf(
      "health p99 with 16 clients: %.1f ms alone, %.1f ms while 16 "
      "clients list 3000 rows\n",
      ts::Percentile(alone.latencies_ms, 0.99),
      ts::Percentile(beside.latencies_ms, 0.99));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  e2e::Harness h;
  if (!ts::StartServiceForBench(h)) return 1;
  if (!ts::FillReports(h.tulm_ws(), kRows)) return 1;
  const long idle_kib = h.StatusValue("VmRSS");
  if (!ListTiming(h) || !HealthLatency(h) || !ListMemory(h, idle_kib)) return 1;
  return 0;
}
