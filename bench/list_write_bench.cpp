// Description changes while clients list the reports, from outside, on the
// real executable (a private temp deployment; needs root, like the e2e tests).
// Prints, for N = 0 and 8 list clients and R = 3000 and 30000 listed reports:
//   writes while N clients list R rows: W writes, median X ms, slowest Y ms,
//   failed F
// One client changes a report's description (POST
// /api/report/update-description, a fresh connection each time, as curl
// would) again as soon as it has its answer, for 10 s, while N kept-alive
// clients fetch the whole list (query-report-list, no parameters) over and
// over. W: the changes answered; X and Y: their median and slowest answer
// time; F: the changes that did not answer Code 1 with Data 1 (the row not
// written). Then:
//   log lines with "locked": K
// the service log's lines that name a locked database, over all four runs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_harness.h"
#include "support/report_rows.h"
#include "support/service_load.h"

namespace {

namespace ts = testing_support;

constexpr double kSeconds = 10;
constexpr int kListClients = 8;

struct Writes {
  std::vector<double> ms;
  long failed = 0;
};

// Changes the description of report `id` in a loop for kSeconds.
Writes ChangeDescriptions(const e2e::Harness& h, std::int64_t id) {
  Writes out;
  const double end = ts::NowSeconds() + kSeconds;
  for (long i = 0; ts::NowSeconds() < end; ++i) {
    const std::string body = "{\"Id\":" + std::to_string(id) +
                             ",\"Description\":\"checked, round " +
                             std::to_string(i) + "\"}";
    const double start = ts::NowSeconds();
    e2e::HttpResponse r = h.Post("/api/report/update-description", body);
    const double took = (ts::NowSeconds() - start) * 1000;
    out.ms.push_back(took);
    if (r.status != 200 ||
        r.body.find("\"Code\":1,\"Data\":1,") == std::string::npos) {
      ++out.failed;
    }
  }
  return out;
}

bool Run(const e2e::Harness& h, int clients, int rows) {
  std::thread lists;
  ts::LoadResult listed;
  if (clients > 0) {
    lists = std::thread([&] {
      // A little longer than the writes, so they never run without the lists.
      listed = ts::DriveLoad(h.port(),
                             ts::GetRequest("/api/report/query-report-list"),
                             clients, 2, kSeconds + 0.5);
    });
    // Every list client has its first request in before the writes begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Writes w = ChangeDescriptions(h, 1);
  if (lists.joinable()) lists.join();
  if (w.ms.empty() || (clients > 0 && listed.replies == 0)) {
    std::fprintf(stderr, "the load failed (%ld list failures)\n",
                 listed.failures);
    return false;
  }
  double slowest = 0;
  for (double ms : w.ms) slowest = std::max(slowest, ms);
  std::printf(
      "writes while %d clients list %d rows: %zu writes, median %.1f ms, "
      "slowest %.1f ms, failed %ld\n",
      clients, rows, w.ms.size(), ts::Percentile(w.ms, 0.5), slowest, w.failed);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  e2e::Harness h;
  if (!ts::StartServiceForBench(h)) return 1;
  int rows = 0;
  for (int target : {3000, 30000}) {
    if (!ts::FillReports(h.tulm_ws(), target - rows)) return 1;
    rows = target;
    for (int clients : {0, kListClients}) {
      if (!Run(h, clients, rows)) return 1;
    }
  }
  std::size_t locked = 0;
  for (const std::string& line : ts::LogMessages(h.LogText())) {
    if (line.find("locked") != std::string::npos) ++locked;
  }
  std::printf("log lines with \"locked\": %zu\n", locked);
  return 0;
}
