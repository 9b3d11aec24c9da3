/*
 * Exercises the logger. SetupFileOutput points output at a log file, creating its folders, and
 * each LogInfo, LogWarn, LogError or LogCritical call writes one line to that file and a coloured
 * copy to the console. The LogTest fixture redirects the console and notice outputs into scratch
 * files through ScopedLogFds, pins the time zone two hours east of UTC, and drives time with
 * ScopedFakeClock so rotation happens at chosen instants. Rotation renames the current file with
 * its day and a running number, makes it read-only and prunes old log files. Trouble with the log
 * path produces one notice line while console logging carries on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/log.h"
#include "conf/log_test_hooks.h"
#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/timefmt.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::ScopedTz;
using testing_support::ScratchDir;

// Keeps the permission, setuid, setgid and sticky bits. A failed stat gives 0, so a missing file
// fails every mode expected here.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Splits on '\n'. A trailing newline adds no empty entry and empty text gives no lines, so size()
// counts written lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of each file line (after "[file:line]  ").
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    std::size_t p = line.find("]  ");
    out.push_back(p == std::string::npos ? line : line.substr(p + 3));
  }
  return out;
}

// Local time in a zone two hours east of UTC, so that local and UTC days differ
// at 23:00.
platform::TimePoint Local(int y, int mo, int d, int h, int mi, int s, int ms) {
  // Builds the wall time as if it were UTC and subtracts the zone's two hours. Local(…, 23, 0, …)
  // is 21:00 UTC, which reads as 23:00 in the pinned zone.
  return platform::FromCivilUtc({y, mo, d, h, mi, s, ms * 1000000}) - 2h;
}

// Member order matters: tz_ and scratch_ exist before SetUp runs and are destroyed after TearDown.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    log_dir_ = root_ + "/ws/log/skarvel";
    log_file_ = log_dir_ + "/skarvel.log";
    console_path_ = root_ + "/console.txt";
    notice_path_ = root_ + "/notice.txt";
    // O_APPEND matters once a file is truncated to 0: later writes then start at offset 0 instead
    // of past the old end.
    console_fd_ = ::open(console_path_.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    notice_fd_ = ::open(notice_path_.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(console_fd_, 0);
    ASSERT_GE(notice_fd_, 0);
    // The console descriptor comes first and the notice descriptor second. Both stay in effect
    // until fds_ is reset.
    fds_.emplace(console_fd_, notice_fd_);
  }

  void TearDown() override {
    // Ends the ScopedLogFds scope while the descriptors it was given are still open.
    fds_.reset();
    ::close(console_fd_);
    ::close(notice_fd_);
  }

  std::string Rotated(const std::string& name) const {
    return log_dir_ + "/" + name;
  }

  std::vector<std::string> LogFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(log_dir_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedTz tz_{"XST-2"};
  ScratchDir scratch_;
  std::string root_, log_dir_, log_file_, console_path_, notice_path_;
  int console_fd_ = -1;
  int notice_fd_ = -1;
  std::optional<conf::ScopedLogFds> fds_;
};

// A file line is "stamp  [L] [file:line]  message". The console version puts single spaces around
// an ANSI-coloured level. Extra arguments are joined with one space, so "err: " followed by the
// error gives two spaces. A lone string is written as is, so the "%" in "100% sure" is not read as
// a format.
TEST_F(LogTest, LineLayoutsByteForByte) {
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 9, 5, 7, 45));
  fs::create_directories(log_dir_);
  std::ofstream(log_file_) << "earlier line\n";
  conf::SetupFileOutput(log_file_);

  std::vector<int> at;
  // Records the source line of the next call, which every expected line must show.
  at.push_back(__LINE__ + 1);
  conf::LogInfo("size %d KiB", 12);
  at.push_back(__LINE__ + 1);
  conf::LogWarn("save skarvel.conf err: ", platform::Error::Msg("disk full"));
  at.push_back(__LINE__ + 1);
  conf::LogError("100% sure");
  at.push_back(__LINE__ + 1);
  conf::LogCritical("ListenAndServe: ", "address in use");

  // Milliseconds are zero-padded to three digits: 45 ms prints as .045.
  const std::string h = "2026/12/14 09:05:07.045";
  const std::string f = "[conf_log_test.cpp:";
  EXPECT_EQ(ReadFile(log_file_),
            "earlier line\n" + h + "  [I] " + f + std::to_string(at[0]) +
                "]  size 12 KiB\n" + h + "  [W] " + f + std::to_string(at[1]) +
                "]  save skarvel.conf err:  disk full\n" + h + "  [E] " + f +
                std::to_string(at[2]) + "]  100% sure\n" + h + "  [C] " + f +
                std::to_string(at[3]) + "]  ListenAndServe:  address in use\n");
  EXPECT_EQ(ReadFile(console_path_),
            h + " \x1b[1;34m[I]\x1b[0m " + f + std::to_string(at[0]) +
                "]  size 12 KiB\n" + h + " \x1b[1;33m[W]\x1b[0m " + f +
                std::to_string(at[1]) +
                "]  save skarvel.conf err:  disk full\n" + h +
                " \x1b[1;31m[E]\x1b[0m " + f + std::to_string(at[2]) +
                "]  100% sure\n" + h + " \x1b[1;35m[C]\x1b[0m " + f +
                std::to_string(at[3]) + "]  ListenAndServe:  address in use\n");
  // The file existed before setup, yet it ends up 0660, and nothing goes to the notice output.
  EXPECT_EQ(Mode(log_file_), 0660u);
  EXPECT_EQ(ReadFile(notice_path_), "");
}

TEST_F(LogTest, SetupCreatesFoldersAndFileWithTheirModes) {
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 9, 0, 0, 0));
  // A umask of 022 would strip group write. The expected 0770 and 0660 show that the modes do not
  // depend on the umask in force when setup creates them.
  mode_t old_umask = ::umask(022);
  conf::SetupFileOutput(log_file_);
  ::umask(old_umask);
  conf::LogInfo("first");
  EXPECT_EQ(Mode(root_ + "/ws/log"), 0770u);
  EXPECT_EQ(Mode(log_dir_), 0770u);
  EXPECT_EQ(Mode(log_file_), 0660u);
  EXPECT_EQ(Messages(ReadFile(log_file_)), std::vector<std::string>{"first"});
}

// "a" at 23:59:59.250 and "b" one second later fall on different local days. "b" therefore
// triggers rotation, and the old file is named after its day with number 001. The new file begins
// with b's stamp, whose first 23 characters are the local date and time.
TEST_F(LogTest, RotatesAtTheFirstLineOfALaterLocalDay) {
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 23, 59, 59, 250));
  conf::SetupFileOutput(log_file_);
  conf::LogInfo("a");
  clock.clock().Advance(1s);  // 00:00:00.250 local, still 2026-12-14 in UTC
  conf::LogInfo("b");

  const std::string first = Rotated("skarvel.2026-12-14.001.log");
  EXPECT_EQ(Messages(ReadFile(first)), std::vector<std::string>{"a"});
  EXPECT_EQ(Mode(first), 0440u);
  EXPECT_EQ(Mode(log_file_), 0660u);
  EXPECT_EQ(ReadFile(log_file_).substr(0, 23), "2026/12/15 00:00:00.250");

  // "c" is 20 hours later on the same day, and "d" comes after the clock is set back. Neither
  // rotates: only a later local day does.
  clock.clock().Advance(20h);
  conf::LogInfo("c");
  clock.clock().Set(
      Local(2026, 12, 14, 12, 0, 0, 0));  // clock set back: no rotation
  conf::LogInfo("d");
  EXPECT_EQ(LogFolder(), (std::vector<std::string>{"skarvel.2026-12-14.001.log",
                                                   "skarvel.log"}));

  // Three days on, "e" rotates again. The file is named after the day it was started, when "b" was
  // logged, not after the earlier clock of "d". The number goes on to 002.
  clock.clock().Set(Local(2026, 12, 17, 8, 0, 0, 0));
  conf::LogInfo("e");
  const std::string second = Rotated("skarvel.2026-12-15.002.log");
  EXPECT_EQ(Messages(ReadFile(second)),
            (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(Mode(second), 0440u);
  EXPECT_EQ(Messages(ReadFile(log_file_)), std::vector<std::string>{"e"});
  EXPECT_EQ(ReadFile(notice_path_), "");
}

// 200 ms after 23:59:59.900 is 00:00:00.100 of the next day. The timer rotates with no line logged
// and leaves the current file empty.
TEST_F(LogTest, MidnightTimerRotatesWithoutALine) {
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 23, 59, 59, 900));
  conf::SetupFileOutput(log_file_);
  conf::LogInfo("before midnight");
  clock.clock().Advance(200ms);
  conf::detail::RunRotationTimerForTest();
  const std::string rotated = Rotated("skarvel.2026-12-14.001.log");
  EXPECT_EQ(Messages(ReadFile(rotated)),
            std::vector<std::string>{"before midnight"});
  EXPECT_EQ(Mode(rotated), 0440u);
  EXPECT_EQ(ReadFile(log_file_), "");

  conf::detail::RunRotationTimerForTest();  // same day: nothing more
  EXPECT_EQ(LogFolder(), (std::vector<std::string>{"skarvel.2026-12-14.001.log",
                                                   "skarvel.log"}));
}

// Only regular files with the log's base name in front and ".log" at the end go, and only when
// their modification time is more than ten days before the rotation. Ten days plus 60 s is removed
// and ten days minus 60 s stays; other names, ".gz" files and the folder stay regardless of age.
TEST_F(LogTest, RotationRemovesLogFilesOlderThanTenDays) {
  const platform::TimePoint rotation_at = Local(2026, 12, 15, 0, 0, 0, 250);
  fs::create_directories(log_dir_ + "/skarvel.folder.log");
  const std::map<std::string, std::chrono::seconds> age = {
      {"skarvel.2026-12-01.001.log", 11 * 24h},
      {"skarvel.2026-12-04.003.log", 10 * 24h + 60s},
      {"skarvel-extra.log", 20 * 24h},
      {"skarvel.2026-12-06.004.log", 9 * 24h},
      {"skarvel.2026-12-05.005.log", 10 * 24h - 60s},
      {"other.log", 20 * 24h},
      {"skarvel.2026-11-01.001.log.gz", 20 * 24h},
  };
  for (const auto& [name, a] : age) {
    std::string p = Rotated(name);
    std::ofstream(p) << "old\n";
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        (rotation_at - a).time_since_epoch());
    // The first entry sets the access time and the second the modification time, both to
    // rotation_at minus the age in the table.
    struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // One second before rotation_at, "a" belongs to the earlier day, and "b" at rotation_at triggers
  // rotation and pruning.
  platform::ScopedFakeClock clock(rotation_at - 1s);
  conf::SetupFileOutput(log_file_);
  conf::LogInfo("a");
  clock.clock().Set(rotation_at);
  conf::LogInfo("b");
  EXPECT_EQ(LogFolder(), (std::vector<std::string>{
                             "other.log",
                             "skarvel.2026-11-01.001.log.gz",
                             "skarvel.2026-12-05.005.log",
                             "skarvel.2026-12-06.004.log",
                             "skarvel.2026-12-14.001.log",
                             "skarvel.folder.log",
                             "skarvel.log",
                         }));
}

// With the rotated name already taken, the other file is never overwritten. Writing goes on in the
// current file, and only one notice is written although "b", "c" and the timer each meet the day
// change.
TEST_F(LogTest, NameCollisionKeepsWritingTheCurrentFile) {
  fs::create_directories(log_dir_);
  const std::string taken = Rotated("skarvel.2026-12-14.001.log");
  std::ofstream(taken) << "someone else's\n";
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 23, 59, 59, 0));
  conf::SetupFileOutput(log_file_);
  conf::LogInfo("a");
  clock.clock().Advance(2s);
  conf::LogInfo("b");
  conf::LogInfo("c");
  conf::detail::RunRotationTimerForTest();
  EXPECT_EQ(ReadFile(taken), "someone else's\n");
  EXPECT_EQ(Messages(ReadFile(log_file_)),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Mode(log_file_), 0660u);
  auto notices = Lines(ReadFile(notice_path_));
  ASSERT_EQ(notices.size(), 1u) << "one notice, not one per line";
  EXPECT_NE(notices[0].find("skarvel.2026-12-14.001.log"), std::string::npos)
      << notices[0];

  // The next change of day rotates under the next number instead of meeting
  // the taken name again.
  clock.clock().Advance(24h);
  conf::LogInfo("d");
  EXPECT_EQ(ReadFile(taken), "someone else's\n");
  const std::string rotated = Rotated("skarvel.2026-12-14.002.log");
  EXPECT_EQ(Messages(ReadFile(rotated)),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Mode(rotated), 0440u);
  EXPECT_EQ(Messages(ReadFile(log_file_)), std::vector<std::string>{"d"});
  EXPECT_EQ(Lines(ReadFile(notice_path_)).size(), 1u);
}

// The file is deleted behind the logger's back. The next day's line recreates it with mode 0660
// and writes one notice, while the console keeps both lines throughout.
TEST_F(LogTest, RemovedLogFileIsStartedAfreshAtTheNextDay) {
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 12, 0, 0, 0));
  conf::SetupFileOutput(log_file_);
  conf::LogInfo("a");
  fs::remove(log_file_);
  clock.clock().Set(Local(2026, 12, 15, 1, 0, 0, 0));
  conf::LogInfo("b");
  EXPECT_EQ(Messages(ReadFile(log_file_)), std::vector<std::string>{"b"});
  EXPECT_EQ(Mode(log_file_), 0660u);
  EXPECT_EQ(Lines(ReadFile(notice_path_)).size(), 1u) << ReadFile(notice_path_);
  EXPECT_EQ(Messages(ReadFile(console_path_)),
            (std::vector<std::string>{"a", "b"}));
}

// For each bad path, setup must leave console logging working and write exactly one notice that
// names the path.
TEST_F(LogTest, UnusableLogPathLogsOnTheConsoleOnly) {
  platform::ScopedFakeClock clock(Local(2026, 12, 14, 9, 0, 0, 0));
  fs::create_directories(root_ + "/dir/skarvel.log");
  std::ofstream(root_ + "/blocker") << "a file where a folder should be\n";
  // A FIFO in the log's place: opening it for writing would wait for a
  // reader for ever, and with one its lines would go to whoever reads.
  ASSERT_EQ(::mkfifo((root_ + "/fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/read.log").c_str(), 0600), 0);
  int reader =
      ::open((root_ + "/read.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_symlink(root_ + "/fifo.log", root_ + "/link.log");
  conf::SetupFileOutput(log_file_);
  conf::LogInfo("before");
  const std::vector<std::string> paths = {
      root_ + "/blocker/log/skarvel/skarvel.log",  // folder cannot be made
      root_ + "/dir/skarvel.log",                  // file cannot be opened
      root_ + "/fifo.log",                         // FIFO without a reader
      root_ + "/read.log",                         // FIFO with a reader
      root_ + "/link.log",                         // link to a FIFO
  };
  // Both outputs are truncated before each path, so the counts belong to that path alone.
  for (const std::string& path : paths) {
    ::ftruncate(notice_fd_, 0);
    ::ftruncate(console_fd_, 0);
    conf::SetupFileOutput(path);
    conf::LogInfo("still logged");
    auto notices = Lines(ReadFile(notice_path_));
    ASSERT_EQ(notices.size(), 1u) << path;
    EXPECT_NE(notices[0].find(path), std::string::npos) << notices[0];
    EXPECT_EQ(Messages(ReadFile(console_path_)),
              std::vector<std::string>{"still logged"});
  }
  // A path whose folder cannot be made leaves no partly created folders behind.
  EXPECT_FALSE(fs::exists(root_ + "/blocker/log"));
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "a line went into the FIFO";
  ::close(reader);
  // The earlier output is gone for good, even across a change of day.
  clock.clock().Advance(24h);
  conf::LogInfo("next day");
  EXPECT_EQ(Messages(ReadFile(log_file_)), std::vector<std::string>{"before"});
}

// Runs eight threads of 400 lines each on the real clock. Every line must match a whole pattern,
// so interleaved bytes would fail the regex. next[t] checks each thread's order, and 3200 distinct
// pairs in seen prove that no line was lost or doubled.
TEST_F(LogTest, ThreadsNeverMixLines) {
  conf::SetupFileOutput(log_file_);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string filler(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i)
        conf::LogInfo("thread %d line %d %s", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();

  const std::regex file_line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[I\] \[conf_log_test\.cpp:\d+\]  thread (\d+) line (\d+) x{200})");
  const std::regex console_line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;34m\[I\]\x1b\[0m \[conf_log_test\.cpp:\d+\]  thread (\d+) line (\d+) x{200})");
  // The same checks run on the file layout and on the coloured console layout.
  for (const auto& [path, re] :
       {std::pair{log_file_, file_line}, {console_path_, console_line}}) {
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : Lines(ReadFile(path))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, re)) << path << ": " << line;
      int t = std::stoi(m[1]);
      int i = std::stoi(m[2]);
      EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
      seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines)) << path;
  }
}

}  // namespace
