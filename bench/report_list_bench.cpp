// The report list against the sqlite3 command-line tool: with 3,000 listed
// reports, one query-report-list request for all of them, timed as a whole
// `curl` process, against `sqlite3 -json` printing the same rows, also timed as
// a whole process. The two run in turn, 15 times each, and the medians are
// compared. Prints:
//   report list of 3000 rows: curl X ms, sqlite3 -json Y ms, ratio R
// where R is X / Y (below 1: the service answers faster). A second line splits
// the curl figure: the median time curl itself reports for the transfer, and
// the median whole curl process for the health route (curl's own start-up
// with a reply of a few bytes), taken in the same turns:
//   report list of 3000 rows: transfer inside curl X ms, curl for health Y ms
// Runs the real executable in a private temp deployment (needs root, like the
// e2e tests).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/store.h"
#include "platform/process.h"
#include "support/e2e_harness.h"
#include "support/report_rows.h"

namespace {

constexpr int kRows = 3000;
constexpr int kRuns = 15;

// Milliseconds from the start of the child to its end; -1 when it failed.
// `out` receives what it wrote to its standard output.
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// 3,000 finished reports with the texts a real one carries, in one statement.
bool FillReports(const std::string& tulm_ws) {
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
      "< " +
      std::to_string(kRows) +
      ") INSERT INTO event_report (type, name, event_id, info, source, "
      "overdue, code, description, file_path, file_size, status, progress, "
      "attchment_paths, args, log_time, event_time, created_time) SELECT "
      "'error', 'Axis 3 following error exceeded', "
      "printf('report_20240101_%02d_%02d_%02d', i / 3600, i / 60 % 60, i % "
      "60), 'joint torque above limit while moving to P' || i, 1, 1, 31000 + "
      "i % 7, 'operator note <checked> & resumed', '" +
      tulm_ws +
      "/reports/' || printf('report_20240101_%02d_%02d_%02d', i / 3600, i / "
      "60 % 60, i % 60) || '.7z', 2048 + i, 3, 100, "
      "'/root/tulm_ws/log/robot.log,/root/tulm_ws/log/servo.log', "
      "'--verbose', 15, printf('2024-01-01 %02d:%02d:%02d.123', i / 3600, i "
      "/ 60 % 60, i % 60), printf('2024-01-01 %02d:%02d:%02d.456', i / 3600, "
      "i / 60 % 60, i % 60) FROM n";
  auto done = db::RunStatement(sql, {});
  if (!done.ok() || *done != kRows) {
    std::fprintf(stderr, "filling the table failed: %s\n",
                 done.ok() ? "row count" : done.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  e2e::Harness h;
  if (!h.Start()) {
    std::fprintf(stderr, "the service did not start:\n%s%s\n",
                 h.Stdout().c_str(), h.Stderr().c_str());
    return 1;
  }
  testing_support::OpenServiceDb(h.db_path());
  if (!FillReports(h.tulm_ws())) return 1;

  const std::string base = "http://127.0.0.1:" + std::to_string(h.port());
  // curl prints the seconds of its transfer; the reply itself goes nowhere.
  const std::vector<std::string> curl = {
      "curl",          "-sS",
      "--fail",        "-o",
      "/dev/null",     "-w",
      "%{time_total}", base + "/api/report/query-report-list"};
  const std::vector<std::string> health = {
      "curl", "-sS", "--fail", "-o", "/dev/null", base + "/api/report/health"};
  const std::vector<std::string> sqlite = {
      "sqlite3", "-json", "-readonly", h.db_path(),
      "SELECT * FROM event_report WHERE overdue = 1"};

  // One of each first, so none pays for a cold cache in the figures.
  std::string transfer;
  if (TimeProcess(curl, &transfer) < 0 || TimeProcess(sqlite) < 0 ||
      TimeProcess(health) < 0) {
    return 1;
  }
  std::vector<double> curl_ms;
  std::vector<double> sqlite_ms;
  std::vector<double> transfer_ms;
  std::vector<double> health_ms;
  for (int run = 0; run < kRuns; ++run) {
    double c = TimeProcess(curl, &transfer);
    double s = TimeProcess(sqlite);
    double e = TimeProcess(health);
    if (c < 0 || s < 0 || e < 0) return 1;
    curl_ms.push_back(c);
    sqlite_ms.push_back(s);
    health_ms.push_back(e);
    transfer_ms.push_back(std::atof(transfer.c_str()) * 1000);
  }
  double c = Median(curl_ms);
  double s = Median(sqlite_ms);
  std::printf(
      "report list of %d rows: curl %.1f ms, sqlite3 -json %.1f ms, ratio "
      "%.2f\n",
      kRows, c, s, c / s);
  std::printf(
      "report list of %d rows: transfer inside curl %.1f ms, curl for health "
      "%.1f ms\n",
      kRows, Median(transfer_ms), Median(health_ms));
  return 0;
}
