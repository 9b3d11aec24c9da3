#pragma once
// End-to-end harness: runs the real executable against a private temp
// deployment.
//
//   e2e::Harness h;            // temp root laid out, nothing started yet
//   h.WriteFile("server/swagger/a.json", "{}");
//   ASSERT_TRUE(h.Start());    // true once the server accepts connections
//   auto r = h.Get("/api/report/health");
//   EXPECT_EQ(r.status, 200);
//
// Layout under root():
//   server/skarvel         link to the built executable, started by this
//                          absolute path (its executable folder: root()/server)
//   server/conf/app.conf   appname, httpaddr=127.0.0.1, and a port that was
//                          free at construction (testing_support::
//                          FreeLoopbackPort: below the ephemeral range)
//   env/7zip/7zzs          link to the archiver of the build's runtime tree
//   tulm_ws/db/            the control workspace (TULM_WS), "db" present
//   .vandry_ws/            the operations workspace (WORKSPACE)
//   root_vandry_ws/        bound over /root/.vandry_ws inside the process
//   etc_default_tulm       bound over /etc/default/tulm
//   etc_default_vandry     bound over /etc/default/vandry
//   (/dev/null             bound over /proc/sys/vm/drop_caches, so the
//                          service's page-cache drops leave the host alone)
//   mount_scratch/         a tmpfs inside the process's namespace: where a
//                          mount target the host lacks is made (the host's
//                          /etc/default and /root never change)
//   stdout.txt, stderr.txt the process's output streams
// (A SecondService keeps the workspaces and the etc_default_* files in its
// first harness's temp root.)
//
// The process runs in its own mount namespace (unshare -m), so the bind mounts
// are invisible to the host and to other tests; its working folder is
// root()/server unless SetWorkingFolder says otherwise.
//
// Its local time is its own: the harness starts it with a TZ (a POSIX offset)
// that puts its local clock at a chosen point of the two-hour cycle of the
// scheduled scans (the archive scan at every even hour, the database scan 30
// minutes later), and never in the two hours before local midnight (the log's
// rotation). By default that is just after the database scan, so neither scan,
// nor midnight, falls due for the next 89 minutes of the test, whatever the
// hour at which it runs. The destructor kills
// and reaps the process and removes the temp root. Not thread-safe: one test
// thread owns it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  // 0 when no reply could be read (connect failure, timeout, closed early).
  int status = 0;
  std::string reason;
  Headers headers;   // in arrival order, names as sent
  std::string body;  // de-chunked when the reply was chunked
  std::string raw;   // every byte received

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const {
    return Header(name).has_value();
  }
};

class Harness {
 public:
  // Lays out the temp root (see above). Aborts the test (ADD_FAILURE) when it
  // cannot.
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A second service on this harness's deployment, as a second terminal or a
  // service manager beside a start by hand would run one: the same
  // etc_default_tulm, etc_default_vandry and root_vandry_ws (so the same
  // control and operations workspaces, database and log file) and the same TZ
  // (this harness's, or its clock placement while it has not launched), with
  // a temp root of its own: server/ (the executable link, conf/app.conf with a
  // port of its own), env/7zip/7zzs, mount_scratch/ and its output files.
  // Nothing is started. Its workspace paths (tulm_ws(), db_path(),
  // log_path() ...) and WriteTulmDefault / WriteVandryDefault are the shared
  // ones; root(), server_dir(), WriteFile and WriteAppConf are its own. This
  // harness must outlive it: its destructor removes its own tree only.
  std::unique_ptr<Harness> SecondService() const;

  // Paths inside the temp root (the first harness's for the workspaces).
  const std::string& root() const { return root_; }
  std::string server_dir() const { return root_ + "/server"; }
  std::string tulm_ws() const { return deployment_ + "/tulm_ws"; }
  std::string vandry_ws() const { return deployment_ + "/.vandry_ws"; }
  std::string root_vandry_ws() const { return deployment_ + "/root_vandry_ws"; }
  std::string db_path() const { return tulm_ws() + "/db/storage.db"; }
  std::string log_path() const {
    return vandry_ws() + "/log/skarvel/skarvel.log";
  }
  int port() const { return port_; }

  // The app.conf written by the constructor (appname "skarvel", loopback,
  // port()).
  std::string DefaultAppConf() const;
  // Replaces server/conf/app.conf. Call before Start().
  void WriteAppConf(std::string_view text);
  // Replace what the process sees as /etc/default/tulm and /etc/default/vandry.
  void WriteTulmDefault(std::string_view text);
  void WriteVandryDefault(std::string_view text);
  // The process's working folder (default server_dir()). Call before Start().
  void SetWorkingFolder(std::string path) { working_folder_ = std::move(path); }
  // Where the process's local clock stands at its first launch, counted from
  // the last even hour (0 to 2 h); later launches of this harness keep the
  // same TZ. Default kQuietCycleTime. A test that wants a scheduled scan
  // places the clock shortly before it (2 h - 60 s: the archive scan a minute
  // after the launch). Call before the first launch.
  void SetLocalTimeAfterEvenHour(std::chrono::seconds after_even_hour) {
    after_even_hour_ = after_even_hour;
  }
  // 30 minutes 30 seconds past an even hour: right after the database scan.
  static constexpr std::chrono::seconds kQuietCycleTime{30 * 60 + 30};
  // The TZ the process runs with ("" before the first launch).
  const std::string& tz() const { return tz_; }
  // Writes `text` to root()/`relative`, creating parent folders.
  void WriteFile(std::string_view relative, std::string_view text);
  // Gives the process a pipe as its standard output, as `skarvel | tee` would;
  // the harness reads it into stdout.txt until CloseStdoutReader. Call before
  // Start().
  void PipeStdout() { pipe_stdout_ = true; }
  // Stops reading that pipe and closes its read end: the process's next write
  // to its standard output fails with EPIPE (SIGPIPE unless it ignores it).
  void CloseStdoutReader();

  // Starts the process. Returns true once port() accepts a connection, the
  // process has written its listen line ("http server Running on ...") and
  // the database and file scans of start-up have finished ("Database scan
  // task finished.", "File scan task finished."), so those scans do not race
  // the test's files and rows; false when the process
  // exited first or `timeout` passed (the process is then left running).
  // After Kill() or the process's end it may be called again (not with
  // PipeStdout): the same deployment, fresh output files.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts the process and returns at once.
  void Launch();
  // Waits until stdout holds `needle` (true) or the process exited / timeout
  // passed (false).
  bool WaitForOutput(
      std::string_view needle,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end; its exit status (0-255), or 128+signal;
  // nullopt on timeout.
  std::optional<int> WaitForExit(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Exit status when the process has ended (reaps it), nullopt while it runs.
  std::optional<int> ExitStatus();
  bool Running() { return pid_ > 0 && !ExitStatus().has_value(); }
  pid_t pid() const { return pid_; }
  // Sends SIGKILL and reaps. No-op when not running.
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;
  // The service's own log file text ("" when absent).
  std::string LogText() const;
  // Number of open descriptors of the process (entries of /proc/<pid>/fd), -1
  // on failure.
  int OpenDescriptorCount() const;
  // A number of the process's /proc/<pid>/status: "Threads", or "VmSize",
  // "VmRSS", "VmHWM" in KiB. -1 when the process or the key is not there.
  long StatusValue(std::string_view key) const;

  // One request on a fresh loopback connection ("Connection: close" is added; a
  // body gets a Content-Length). Never blocks longer than `timeout` in total.
  HttpResponse Request(
      std::string_view method, std::string_view target,
      std::string_view body = {}, const Headers& headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  HttpResponse Get(std::string_view target, const Headers& headers = {}) const {
    return Request("GET", target, {}, headers);
  }
  HttpResponse Post(std::string_view target, std::string_view body,
                    const Headers& headers = {}) const {
    return Request("POST", target, body, headers);
  }
  // Sends `bytes` as they are (then shuts down the sending side when
  // `half_close`, so the server sees the end of the stream) and reads until the
  // server closes or `timeout`.
  HttpResponse RawRequest(
      std::string_view bytes,
      std::chrono::milliseconds timeout = std::chrono::seconds(30),
      bool half_close = false) const;
  // A connected loopback socket to port() (caller closes it), -1 on failure.
  int Connect() const;

 private:
  struct SharedDeployment {};
  Harness(const Harness& first, SharedDeployment);
  // Makes root_ with what is a service's own: server/ with the executable link
  // and app.conf on a free port, env/7zip/7zzs, mount_scratch/. False (after
  // ADD_FAILURE) when there is no temp root.
  bool LayOutOwnTree();

  std::string root_;
  // The temp root holding the workspaces and the files bound over
  // /etc/default and /root/.vandry_ws: root_, or the first harness's.
  std::string deployment_;
  int port_ = 0;
  std::string working_folder_;
  std::chrono::seconds after_even_hour_ = kQuietCycleTime;
  std::string tz_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  bool pipe_stdout_ = false;
  int stdout_reader_ = -1;     // read end of the stdout pipe
  std::thread stdout_copier_;  // copies the pipe into stdout.txt
  std::atomic<bool> stop_copier_{false};
};

// Parses one HTTP/1.x reply from `raw` (status 0 when it holds none).
HttpResponse ParseHttpResponse(std::string raw);

// A POSIX TZ under which the local time at `now` stands `after_even_hour`
// past an even hour, never in the two hours before local midnight (when the
// service rotates its log), and differing from this process's own local time
// by at most three hours. Whole seconds.
std::string TzPlacingLocalTime(std::chrono::system_clock::time_point now,
                               std::chrono::seconds after_even_hour);

// How many times `needle` occurs in `text` (occurrences do not overlap).
std::size_t CountOf(std::string_view text, std::string_view needle);

}  // namespace e2e
