// Speed and memory of the log-content test.
//
// Generates, in a temp folder that is removed afterwards, a 1 GiB log of
// stamped lines (with the usual unstamped continuation lines) and a file with
// one 9 MiB line among normal ones, warms the page cache, and prints:
//
//   log-content test 1GiB: <median s> s, wc -l: <median s> s, ratio <r>
//   log-content test peak memory, 9MiB line: <MiB> MiB
//
// The memory figure is the growth of the peak resident set of a fresh process
// over its resident set before the test (the process's own code and libraries
// are not counted).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/timefmt.h"
#include "service/collection/log_content.h"

namespace {

namespace chr = std::chrono;

constexpr std::uint64_t kBigSize = 1ull << 30;
constexpr int kRuns = 5;

// A stamp second of the generated logs: 2024-05-01 08:00:00 UTC plus `s`.
void FormatStamp(char* out, long s) {
  std::snprintf(out, 96, "2024-05-01T%02ld:%02ld:%02ld.%06ld", 8 + s / 3600,
                s / 60 % 60, s % 60, (s * 7919) % 1000000);
}

// Writes about `size` bytes of log lines spread over two hours, ending near
// 10:00.
bool WriteLog(const std::string& path, std::uint64_t size) {
  static const char* kLevels[] = {"[I]", "[I]", "[I]", "[W]", "[E]"};
  static const char* kSources[] = {"vrek_control.cpp", "motion_planner.cpp",
                                   "io_bridge.cpp", "servo_axis.cpp",
                                   "safety_monitor.cpp"};
  static const char* kTexts[] = {
      "axis %d position %.3f velocity %.4f state RUNNING",
      "cycle %d finished in %.2f ms, jitter %.3f us",
      "io module %d input mask 0x%04x output mask 0x%04x",
      "planner segment %d queued, blend radius %.1f mm",
      "temperature of drive %d is %.1f C, fan %d rpm",
  };
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<char> buf(1 << 20);
  std::mt19937 rng(7);
  std::uint64_t written = 0;
  const long span = 7200;
  while (written < size) {
    std::size_t used = 0;
    while (used + 512 < buf.size()) {
      // The stamp follows the position in the file, so the last line lies near
      // 10:00.
      long s = static_cast<long>((written + used) * span / size);
      char stamp[96];
      FormatStamp(stamp, std::min(s, span - 1));
      char text[160];
      unsigned r = rng();
      std::snprintf(text, sizeof text, kTexts[r % 5], static_cast<int>(r % 97),
                    (r % 100000) / 7.0, static_cast<int>(r % 4096),
                    static_cast<int>(r % 911));
      int n = std::snprintf(buf.data() + used, 512, "%s %s [%s:%u] %s\n", stamp,
                            kLevels[r % 5], kSources[(r >> 8) % 5],
                            (r >> 4) % 2000, text);
      used += static_cast<std::size_t>(n);
      if (r % 50 == 0) {  // a stack trace now and then
        n = std::snprintf(buf.data() + used, 512,
                          "    at vrek::Motion::step(Motion.cpp:%u)\n    at "
                          "vrek::Loop::run()\n",
                          r % 900);
        used += static_cast<std::size_t>(n);
      }
    }
    if (std::fwrite(buf.data(), 1, used, f) != used) {
      std::fclose(f);
      return false;
    }
    written += used;
  }
  return std::fclose(f) == 0;
}

// Normal lines, one line of 9 MiB, normal lines.
bool WriteLongLineLog(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  auto normal = [&](long from) {
    for (long i = 0; i < 20000; ++i) {
      char stamp[96];
      FormatStamp(stamp, from + i / 10);
      std::fprintf(f, "%s [I] [vrek_view.cpp:42] frame %ld drawn\n", stamp, i);
    }
  };
  normal(0);
  std::string long_line(9u << 20, 'x');
  std::memcpy(long_line.data(), "2024-05-01T09:00:00 payload ", 28);
  long_line += '\n';
  std::fwrite(long_line.data(), 1, long_line.size(), f);
  normal(7000);
  return std::fclose(f) == 0;
}

void WarmCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(chr::steady_clock::time_point a,
               chr::steady_clock::time_point b) {
  return chr::duration<double>(b - a).count();
}

service::EventInstant EventAt10() {
  return service::EventInstant(chr::sys_days{chr::year{2024} / 5 / 1} +
                               chr::hours{10});
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// In a fresh process: the growth of the peak resident set caused by one test.
int PeakChild(const std::string& path) {
  std::ofstream("/proc/self/clear_refs")
      << "5";  // restart the peak at the current size
  long before = StatusKiB("VmRSS");
  std::string got = service::ReadFIleLastLine(path, EventAt10(), 15);
  long peak = StatusKiB("VmHWM");
  std::printf("%ld %d\n", peak - before, got.empty() ? 0 : 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  if (argc == 3 && std::string(argv[1]) == "--peak") return PeakChild(argv[2]);

  std::string tmpl =
      (std::filesystem::temp_directory_path() / "log-content-bench-XXXXXX")
          .string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string big = dir + "/vrek_control.log";
  const std::string long_line = dir + "/vrek_view.log";
  int status = 0;
  if (!WriteLog(big, kBigSize) || !WriteLongLineLog(long_line)) {
    std::fprintf(stderr, "cannot write the test files in %s\n", dir.c_str());
    status = 1;
  } else {
    WarmCache(big);
    WarmCache(long_line);

    std::vector<double> ours, wc;
    bool taken = true;
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = chr::steady_clock::now();
      bool got = !service::ReadFIleLastLine(big, EventAt10(), 15).empty();
      taken = taken && got;
      auto t1 = chr::steady_clock::now();
      ours.push_back(Seconds(t0, t1));

      platform::SpawnOptions options;
      options.argv = {"wc", "-l", big};
      auto t2 = chr::steady_clock::now();
      auto run = platform::Run(options);
      auto t3 = chr::steady_clock::now();
      if (!run.ok() || run->exit_code != 0) {
        std::fprintf(stderr, "wc -l failed\n");
        status = 1;
        break;
      }
      wc.push_back(Seconds(t2, t3));
    }
    if (status == 0) {
      if (!taken)
        std::fprintf(stderr, "warning: the 1 GiB log was not taken\n");
      double a = Median(ours), b = Median(wc);
      std::fflush(stderr);
      std::printf("log-content test 1GiB: %.3f s, wc -l: %.3f s, ratio %.2f\n",
                  a, b, a / b);
      std::fflush(stdout);

      platform::SpawnOptions child;
      char self[4096];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      self[n > 0 ? n : 0] = '\0';
      child.argv = {self, "--peak", long_line};
      child.capture_stdout = true;
      auto run = platform::Run(child);
      long kib = -1;
      int child_taken = 0;
      if (run.ok() &&
          std::sscanf(run->out.c_str(), "%ld %d", &kib, &child_taken) == 2) {
        if (!child_taken)
          std::fprintf(stderr, "warning: the 9 MiB line log was not taken\n");
        std::printf("log-content test peak memory, 9MiB line: %.1f MiB\n",
                    kib / 1024.0);
      } else {
        std::fprintf(stderr, "the memory measurement failed\n");
        status = 1;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
