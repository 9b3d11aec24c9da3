#include "conf/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>

#include "conf/log_test_hooks.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/path.h"
#include "platform/timefmt.h"

namespace conf {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr auto kKeepRotated = std::chrono::hours(10 * 24);
constexpr auto kTimerMaxWait = std::chrono::seconds(60);

std::mutex console_mu;
std::atomic<int> console_fd{STDOUT_FILENO};
std::atomic<int> notice_fd{STDERR_FILENO};
platform::HookSlot<LogSinkForTest> test_sink;

// The level's tag and the colour the console writes it in.
struct LevelMark {
  const char* tag;
  const char* colour;
};

LevelMark Mark(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return {"[I]", "\x1b[1;34m"};
    case LogLevel::kWarning:
      return {"[W]", "\x1b[1;33m"};
    case LogLevel::kError:
      return {"[E]", "\x1b[1;31m"};
    case LogLevel::kCritical:
      return {"[C]", "\x1b[1;35m"};
  }
  return {"[I]", ""};
}

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string TimeHeader(TimePoint now) {
  const platform::CivilTime c = platform::ToCivilLocal(now);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", c.year,
                c.month, c.day, c.hour, c.minute, c.second, c.nanos / 1000000);
  return buf;
}

// Writes the pieces one after the other with as few system calls as the
// output takes (a write of a part of them is carried on where it stopped, EINTR
// retried). The first failure ends it.
bool WritePieces(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 3> vec{};
  std::size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty() || count == vec.size()) continue;
    vec[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  iovec* next = vec.data();
  while (count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

// Where the notice itself cannot be written there is nobody left to tell.
void Notice(const std::string& text) {
  (void)platform::WriteAll(notice_fd.load(), "skarvel: " + text + "\n");
}

struct Day {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const Day&) const = default;
};

Day LocalDay(TimePoint t) {
  const platform::CivilTime c = platform::ToCivilLocal(t);
  return Day{c.year, c.month, c.day};
}

// Real time left until the next local midnight after `now`.
std::chrono::milliseconds UntilMidnight(TimePoint now) {
  platform::CivilTime midnight = platform::ToCivilLocal(now);
  midnight.hour = midnight.minute = midnight.second = 0;
  midnight.day += 1;  // mktime carries a day past the month's end over
  std::time_t next = platform::MakeLocalTime(midnight);
  if (next == static_cast<std::time_t>(-1)) return kTimerMaxWait;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::from_time_t(next) - now);
}

// Creates `dir` and its missing parents with mode 0770 (umask not applied).
// The error names the level that could not be made: "<level>: not a folder"
// or "<level>: <strerror>".
bool MakeFolders(const std::string& dir, std::string* error) {
  auto failure = platform::MakeDirLevels(dir, 0770, platform::DirMode::kExact);
  if (!failure) return true;
  *error = failure->level + ": " +
           (failure->errnum == ENOTDIR ? std::string("not a folder")
                                       : platform::ErrnoText(failure->errnum));
  return false;
}

// The one file output with its daily rotation. All members under mu_, which is
// only ever taken with the process-wide gate given up: its holder writes,
// renames and lists files, all of it waiting on the disk.
class FileOutput {
 public:
  bool Open(const std::string& path, TimePoint now) {
    platform::GateRelease idle;
    std::lock_guard lock(mu_);
    CloseLocked();
    path_.clear();
    counter_ = 0;
    std::string error;
    if (!MakeFolders(platform::DirName(path), &error) ||
        !OpenFileLocked(path, &error)) {
      Notice("cannot open log file " + path + " (" + error +
             "); logging to the console only");
      return false;
    }
    path_ = path;
    opened_day_ = checked_day_ = LocalDay(now);
    return true;
  }

  // The caller has given the gate up.
  void Write(std::string_view line, TimePoint now) {
    std::lock_guard lock(mu_);
    if (path_.empty()) return;
    CheckDayLocked(now);
    if (fd_ < 0) return;
    platform::Error err = platform::WriteAll(fd_, line);
    if (!err.ok() && !write_failed_) {
      write_failed_ = true;
      Notice("cannot write log file " + path_ + ": " + err.text());
    }
  }

  void CheckDay(TimePoint now) {
    platform::GateRelease idle;
    std::lock_guard lock(mu_);
    if (!path_.empty()) CheckDayLocked(now);
  }

  void Reset() {
    platform::GateRelease idle;
    std::lock_guard lock(mu_);
    CloseLocked();
    path_.clear();
    counter_ = 0;
  }

 private:
  // Only a regular file is taken. Opening a FIFO for writing would wait for a
  // reader (for ever, at start-up), and the mode below must not be put on a
  // device such as /dev/null that the name may lead to.
  bool OpenFileLocked(const std::string& path, std::string* error) {
    int fd =
        ::open(path.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0660);
    if (fd < 0) {
      *error = errno == ENXIO ? std::string("not a regular file")
                              : platform::ErrnoText(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      *error = "not a regular file";
      return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    ::fchmod(fd, 0660);
    fd_ = fd;
    write_failed_ = false;
    return true;
  }

  void CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Opens path_ afresh as the file of `today`. A failure is noticed and leaves
  // no file open, so the next change of day tries again.
  void ReopenLocked(Day today) {
    std::string error;
    if (OpenFileLocked(path_, &error)) {
      opened_day_ = today;
    } else {
      Notice("cannot open log file " + path_ + ": " + error);
    }
  }

  void CheckDayLocked(TimePoint now) {
    Day today = LocalDay(now);
    if (today <= checked_day_) return;  // same day, or the clock went back
    checked_day_ = today;
    if (fd_ < 0) {
      // The fresh file of an earlier rotation could not be opened: try again.
      ReopenLocked(today);
      return;
    }
    RotateLocked(today, now);
  }

  void RotateLocked(Day today, TimePoint now) {
    const std::string dir = platform::DirName(path_);
    const std::string stem = Stem();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%04d-%02d-%02d.%03d.log",
                  opened_day_.year, opened_day_.month, opened_day_.day,
                  counter_ + 1);
    const std::string target = platform::JoinPath({dir, stem + suffix});
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      Notice("log rotation skipped: " + target + " exists; writing on in " +
             path_);
      // The number is used up: the file keeps its opening day, so retrying
      // the same number at the next change of day would meet the same name
      // again and the file would never rotate (nor old files be removed).
      ++counter_;
      return;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      Notice("log rotation failed: cannot move " + path_ + " to " + target +
             ": " + platform::ErrnoText(err));
      if (err == ENOENT) {
        // The file was removed under us: lines written to it now would be
        // lost, so start a fresh one.
        CloseLocked();
        ReopenLocked(today);
      }
      return;
    }
    ++counter_;
    CloseLocked();
    ::chmod(target.c_str(), 0440);
    std::string error;
    if (!OpenFileLocked(path_, &error)) {
      Notice("cannot open log file " + path_ + " after rotation: " + error);
    }
    opened_day_ = today;
    RemoveOldLocked(dir, stem, now);
  }

  // "skarvel" for ".../skarvel.log".
  std::string Stem() const {
    std::string base = platform::BaseName(path_);
    std::string ext = platform::Extension(base);
    return base.substr(0, base.size() - ext.size());
  }

  void RemoveOldLocked(const std::string& dir, const std::string& stem,
                       TimePoint now) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Notice("cannot list log folder " + dir + ": " +
             platform::ErrnoText(errno));
      return;
    }
    const std::string current = platform::BaseName(path_);
    const std::time_t limit =
        std::chrono::system_clock::to_time_t(now - kKeepRotated);
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(stem) || !name.ends_with(".log") || name == current)
        continue;
      std::string full = platform::JoinPath({dir, name});
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_mtim.tv_sec >= limit) continue;
      if (::unlink(full.c_str()) != 0) {
        Notice("cannot remove old log file " + full + ": " +
               platform::ErrnoText(errno));
      }
    }
    ::closedir(d);
  }

  std::mutex mu_;
  std::string path_;  // empty: no file output
  int fd_ = -1;
  bool write_failed_ = false;
  Day opened_day_;
  Day checked_day_;
  int counter_ = 0;
};

// Never destroyed: other threads (the timer among them) may still log while the
// process exits.
FileOutput& Output() {
  static FileOutput* const output = new FileOutput();
  return *output;
}

// The midnight timer: wakes at the next local midnight (and at least once a
// minute, so a clock set forward is noticed) and lets the file output check the
// day. It is never joined; its state is never destroyed, so it cannot hold up
// or trouble process exit.
class RotationTimer {
 public:
  void StartOnce() {
    std::call_once(started_, [this] {
      // The first wait is worked out here, on the caller's thread: a test that
      // installed a clock for its own scope may end before the new thread runs.
      const auto first_wait = NextWait(platform::GetClock().Now());
      platform::StartThread([this, first_wait] { Run(first_wait); }).detach();
    });
  }

  void WakeAndWait() {
    platform::GateRelease idle;
    std::unique_lock lock(mu_);
    std::uint64_t target = passes_ + 1;
    ++pokes_;
    cv_.notify_all();
    // Bounded: a timer that never answers fails the test instead of hanging it.
    cv_.wait_for(lock, std::chrono::seconds(30),
                 [&] { return passes_ >= target; });
  }

 private:
  void Run(std::chrono::milliseconds first_wait) {
    // A wake asked for before this thread ran still counts.
    std::uint64_t seen = 0;
    auto wait = first_wait;
    for (;;) {
      {
        platform::GateRelease idle;
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, wait, [&] { return pokes_ != seen; });
        seen = pokes_;
      }
      // The clock is read once per pass, before the pass is announced: a test
      // that waits for the pass may then replace its clock without racing this
      // thread.
      const TimePoint now = platform::GetClock().Now();
      Output().CheckDay(now);
      wait = NextWait(now);
      std::lock_guard lock(mu_);
      ++passes_;
      cv_.notify_all();
    }
  }

  // A little past the next midnight, at least a second (a wake a moment early
  // is followed by one more short wait), at most a minute (a clock set forward
  // is noticed soon).
  static std::chrono::milliseconds NextWait(TimePoint now) {
    auto wait = UntilMidnight(now) + std::chrono::milliseconds(5);
    return std::clamp<std::chrono::milliseconds>(wait, std::chrono::seconds(1),
                                                 kTimerMaxWait);
  }

  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t pokes_ = 0;
  std::uint64_t passes_ = 0;
};

RotationTimer& Timer() {
  static RotationTimer* const timer = new RotationTimer();
  return *timer;
}

}  // namespace

LogSinkForTest SetLogSinkForTest(LogSinkForTest sink) {
  return test_sink.Exchange(std::move(sink));
}

void WriteLog(LogLevel level, std::string_view source_file, int line,
              std::string_view message) {
  std::string_view base = BaseName(source_file);
  if (LogSinkForTest sink = test_sink.Get()) sink(level, base, line, message);
  const TimePoint now = platform::GetClock().Now();
  const std::string header = TimeHeader(now);
  const LevelMark mark = Mark(level);
  std::string location = " [";
  location += base;
  location += ':';
  location += std::to_string(line);
  location += "]  ";

  std::string file_line = header;
  file_line += "  ";
  file_line += mark.tag;
  file_line += location;
  file_line += message;
  file_line += '\n';

  // The console line is written from its pieces: a message may be as large as
  // a request body, and one copy of it is enough.
  std::string console_head = header;
  console_head += ' ';
  console_head += mark.colour;
  console_head += mark.tag;
  console_head += "\x1b[0m";
  console_head += location;

  // The lines are made with the gate held; the writes wait on the outputs, and
  // their locks are taken only after the gate is given up.
  platform::GateRelease writing;
  Output().Write(file_line, now);
  std::lock_guard lock(console_mu);
  // Logging never fails towards the caller; a console that cannot be written
  // to has no one reading it.
  (void)WritePieces(console_fd.load(), {console_head, message, "\n"});
}

void SetupFileOutput(const std::string& log_file) {
  if (Output().Open(log_file, platform::GetClock().Now())) Timer().StartOnce();
}

namespace detail {

int SetConsoleFdForTest(int fd) {
  // A writer may hold console_mu while it waits on a full console pipe.
  platform::GateRelease idle;
  std::lock_guard lock(console_mu);
  return console_fd.exchange(fd);
}

int SetNoticeFdForTest(int fd) { return notice_fd.exchange(fd); }

void ResetFileOutputForTest() { Output().Reset(); }

void RunRotationTimerForTest() { Timer().WakeAndWait(); }

}  // namespace detail

}  // namespace conf
