#include "support/e2e_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/text.h"
#include "support/loopback.h"
#include "support/scratch.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using Clock = std::chrono::steady_clock;

// Runs inside the new mount namespace: the mounts are private to it because
// unshare(1) makes the namespace's propagation private by default. A mount
// target that the host lacks is made in this namespace alone: its parent
// folder gets a writable overlay whose upper layer lives on a tmpfs mounted
// over "$6" (a folder of the temp root), so the host's folder never changes.
constexpr char kLaunchScript[] =
    "set -e\n"
    "scratch=\"$6\"\n"
    "mount -t tmpfs skarvel-e2e \"$scratch\"\n"
    "provide() {\n"
    "  [ -e \"$1\" ] && return 0\n"
    "  provide \"$(dirname \"$1\")\" dir\n"
    "  parent=$(dirname \"$1\")\n"
    "  layer=\"$scratch/layer$(printf %s \"$parent\" | tr / _)\"\n"
    "  if [ ! -d \"$layer\" ]; then\n"
    "    mkdir -p \"$layer/upper\" \"$layer/work\"\n"
    "    mount -t overlay overlay -o \"lowerdir=$parent,upperdir=$layer/upper,"
    "workdir=$layer/work\" \"$parent\"\n"
    "  fi\n"
    // A dangling link goes (from the overlay alone): writing through it would
    // make what it names, wherever that is.
    "  rm -f \"$1\"\n"
    "  if [ \"$2\" = dir ]; then mkdir \"$1\"; else : >\"$1\"; fi\n"
    "}\n"
    "provide /etc/default/tulm file\n"
    "provide /etc/default/vandry file\n"
    "provide /root/.vandry_ws dir\n"
    "mount --bind \"$1\" /etc/default/tulm\n"
    "mount --bind \"$2\" /etc/default/vandry\n"
    "mount --bind \"$3\" /root/.vandry_ws\n"
    // The service drops the page cache after every compression and scan; in
    // tests that would slow down everything else on the machine.
    "mount --bind /dev/null /proc/sys/vm/drop_caches 2>/dev/null || true\n"
    "cd \"$4\"\n"
    "exec \"$5\"\n";

void WriteWhole(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, an error, or the deadline.
std::string ReadUntilClose(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string Dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size =
        std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0 || in.size() < size) break;
    out.append(in.substr(0, size));
    in.remove_prefix(std::min(in.size(), size + 2));
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

HttpResponse ParseHttpResponse(std::string raw) {
  HttpResponse r;
  r.raw = std::move(raw);
  std::string_view all = r.raw;
  std::size_t head_end = all.find("\r\n\r\n");
  if (all.substr(0, 5) != "HTTP/" || head_end == std::string_view::npos)
    return r;
  std::string_view head = all.substr(0, head_end);
  std::string_view rest = all.substr(head_end + 4);

  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return r;
  std::size_t sp2 = status_line.find(' ', sp1 + 1);
  r.status = std::atoi(
      std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
  if (sp2 != std::string_view::npos)
    r.reason = std::string(status_line.substr(sp2 + 1));

  head =
      eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view()
                                         : head.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(value));
  }

  auto te = r.Header("Transfer-Encoding");
  auto cl = r.Header("Content-Length");
  if (te && platform::EqualsIgnoreCase(*te, "chunked")) {
    r.body = Dechunk(rest);
  } else if (cl) {
    std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    r.body = std::string(rest.substr(0, n));
  } else {
    r.body = std::string(rest);
  }
  return r;
}

bool Harness::LayOutOwnTree() {
  std::string tmpl =
      (fs::temp_directory_path() / "skarvel_e2e_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return false;
  }
  root_ = tmpl;
  // Chosen once, below the ephemeral range: a start that finds the port taken
  // fails rather than starts again elsewhere, since by then start-up has
  // already recompressed, scanned and logged in this deployment.
  port_ = testing_support::FreeLoopbackPort();
  if (port_ < 0) ADD_FAILURE() << "no free loopback port for the service";

  std::error_code ec;
  fs::create_directories(server_dir() + "/conf", ec);
  fs::create_directories(root_ + "/env/7zip", ec);
  fs::create_directories(root_ + "/mount_scratch", ec);

  const std::string dist = SKARVEL_DIST_DIR;
  fs::create_symlink(dist + "/server/skarvel", server_dir() + "/skarvel", ec);
  if (ec) ADD_FAILURE() << "link executable: " << ec.message();
  // Link to what the build's link points at, so the archiver runs under its own
  // name.
  fs::path archiver = dist + "/env/7zip/7zzs";
  fs::path archiver_target =
      fs::is_symlink(archiver) ? fs::read_symlink(archiver) : archiver;
  fs::create_symlink(archiver_target, root_ + "/env/7zip/7zzs", ec);
  if (ec) ADD_FAILURE() << "link archiver: " << ec.message();

  WriteAppConf(DefaultAppConf());
  return true;
}

Harness::Harness() {
  if (!LayOutOwnTree()) return;
  deployment_ = root_;
  std::error_code ec;
  fs::create_directories(tulm_ws() + "/db", ec);
  fs::create_directories(vandry_ws(), ec);
  fs::create_directories(root_vandry_ws(), ec);
  WriteTulmDefault("TULM_WS=" + tulm_ws() + "\n");
  WriteVandryDefault("WORKSPACE=" + vandry_ws() + "\n");
}

Harness::Harness(const Harness& first, SharedDeployment)
    : deployment_(first.deployment_),
      after_even_hour_(first.after_even_hour_),
      tz_(first.tz_) {
  (void)LayOutOwnTree();  // a failure is already reported
}

std::unique_ptr<Harness> Harness::SecondService() const {
  return std::unique_ptr<Harness>(new Harness(*this, SharedDeployment{}));
}

Harness::~Harness() {
  Kill();
  CloseStdoutReader();
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string Harness::DefaultAppConf() const {
  return "appname = skarvel\nhttpaddr = 127.0.0.1\nhttpport = " +
         std::to_string(port_) + "\n";
}

void Harness::WriteAppConf(std::string_view text) {
  WriteWhole(server_dir() + "/conf/app.conf", text);
}
void Harness::WriteTulmDefault(std::string_view text) {
  WriteWhole(deployment_ + "/etc_default_tulm", text);
}
void Harness::WriteVandryDefault(std::string_view text) {
  WriteWhole(deployment_ + "/etc_default_vandry", text);
}
void Harness::WriteFile(std::string_view relative, std::string_view text) {
  WriteWhole(root_ + "/" + std::string(relative), text);
}

void Harness::Launch() {
  if (Running()) {
    ADD_FAILURE() << "process already started";
    return;
  }
  if (::geteuid() != 0) {
    ADD_FAILURE() << "end-to-end tests need root: they start the service in "
                     "a private mount namespace";
    return;
  }

  // The service dies with the test that started it, even when the test
  // aborts before Kill() runs, so no orphan keeps a port or a file open.
  std::vector<std::string> args = {
      "setpriv",
      "--pdeathsig",
      "KILL",
      "unshare",
      "-m",
      "--",
      "/bin/sh",
      "-c",
      kLaunchScript,
      "sh",
      deployment_ + "/etc_default_tulm",
      deployment_ + "/etc_default_vandry",
      root_vandry_ws(),
      working_folder_.empty() ? server_dir() : working_folder_,
      server_dir() + "/skarvel",
      root_ + "/mount_scratch"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The process's own TZ, fixed at the first launch.
  if (tz_.empty()) {
    tz_ =
        TzPlacingLocalTime(std::chrono::system_clock::now(), after_even_hour_);
  }
  std::vector<std::string> env_texts = {"TZ=" + tz_};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TZ=", 3) != 0) env_texts.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = root_ + "/stdout.txt";
  const std::string err = root_ + "/stderr.txt";
  int out_pipe[2] = {-1, -1};
  if (pipe_stdout_) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Descriptors of the test runner (a lock held by the calling script, say)
  // must not live on in the service.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new process group lets Kill() reach anything the service left behind.
  // The service starts with default signal handling, as from a shell, whatever
  // this test program ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "setpriv", &actions, &attr, argv.data(),
                          envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ADD_FAILURE() << "spawn: " << std::strerror(rc);
    return;
  }
  pid_ = pid;
  exit_status_.reset();
  if (pipe_stdout_) {
    stdout_reader_ = out_pipe[0];
    stop_copier_ = false;
    stdout_copier_ = std::thread([this, out, fd = out_pipe[0]] {
      std::ofstream copy(out, std::ios::binary | std::ios::trunc);
      char buf[16384];
      while (!stop_copier_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copy.write(buf, n);
        copy.flush();
      }
    });
  }
}

void Harness::CloseStdoutReader() {
  stop_copier_ = true;
  if (stdout_copier_.joinable()) stdout_copier_.join();
  if (stdout_reader_ >= 0) ::close(stdout_reader_);
  stdout_reader_ = -1;
}

bool Harness::Start(std::chrono::milliseconds timeout) {
  Launch();
  if (pid_ <= 0) return false;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = Connect();
    if (fd >= 0) {
      ::close(fd);
      // The server's own listen line tells that the port is this process's
      // and not another test's that happened to get the same one.
      auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
      };
      // The two scans that start-up begins on threads of their own remove
      // rows past the database limits, entries of the report folder that no
      // row claims, and expire old rows: a test's files and rows must not
      // race them.
      return WaitForOutput("http server Running on", left()) &&
             WaitForOutput("Database scan task finished.", left()) &&
             WaitForOutput("File scan task finished.", left());
    }
    if (ExitStatus().has_value()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Harness::WaitForOutput(std::string_view needle,
                            std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Stdout().find(needle) != std::string::npos) return true;
    if (!Running()) return Stdout().find(needle) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> Harness::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto status = ExitStatus()) return status;
    if (pid_ <= 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> Harness::ExitStatus() {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (r < 0 && errno == ECHILD) {
    exit_status_ = -1;
  }
  return exit_status_;
}

void Harness::Kill() {
  if (pid_ <= 0 || exit_status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Harness::Stdout() const { return ReadFile(root_ + "/stdout.txt"); }
std::string Harness::Stderr() const { return ReadFile(root_ + "/stderr.txt"); }
std::string Harness::LogText() const { return ReadFile(log_path()); }

int Harness::OpenDescriptorCount() const {
  if (pid_ <= 0) return -1;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

long Harness::StatusValue(std::string_view key) const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

int Harness::Connect() const { return testing_support::ConnectLoopback(port_); }

HttpResponse Harness::RawRequest(std::string_view bytes,
                                 std::chrono::milliseconds timeout,
                                 bool half_close) const {
  auto deadline = Clock::now() + timeout;
  int fd = Connect();
  if (fd < 0) return {};
  std::string raw;
  if (SendAll(fd, bytes, deadline)) {
    if (half_close) ::shutdown(fd, SHUT_WR);
    raw = ReadUntilClose(fd, deadline);
  }
  ::close(fd);
  return ParseHttpResponse(std::move(raw));
}

HttpResponse Harness::Request(std::string_view method, std::string_view target,
                              std::string_view body, const Headers& headers,
                              std::chrono::milliseconds timeout) const {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    if (platform::EqualsIgnoreCase(name, "Content-Length")) has_length = true;
    req.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" ||
                      method == "PATCH")) {
    req.append("Content-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  req.append("Connection: close\r\n\r\n");
  req.append(body);
  return RawRequest(req, timeout);
}

std::string TzPlacingLocalTime(std::chrono::system_clock::time_point now,
                               std::chrono::seconds after_even_hour) {
  constexpr long kCycle = 2 * 3600;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // Seconds east of UTC that this process's own zone has now, and where its
  // local clock stands in the cycle.
  const long own_east = local.tm_gmtoff;
  const long in_cycle =
      ((static_cast<long>(t) + own_east) % kCycle + kCycle) % kCycle;
  long shift =
      ((static_cast<long>(after_even_hour.count()) - in_cycle) % kCycle +
       kCycle) %
      kCycle;
  if (shift >= kCycle / 2) shift -= kCycle;
  // Not in the last cycle of a day: local midnight rotates the service's log.
  constexpr long kDay = 24 * 3600;
  const long time_of_day =
      ((static_cast<long>(t) + own_east + shift) % kDay + kDay) % kDay;
  if (time_of_day >= kDay - kCycle) shift -= kCycle;
  const long east = own_east + shift;
  // POSIX counts the offset westwards: "XST-8" is eight hours east of UTC.
  const long west = -east;
  const long magnitude = west < 0 ? -west : west;
  char text[32];
  std::snprintf(text, sizeof text, "SKV%c%ld:%02ld:%02ld", west < 0 ? '-' : '+',
                magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
  return text;
}

std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  if (needle.empty()) return 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace e2e
