/*
 * Starts programs with posix_spawn after resolving argv[0] the way exec's PATH search does, with
 * stdin on /dev/null and stdout and stderr each on a pipe or /dev/null. Child owns the pid and the
 * parent's read ends; Wait reaps once and caches the status, and the destructor kills and reaps a
 * child nobody waited for. Run polls both read ends until each reaches end of file and only then
 * waits. Blocking calls are made with the gate released.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/descriptors.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/process_test_hooks.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

HookSlot<SpawnHook> spawn_hook;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// stat follows links; a directory or other non-regular file is rejected even when its execute bit
// is set.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool IsShellSafe(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '_':
    case '.':
    case '/':
    case '-':
    case '+':
    case '=':
    case ':':
    case ',':
    case '@':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

SpawnHook SetSpawnHookForTest(SpawnHook hook) {
  return spawn_hook.Exchange(std::move(hook));
}

Result<std::string> LookPath(const std::string& name) {
  // A name with a slash is used as given, without PATH; a file that exists but is not an
  // executable regular file (a directory, say) reports permission denied.
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    const bool exists = ::access(name.c_str(), F_OK) == 0;
    std::string reason =
        exists ? "permission denied" : "no such file or directory";
    std::string text = "exec: \"";
    text.append(name).append("\": ").append(reason);
    return exists ? Error::Unavailable(text) : Error::NotFound(text);
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  std::size_t start = 0;
  // The "<=" also visits the element after a trailing colon; an empty element means the current
  // directory, so PATH "/usr/bin:" tries "/usr/bin/NAME" then "./NAME", and an unset PATH tries
  // only "./NAME".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate =
        end > start ? path.substr(start, end - start) : std::string(".");
    candidate.append("/").append(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error::NotFound("exec: \"" + name +
                         "\": executable file not found in $PATH");
}

Result<std::unique_ptr<Child>> Child::Spawn(const SpawnOptions& options) {
  std::vector<std::string> argv = options.argv;
  // The hook edits a copy, before the lookup, so a test can point argv[0] at another program.
  if (SpawnHook hook = spawn_hook.Get()) hook(argv);
  if (argv.empty()) return Error::InvalidArgument("exec: no command");
  Result<std::string> exe = LookPath(argv[0]);
  if (!exe.ok()) return exe.error();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // A pipe failure is kIo whatever its errno, so callers can tell it from a
  // program that could not be started.
  auto make_pipe = [](int(&ends)[2]) {
    return RetryAfterRelief(
        [&] { return ::pipe2(ends, O_CLOEXEC) == 0 ? 0 : errno; });
  };
  if (options.capture_stdout) {
    if (int e = make_pipe(out_pipe); e != 0)
      return Error::Io(Error::FromErrno("pipe", e).text());
  }
  if (options.capture_stderr) {
    if (int e = make_pipe(err_pipe); e != 0) {
      CloseFd(out_pipe[0]);
      CloseFd(out_pipe[1]);
      return Error::Io(Error::FromErrno("pipe", e).text());
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    // The pipes are close-on-exec, so after exec the child keeps only the duplicate on fd 1 or 2,
    // not the original ends.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Whatever this process changed in its own signal handling, the child
  // starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv;
  // The pointers lead into the local copy's strings, which outlive the spawn call.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  // The child opens /dev/null in a copy of this process's descriptor table,
  // so it too fails when the table is full.
  int rc = RetryAfterRelief([&] {
    // The parent is held until the child has exec'd.
    GateRelease idle;
    return posix_spawn(&pid, exe->c_str(), &actions, &attr, cargv.data(),
                       environ);
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write ends whether or not the spawn worked; while it kept them, a reader
  // would never see end of file.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    // posix_spawn returns the error number itself rather than setting errno, hence rc.
    return Error::Unavailable(Error::FromErrno("fork/exec " + *exe, rc).text());
  }
  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->out_fd_ = out_pipe[0];
  child->err_fd_ = err_pipe[0];
  return child;
}

Child::~Child() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  // A child still running is killed first so that Wait cannot hold the destructor on a child that
  // never ends.
  if (!reaped_ && pid_ > 0) {
    Kill();
    Wait();
  }
}

void Child::CloseStdout() { CloseFd(out_fd_); }
void Child::CloseStderr() { CloseFd(err_fd_); }

void Child::Kill() {
  // Once reaped, the pid may already belong to another process, so no signal is sent then.
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::Wait() {
  if (reaped_) return status_;
  int st = 0;
  pid_t r;
  {
    GateRelease idle;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
  }
  // Set even when waitpid fails, so later calls return -1 at once instead of waiting again.
  reaped_ = true;
  if (r < 0) {
    status_ = -1;
  } else if (WIFEXITED(st)) {
    status_ = WEXITSTATUS(st);
  } else {
    status_ = -1;
    if (WIFSIGNALED(st)) term_signal_ = WTERMSIG(st);
  }
  return status_;
}

Result<RunResult> Run(const SpawnOptions& options) {
  auto spawned = Child::Spawn(options);
  if (!spawned.ok()) return spawned.error();
  Child& child = **spawned;
  RunResult result;
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0;
    // Maps each poll slot back to stream 0 (stdout) or 1 (stderr), since a closed stream is left
    // out of the array.
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) {
        p[n] = {fds[k], POLLIN, 0};
        which[n++] = k;
      }
    }
    int ready;
    {
      // The wait for the child's output.
      GateRelease idle;
      ready = ::poll(p, n, -1);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int j = 0; j < n; ++j) {
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int k = which[j];
      // Ready, so the read does not wait: the gate stays with this thread.
      ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (k == 0) {
          child.CloseStdout();
        } else {
          child.CloseStderr();
        }
        fds[k] = -1;
      }
    }
  }
  result.exit_code = child.Wait();
  result.term_signal = child.term_signal();
  return result;
}

std::string ExitStatusText(int exit_code, int term_signal) {
  if (term_signal > 0) {
    const char* name = ::strsignal(term_signal);
    std::string text = name ? name : "signal " + std::to_string(term_signal);
    // A description such as "Killed" thus reads "signal: killed".
    if (!text.empty()) text[0] = AsciiLower(text[0]);
    return "signal: " + text;
  }
  if (exit_code < 0) return "wait: no exit status";
  return "exit status " + std::to_string(exit_code);
}

std::string ShellWord(std::string_view path) {
  // An empty word is never safe, so it comes out as ''.
  bool safe = !path.empty();
  for (char c : path) safe = safe && IsShellSafe(c);
  if (safe) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // A quote ends the quoted run, adds an escaped quote and reopens one: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace platform
