// The compression run's own cost beside 7-Zip: a generated workspace of 2,000
// files (about 200 MB of logs) goes through service::CompressBusinessProcessing
// with the real archiver. Prints: pipeline overhead: <s> s beside 7-Zip <s> s,
// <percent>% where the overhead is the run's time minus 7-Zip's own run and
// minus the waits the run must make (the 2-second wait, trace retries, in-use
// waits). The page cache is not dropped (only sync runs), so other work on the
// machine keeps its cache.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "conf/log.h"
#include "conf/user_settings.h"
#include "db/schema.h"
#include "db/store.h"
#include "platform/cache_drop_test_hooks.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/process.h"
#include "platform/timefmt.h"
#include "service/compress_pipeline.h"
#include "type_def/constants.h"
#include "type_def/dto.h"
#include "type_def/models.h"

namespace {

using Steady = std::chrono::steady_clock;

// The real clock, adding up the time spent in the run's own waits.
class CountingClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now();
  }
  Steady::time_point SteadyNow() override { return Steady::now(); }
  void SleepFor(std::chrono::nanoseconds d) override {
    auto start = Steady::now();
    std::this_thread::sleep_for(d);
    std::lock_guard lock(mu_);
    slept_ += Steady::now() - start;
  }
  double slept_seconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double>(slept_).count();
  }

 private:
  std::mutex mu_;
  Steady::duration slept_{0};
};

constexpr const char* kEventTime = "2024-03-05 14:07:09.120";

std::time_t EventSeconds() {
  return std::chrono::system_clock::to_time_t(
      platform::FromCivilLocal(platform::CivilTime{2024, 3, 5, 14, 7, 9, 0}));
}

void SetMtime(const std::string& path, std::time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ::utimes(path.c_str(), tv);
}

// A log of about `bytes` bytes whose stamped lines lie in the minutes before
// the event.
void WriteLog(const std::string& path, std::size_t bytes, std::mt19937& rng) {
  static const char* kWords[] = {"axis",    "joint", "torque", "servo", "limit",
                                 "encoder", "cycle", "path",   "speed", "error",
                                 "warn",    "state", "safety", "brake", "motor",
                                 "temp",    "io",    "plc"};
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string line;
  std::size_t written = 0;
  int second = 0;
  while (written < bytes) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-03-05T14:%02d:%02d ",
                  1 + (second / 60) % 6, second % 60);
    ++second;
    line = stamp;
    int n = 6 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) {
      line += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
      line += '=';
      line += std::to_string(rng() % 100000);
      line += ' ';
    }
    line += '\n';
    out << line;
    written += line.size();
  }
}

struct Layout {
  const char* folder;  // below the root
  const char* prefix;
  int files;
  bool mtime;  // selected by modification time
};

}  // namespace

int main() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  char tmpl[] = "/tmp/skarvel_pipeline_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string W = root + "/tulm_ws";
  const std::string V = root + "/.vandry_ws";
  const std::string timing_file = root + "/7z_times";

  // The archiver: Debian's 7-Zip behind a wrapper that records its own start
  // and end.
  std::filesystem::create_directories(root + "/server");
  std::filesystem::create_directories(root + "/env/7zip");
  conf::SetProgramPath((root + "/server/skarvel").c_str());
  {
    std::ofstream wrapper(root + "/env/7zip/7zzs");
    wrapper << "#!/bin/bash\ns=$(date +%s.%N)\n/usr/bin/7zz \"$@\"\nrc=$?\n"
               "echo \"$s $(date +%s.%N)\" > '"
            << timing_file << "'\nexit $rc\n";
  }
  ::chmod((root + "/env/7zip/7zzs").c_str(), 0755);

  // 2,000 files, about 100 KB each.
  const Layout layout[] = {
      {"tulm_ws/log", "vrek_control_", 500, false},
      {"tulm_ws/log", "vrek_view_", 300, false},
      {"tulm_ws/log/voxpane", "backend_", 200, false},
      {"tulm_ws/log/.crash/vrek_control", "dump_", 150, true},
      {"tulm_ws/log/.crash/vrek_view", "dump_", 150, true},
      {"tulm_ws/force_control_sensor", "fcs_", 150, true},
      {"tulm_ws/log/pn_server", "pn_", 150, false},
      {"tulm_ws/log/eip_server", "eip_", 150, false},
      {".vandry_ws/log/skarvel", "skarvel_", 100, false},
      {"tulm_ws/config", "cfg_", 50, false},
      {"tulm_ws/program", "prog_", 98, false},
  };
  std::mt19937 rng(7);
  std::size_t files = 0;
  for (const Layout& l : layout) {
    for (int k = 0; k < l.files; ++k) {
      std::string path =
          root + "/" + l.folder + "/" + l.prefix + std::to_string(k) + ".log";
      WriteLog(path, 100 * 1024, rng);
      if (l.mtime) SetMtime(path, EventSeconds() - 30 - k);
      ++files;
    }
  }
  // Two trace files in the window: each costs one in-use test.
  for (const char* name : {"vrek_control_20240305_140700.trace",
                           "vrek_view_20240305_140705.trace"}) {
    WriteLog(W + "/log/.trace/" + name, 100 * 1024, rng);
    ++files;
  }
  std::filesystem::create_directories(root + "/cacheDownload");
  std::filesystem::create_directories(W + "/db");

  conf::ScopedWorkspaceFolders folders(W, V);
  type_def::InitAttachmentValidStatus();
  conf::UserSettings.SetCompressedFileFormat("7z");
  conf::UserSettings.SetCompressionLevel(3);
  if (!db::OpenDB(root + "/bench.db").ok()) return 1;
  auto tables = db::detail::ServiceTables();
  std::ostringstream listing;
  if (!tables.ok() || !db::detail::SyncSchema(*tables, listing).ok()) return 1;
  type_def::ReportModel row;
  row.EventId = "report_20240305_14_07_09";
  row.EventTime = kEventTime;
  row.Status = type_def::ReportStatusCreated;
  if (!db::InsertRow(row).ok()) return 1;

  // Only sync: the machine's page cache belongs to more than this program.
  platform::ScopedCacheDrop cache_drop([] {
    ::sync();
    return platform::Error();
  });
  // The run's own log lines would drown the figure: the console goes to
  // /dev/null meanwhile.
  std::fflush(stdout);
  int saved_stdout = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::close(devnull);
  CountingClock clock;
  std::optional<platform::ScopedClock> use_clock(std::in_place, &clock);

  type_def::CreateReportDto request;
  request.EventTime = kEventTime;
  request.Source = type_def::ReportSourceController;
  request.LogTime = 15;
  service::Context ctx;
  auto start = Steady::now();
  bool ok = service::CompressBusinessProcessing(row.Id, request, ctx);
  double total = std::chrono::duration<double>(Steady::now() - start).count();
  use_clock.reset();
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);

  double seven_zip = 0;
  {
    std::ifstream in(timing_file);
    double s = 0, e = 0;
    if (in >> s >> e) seven_zip = e - s;
  }
  double overhead = total - seven_zip - clock.slept_seconds();
  if (!ok)
    std::fprintf(stderr, "the compression run failed (%zu files)\n", files);
  std::printf("pipeline overhead: %.3f s beside 7-Zip %.3f s, %.2f%%\n",
              overhead, seven_zip,
              seven_zip > 0 ? overhead / seven_zip * 100 : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ok ? 0 : 1;
}
