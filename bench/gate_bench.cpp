// How many processors the service's own code uses, with the process-wide gate
// on, and what the gate costs in request throughput.
//
//   own-code processors: health load X, log selection Y, list 3000 Z, list
//   30000 W, downloads V
//   own-code processors (gate off): health load X, log selection Y, health
//   throughput Z req/s
//   health throughput with the gate: Z req/s
//
// Own-code processors are the CPU time (user and system) of the serving
// process alone, children apart, over wall time. On the first line X, Z, W and
// V are the real executable's (a private temp deployment, as the e2e tests
// run it; needs root), read from /proc while kept-alive loopback clients of
// this process ask as fast as they get answers for 5 s: X 128 clients of
// /api/report/health; Z 16 clients listing 3,000 of 30,000 reports; W 16
// clients listing all 30,000; V 8 clients downloading a 200 MiB file.
// Y: the same ratio over one mode-1 selection (the log-content test with its
// helper threads) of eight 256 MiB logs, read from a warm page cache, in a
// process of its own.
// The gate-off line and the throughput line compare the gate's cost: the
// application's own server (routes, filters, request log to a file and the
// console) in the measuring process, with 128 clients of a separate process
// asking for health for 5 s; Z is the answers per second they counted.
//
// Each in-process measurement runs in a fresh process, so the gate is switched
// on (or left off) before any thread starts, as the entry point does. Options:
//   --no-gate   only the gate-off line
//   --gate      only the lines with the gate

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "conf/log.h"
#include "entry.h"
#include "platform/gate.h"
#include "platform/process.h"
#include "routers/router.h"
#include "service/collection/file_select.h"
#include "support/e2e_harness.h"
#include "support/loopback.h"
#include "support/report_rows.h"
#include "support/service_load.h"
#include "web/server.h"
#include "web/static_folder.h"

namespace {

namespace chr = std::chrono;

constexpr int kClients = 128;
constexpr int kLoadSeconds = 5;
constexpr int kLogs = 8;
constexpr std::uint64_t kLogSize = 256ull << 20;
constexpr int kListRows = 30000;
constexpr std::uint64_t kDownloadSize = 200ull << 20;

// The result lines go to the stdout the process started with; fd 1 itself is
// pointed at /dev/null, where the service's console log goes.
int result_fd = STDOUT_FILENO;

void SilenceConsole() {
  result_fd = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

// User and system time of this process, children apart.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string SelfPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// ---- the clients (a process of their own, without the gate) ----

// Says "ready", drives the load for kLoadSeconds on two threads, and prints
// "<replies> <seconds>".
int RunClients(int port) {
  std::printf("ready\n");
  std::fflush(stdout);
  auto load = testing_support::DriveLoad(
      port, testing_support::GetRequest("/api/report/health"), kClients, 2,
      kLoadSeconds);
  std::printf("%ld %.3f\n", load.replies, load.seconds);
  std::fflush(stdout);
  return 0;
}

// ---- the serving process ----

// A line from the child's output, read with the gate given up; "" at the end.
std::string ReadLine(int fd, std::string& pending) {
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[256];
    ssize_t n;
    {
      platform::GateRelease idle;
      n = ::read(fd, buf, sizeof buf);
    }
    if (n <= 0) return "";
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

int RunHealth(bool gate, const std::string& log_dir) {
  if (gate) platform::EnableGate();
  SilenceConsole();
  conf::SetupFileOutput(log_dir + "/skarvel.log");
  routers::Init();
  web::Server& server = web::App();
  server.SetCors(main_::detail::CorsSettings());
  server.AddBeforeFilter(main_::detail::httpBeforeFilter);
  const int port = testing_support::FreeLoopbackPort();
  web::ServerSettings settings;
  settings.addr = "127.0.0.1";
  settings.port = port;
  platform::StartThread([settings] {
    (void)web::App().ListenAndServe(settings);
  }).detach();
  {
    platform::GateRelease idle;
    for (int i = 0; i < 500; ++i) {
      int fd = testing_support::ConnectLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(chr::milliseconds(10));
    }
  }

  platform::SpawnOptions options;
  options.argv = {SelfPath(), "--clients", std::to_string(port)};
  options.capture_stdout = true;
  auto spawned = platform::Child::Spawn(options);
  if (!spawned.ok()) {
    std::fprintf(stderr, "clients: %s\n", spawned.error().text().c_str());
    return 1;
  }
  platform::Child& clients = **spawned;
  std::string pending;
  if (ReadLine(clients.stdout_fd(), pending) != "ready") {
    std::fprintf(stderr, "the clients did not start\n");
    return 1;
  }
  const double cpu0 = CpuSeconds(), wall0 = testing_support::NowSeconds();
  std::string result = ReadLine(clients.stdout_fd(), pending);
  const double cpu1 = CpuSeconds(), wall1 = testing_support::NowSeconds();
  long replies = 0;
  double seconds = 0;
  if (std::sscanf(result.c_str(), "%ld %lf", &replies, &seconds) != 2 ||
      seconds <= 0) {
    std::fprintf(stderr, "the clients reported nothing\n");
    return 1;
  }
  clients.Wait();
  ::dprintf(result_fd, "%.2f %.0f\n", (cpu1 - cpu0) / (wall1 - wall0),
            static_cast<double>(replies) / seconds);
  return 0;
}

int RunSelect(bool gate, const std::string& dir) {
  if (gate) platform::EnableGate();
  SilenceConsole();
  const auto event = service::EventInstant(
      chr::sys_days{chr::year{2024} / 5 / 1} + chr::hours{10});
  const double cpu0 = CpuSeconds(), wall0 = testing_support::NowSeconds();
  auto selected =
      service::GetFileList(dir, "vrek", service::SelectByLogContent, event, 15);
  const double cpu1 = CpuSeconds(), wall1 = testing_support::NowSeconds();
  if (selected.size() != static_cast<std::size_t>(kLogs)) {
    std::fprintf(stderr, "selection took %zu of %d logs\n", selected.size(),
                 kLogs);
  }
  ::dprintf(result_fd, "%.2f %.3f\n", (cpu1 - cpu0) / (wall1 - wall0),
            wall1 - wall0);
  return 0;
}

// ---- the orchestrating process (no gate: it only starts and reads) ----

// Lines stamped through the two hours before 10:00, so every log belongs to
// the event: the head from 08:00, then a repeated middle block, then a tail up
// to 09:59.
bool WriteLog(const std::string& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  auto lines = [](int from_s, int count) {
    std::string text;
    char line[160];
    for (int i = 0; i < count; ++i) {
      int s = from_s + i % 3600;
      std::snprintf(line, sizeof line,
                    "2024-05-01T%02d:%02d:%02d.%06d [I] [vrek_control.cpp:%d] "
                    "axis %d position %d.%03d state RUNNING\n",
                    8 + s / 3600, s / 60 % 60, s % 60, (i * 7919) % 1000000,
                    i % 2000, i % 7, i % 997, i % 1000);
      text += line;
    }
    return text;
  };
  const std::string head = lines(0, 1000);
  const std::string tail = lines(7199, 1);
  std::string middle;
  while (middle.size() < (1u << 20)) middle += lines(3600, 1000);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  std::uint64_t written = head.size();
  while (ok && written + middle.size() + tail.size() <= size) {
    ok = std::fwrite(middle.data(), 1, middle.size(), f) == middle.size();
    written += middle.size();
  }
  ok = ok && std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
  return std::fclose(f) == 0 && ok;
}

void WarmCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// Runs this program with `args`; its one output line.
std::string Measure(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv = {SelfPath()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.capture_stdout = true;
  auto run = platform::Run(options);
  if (!run.ok() || run->exit_code != 0) return "";
  return run->out;
}

// The ratio of the service's own CPU time to wall time while `clients`
// connections of this process ask for `target` for kLoadSeconds; -1 when no
// request was answered.
double ServiceLoad(const e2e::Harness& h, const std::string& target,
                   int clients, int threads) {
  const double cpu0 = testing_support::ProcessCpuSeconds(h.pid());
  auto load =
      testing_support::DriveLoad(h.port(), testing_support::GetRequest(target),
                                 clients, threads, kLoadSeconds);
  const double cpu1 = testing_support::ProcessCpuSeconds(h.pid());
  if (load.replies == 0 || cpu0 < 0 || cpu1 < 0) {
    std::fprintf(stderr, "no answer to %s (%ld failures)\n", target.c_str(),
                 load.failures);
    return -1;
  }
  return (cpu1 - cpu0) / load.seconds;
}

bool WriteFileOfSize(const std::string& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<char> block(1 << 20, 'x');
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < size; done += block.size())
    ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  return std::fclose(f) == 0 && ok;
}

// The gate-on line: the real executable under each load, and the selection.
bool GateLine(const std::string& dir) {
  double y = 0, seconds = 0;
  std::string select = Measure({"--select", "on", dir + "/logs"});
  if (std::sscanf(select.c_str(), "%lf %lf", &y, &seconds) != 2) {
    std::fprintf(stderr, "the selection failed\n");
    return false;
  }
  e2e::Harness h;
  if (!testing_support::StartServiceForBench(h)) return false;
  const std::string big = h.tulm_ws() + "/big.bin";
  if (!testing_support::FillReports(h.tulm_ws(), kListRows) ||
      !WriteFileOfSize(big, kDownloadSize)) {
    return false;
  }
  WarmCache(big);
  const double x = ServiceLoad(h, "/api/report/health", kClients, 2);
  const double z =
      ServiceLoad(h, "/api/report/query-report-list?limit=3000", 16, 2);
  const double w = ServiceLoad(h, "/api/report/query-report-list", 16, 2);
  const double v =
      ServiceLoad(h, "/api/report/download?path=" + web::PathEscape(big), 8, 4);
  if (x < 0 || z < 0 || w < 0 || v < 0) return false;
  std::printf(
      "own-code processors: health load %.2f, log selection %.2f, list 3000 "
      "%.2f, list 30000 %.2f, downloads %.2f\n",
      x, y, z, w, v);
  std::fflush(stdout);
  return true;
}

// The in-process lines: health throughput and, without the gate, own-code
// processors.
bool InProcessLine(bool gate, const std::string& dir) {
  const char* on = gate ? "on" : "off";
  double x = 0, z = 0, y = 0, seconds = 0;
  std::string health = Measure({"--health", on, dir});
  if (std::sscanf(health.c_str(), "%lf %lf", &x, &z) != 2) {
    std::fprintf(stderr, "a measurement failed (gate %s)\n", on);
    return false;
  }
  if (gate) {
    std::printf("health throughput with the gate: %.0f req/s\n", z);
    std::fflush(stdout);
    return true;
  }
  std::string select = Measure({"--select", on, dir + "/logs"});
  if (std::sscanf(select.c_str(), "%lf %lf", &y, &seconds) != 2) {
    std::fprintf(stderr, "a measurement failed (gate %s)\n", on);
    return false;
  }
  std::printf(
      "own-code processors (gate off): health load %.2f, log selection %.2f, "
      "health throughput %.0f req/s\n",
      x, y, z);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string mode = argc > 1 ? argv[1] : "";
  // A measurement that hangs ends instead of holding up the benchmark run.
  if (mode == "--clients" || mode == "--health" || mode == "--select")
    ::alarm(300);
  if (mode == "--clients" && argc == 3) return RunClients(std::atoi(argv[2]));
  if (mode == "--health" && argc == 4)
    return RunHealth(std::string(argv[2]) == "on", argv[3]);
  if (mode == "--select" && argc == 4)
    return RunSelect(std::string(argv[2]) == "on", argv[3]);

  const bool with = mode != "--no-gate";
  const bool without = mode != "--gate";
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "gate-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  int status = 0;
  std::filesystem::create_directories(dir + "/logs");
  for (int k = 0; k < kLogs && status == 0; ++k) {
    std::string path = dir + "/logs/vrek_control_" + std::to_string(k) + ".log";
    if (!WriteLog(path, kLogSize)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      status = 1;
    }
  }
  if (status == 0) {
    for (int k = 0; k < kLogs; ++k)
      WarmCache(dir + "/logs/vrek_control_" + std::to_string(k) + ".log");
    if (with && (!GateLine(dir) || !InProcessLine(true, dir))) status = 1;
    if (without && !InProcessLine(false, dir)) status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
