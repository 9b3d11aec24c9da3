// Every kind of thread of the service busy at once with the process-wide gate
// on: request threads (health, database, a large JSON reply, the report list
// written from its statement, a file download),
// the log-content selection with its helpers, a whole compression run, report
// creation with its copy threads, settings saves and the logger with its
// rotation timer. A deadlock hangs the run, which the watchdog turns into a
// failure; overlapping holders of the gate are caught by a probe that every
// gated thread runs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "conf/config_test_hooks.h"
#include "conf/log.h"
#include "conf/log_test_hooks.h"
#include "conf/user_settings.h"
#include "controllers/reply.h"
#include "controllers/report_controller.h"
#include "db/store.h"
#include "entry.h"
#include "platform/cache_drop_test_hooks.h"
#include "platform/clock.h"
#include "platform/gate.h"
#include "platform/gate_test_hooks.h"
#include "service/collection/file_select.h"
#include "service/collection/report_create.h"
#include "service/compress_pipeline.h"
#include "support/archive_fixture.h"
#include "support/loopback.h"
#include "support/report_rows.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"
#include "support/watchdog.h"
#include "type_def/constants.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScratchDir;
using testing_support::WriteFile;

constexpr const char* kEventTime = "2024-03-05 14:07:09.120";

// Called by gated threads only: two callers inside at once means two threads
// held the gate at once.
std::atomic<bool> probe_inside{false};
std::atomic<int> probe_overlaps{0};
std::atomic<long> probe_calls{0};

void Probe() {
  if (probe_inside.exchange(true)) ++probe_overlaps;
  for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
  probe_inside.store(false);
  ++probe_calls;
}

// Stamped lines spanning the minutes before the event, about `lines` of them.
std::string LogText(int lines) {
  std::string text;
  char line[128];
  for (int i = 0; i < lines; ++i) {
    int s = i * 600 / lines;  // 14:00:00 to 14:10:00
    std::snprintf(line, sizeof line,
                  "2024-03-05T14:%02d:%02d.%06d [I] [motion.cpp:%d] cycle %d\n",
                  s / 60, s % 60, i % 1000000, i % 900, i);
    text += line;
  }
  return text;
}

int Connect(int port) {
  int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{60, 0};  // a hung server fails the client, not the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a kept-alive connection: the reply's status, 0 on failure.
int Exchange(int fd, const std::string& path) {
  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: keep-alive\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return 0;
  std::string in;
  char buf[64 * 1024];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  std::sscanf(in.c_str(), "HTTP/1.1 %d", &status);
  std::size_t length = 0;
  if (auto at = in.find("Content-Length: "); at < head_end)
    length = std::stoul(in.substr(at + 16));
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return status;
}

class GateStress : public testing::Test {
 protected:
  void SetUp() override {
    type_def::InitAttachmentValidStatus();
    W = tmp / "tulm_ws";
    V = tmp / ".vandry_ws";
    L = W + "/log";
    folders_.emplace(W, V);
    conf::UserSettings.SetCompressionLevel(1);
    conf::UserSettings.SetCompressedFileFormat("7z");
    ASSERT_TRUE(testing_support::OpenTestDb(tmp / "storage.db"));
    testing_support::InstallArchiver(tmp.path(), "", /*real_archiver=*/true);
    cache_drop_.emplace([] { return platform::Error(); });

    // What the compression collects, and the logs the selection judges.
    WriteFile(L + "/vrek_control_1.log", LogText(20000));
    WriteFile(L + "/vrek_view_1.log", LogText(20000));
    WriteFile(L + "/.trace/vrek_control_20240305_140700.trace", "trace\n");
    WriteFile(W + "/config/robot.yaml", "cfg\n");
    WriteFile(W + "/program/main.prog", "prog\n");
    WriteFile(V + "/log/skarvel/skarvel.log.1", LogText(1000));
    testing_support::MakeDirs(V + "/config");
    for (int k = 0; k < 5; ++k)
      WriteFile(tmp / ("select/vrek_" + std::to_string(k) + ".log"),
                LogText(40000));
    // Past the longest line, so the whole file is read.
    WriteFile(tmp / "select/vrek_big.log", LogText(200000));
    WriteFile(tmp / "select/vrek_old.log",
              "2024-03-01T10:00:00 a\n2024-03-01T10:05:00 b\n");
    WriteFile(tmp / "attach/notes.txt", LogText(5000));
    WriteFile(tmp / "attach/folder/inner.log", LogText(5000));
    WriteFile(tmp / "files/big.bin", std::string(3 << 20, 'b'));
    // A list long enough to give the gate up between its rows, while the
    // database route writes.
    type_def::ReportModel listed;
    listed.EventTime = kEventTime;
    listed.Overdue = type_def::ReportOverdueRetained;
    listed.Status = type_def::ReportStatusCompressed;
    for (int k = 0; k < 700; ++k) {
      listed.Id = 0;
      listed.EventId = "report_listed_" + std::to_string(k);
      ASSERT_TRUE(db::InsertRow(listed).ok());
    }

    console_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log_fds_.emplace(console_, STDERR_FILENO);
  }

  void TearDown() override {
    log_fds_.reset();
    ::close(console_);
  }

  // The application's server with the service's health route and test routes
  // that reach the other seams, on a fresh loopback port. It serves until the
  // process ends.
  int StartServer() {
    web::Server& server = web::App();
    server.SetCors(main_::detail::CorsSettings());
    server.AddBeforeFilter(main_::detail::httpBeforeFilter);
    server.AddStaticFolder("/files", tmp / "files");
    auto report = std::make_shared<controllers::ReportController>();
    server.router().Add({"GET"}, "/api/report/health", "controllers", "Health",
                        [report](web::Context& c) { report->Health(c); });
    server.router().Add({"GET"}, "/api/report/query-report-list", "controllers",
                        "QueryReportList", [report](web::Context& c) {
                          report->QueryReportList(c);
                        });
    server.router().Add({"GET"}, "/test/db", "test", "Db", [](web::Context& c) {
      Probe();
      type_def::ReportModel row;
      row.EventId = "report_stress";
      row.EventTime = kEventTime;
      auto id = db::InsertRow(row);
      row.Description = "updated";
      auto updated = db::UpdateRow(row, {"Description"});
      auto n = db::CountRows<type_def::ReportModel>(
          db::Query().Where("EventId", "report_stress"));
      const bool ok = id.ok() && updated.ok() && n.ok();
      (void)controllers::ServeJson(
          c, type_def::CommonResWithData(ok ? 1 : 0, ok ? *n : 0));
    });
    server.router().Add(
        {"GET"}, "/test/big", "test", "Big", [](web::Context& c) {
          Probe();
          std::vector<type_def::ReportModel> rows(3000);
          for (auto& r : rows) r.Description = std::string(40, 'd');
          (void)controllers::ServeJson(c, type_def::CommonResWithData(1, rows));
        });
    const int port = testing_support::FreeLoopbackPort();
    web::ServerSettings settings;
    settings.addr = "127.0.0.1";
    settings.port = port;
    platform::StartThread([settings] {
      platform::Error err = web::App().ListenAndServe(settings);
      ADD_FAILURE() << "the server stopped: " << err.text();
    }).detach();
    platform::GateRelease idle;
    for (int i = 0; i < 3000; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return port;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  ScratchDir tmp;
  testing_support::ScopedTz tz_{"UTC"};
  std::string W, V, L;
  int console_ = -1;
  std::optional<conf::ScopedWorkspaceFolders> folders_;
  std::optional<platform::ScopedCacheDrop> cache_drop_;
  std::optional<conf::ScopedLogFds> log_fds_;
};

// The warning and error lines of a log, so a failed run says why.
std::string WarningsAndErrors(const std::string& log_path) {
  std::string out;
  for (const std::string& line : testing_support::PickLines(
           testing_support::LogMessages(testing_support::ReadFile(log_path)), 0,
           {"[W]", "[E]"})) {
    out += line + "\n";
  }
  return out;
}

TEST_F(GateStress, EveryKindOfThreadBusyAtOnceRunsToItsEnd) {
  testing_support::Watchdog dog("the gate stress run", 200s);
  platform::ScopedGateForTest gate;
  // With the gate on, so that the rotation timer thread is a gated one too.
  conf::SetupFileOutput(tmp / "log/skarvel.log");
  const int port = StartServer();
  ASSERT_GT(port, 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Clients: outside the service, so plain threads without the gate.
  constexpr int kClients = 12;
  const std::vector<std::string> paths = {"/api/report/health",
                                          "/test/db",
                                          "/test/big",
                                          "/files/big.bin",
                                          "/api/report/query-report-list",
                                          "/api/report/health?x=1"};
  std::vector<std::map<int, int>> statuses(kClients);
  std::atomic<int> client_failures{0};
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(port);
      for (std::size_t i = c; !stop.load(); ++i) {
        int status = fd < 0 ? 0 : Exchange(fd, paths[i % paths.size()]);
        ++statuses[c][status];
        if (status == 200) continue;
        // Only the end of the run may cut an exchange short.
        if (!stop.load()) ++client_failures;
        break;
      }
      if (fd >= 0) ::close(fd);
    });
  }

  // The log-content selection with its helper threads.
  long selections = 0;
  std::vector<std::string> selected;
  const auto event = service::EventInstant(
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 14h + 7min + 9s);
  threads.push_back(platform::StartThread([&] {
    while (!stop.load()) {
      Probe();
      auto got = service::GetFileList(tmp / "select", "vrek",
                                      service::SelectByLogContent, event, 15);
      selected.clear();
      for (const auto& s : got) selected.push_back(s.Path);
      ++selections;
    }
  }));

  // Report creation with copy threads, and settings saves.
  long created = 0;
  threads.push_back(platform::StartThread([&] {
    type_def::CreateReportDto request;
    request.EventTime = kEventTime;
    request.Source = type_def::ReportSourceUser;
    request.AttchmentPaths = {tmp / "attach/notes.txt", tmp / "attach/folder"};
    while (!stop.load()) {
      Probe();
      if (service::CreateReport(request).Id > 0) ++created;
      conf::SaveUserSettingToConfigFile();
    }
  }));

  // The logger from a thread of its own, with the rotation timer woken.
  long logged = 0;
  threads.push_back(platform::StartThread([&] {
    while (!stop.load()) {
      Probe();
      conf::LogInfo("stress line %d", logged);
      if (++logged % 100 == 0) conf::detail::RunRotationTimerForTest();
    }
  }));

  // One whole compression run while all of the above goes on.
  type_def::ReportModel row;
  row.EventId = "report_20240305_14_07_09";
  row.EventTime = kEventTime;
  row.Status = type_def::ReportStatusCreated;
  ASSERT_TRUE(db::InsertRow(row).ok());
  type_def::CreateReportDto request;
  request.EventTime = kEventTime;
  request.Source = type_def::ReportSourceUser;
  request.LogTime = 15;
  bool compressed = false;
  std::thread compression = platform::StartThread([&] {
    Probe();
    service::Context ctx;
    compressed = service::CompressBusinessProcessing(row.Id, request, ctx);
  });
  platform::JoinThread(compression);
  {
    // A little more of everything after the compression, then the end.
    platform::GateRelease idle;
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  for (auto& t : threads) platform::JoinThread(t);

  EXPECT_TRUE(compressed) << WarningsAndErrors(tmp / "log/skarvel.log");
  EXPECT_EQ(probe_overlaps.load(), 0) << "of " << probe_calls.load();
  EXPECT_GT(selections, 0);
  EXPECT_EQ(selected.size(), 6u);  // all but the old log
  EXPECT_GT(created, 0);
  EXPECT_GT(logged, 0);
  EXPECT_EQ(client_failures.load(), 0);
  for (int c = 0; c < kClients; ++c) EXPECT_GT(statuses[c][200], 0) << c;
  EXPECT_TRUE(platform::GateHeldByThisThread());
}

}  // namespace
