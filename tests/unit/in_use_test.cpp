/*
 * Tests the check that asks whether another process still has a file open, and the waits and
 * trace-folder rescan built on that check. A stub "fuser" script, placed alone on PATH, acts out
 * each exit status and output the check must read. HeldOpen keeps a real file open in a child
 * shell, so the real tool can be asked as well. ActingClock replaces the process clock: the waits
 * pass in fake time and can close a held file partway through. FuserRuns counts the tool's
 * launches through the spawn hook, and together these pin down the expected timing: a test at 1 s,
 * another at 2 s, a timeout at 3 s.
 */
#include "service/collection/in_use.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/process.h"
#include "platform/process_test_hooks.h"
#include "support/scoped_env.h"
#include "support/scoped_tz.h"
#include "support/scratch.h"

namespace {

using service::compressSource;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing_support::LogCapture;
using testing_support::ScopedTz;
using testing_support::ScratchDir;
namespace chr = std::chrono;

// A fake clock that runs actions when the waits it is asked for pass given
// points (measured from its creation), so a test can change the world "1.5 s"
// into a wait.
class ActingClock : public platform::FakeClock {
 public:
  // The start point is only a base; the actions are compared with slept(), the fake time spent
  // sleeping since creation, not with the clock's reading.
  ActingClock()
      : FakeClock(chr::system_clock::time_point(chr::hours(24 * 365 * 54))) {}
  void At(chr::milliseconds when, std::function<void()> action) {
    actions_.push_back({when, std::move(action)});
  }
  // The fake time moves first, then every due action fires. std::exchange clears the slot before
  // the call, so an action runs at most once even if later sleeps pass its point again.
  void SleepFor(chr::nanoseconds d) override {
    FakeClock::SleepFor(d);
    for (auto& a : actions_) {
      if (a.action && slept() >= a.when) std::exchange(a.action, nullptr)();
    }
  }

 private:
  struct Action {
    chr::milliseconds when;
    std::function<void()> action;
  };
  std::vector<Action> actions_;
};

// Counts the "fuser" runs while in scope.
class FuserRuns {
 public:
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
  // The hook sees each argv before the spawn. Only launches whose program is "fuser" are counted,
  // so HeldOpen's /bin/sh child adds nothing.
  platform::ScopedSpawnHook hook_{[this](std::vector<std::string>& argv) {
    if (!argv.empty() && argv[0] == "fuser") ++count_;
  }};
};

// A child process that holds `path` open for reading until Close() or the end
// of the scope.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path) {
    platform::SpawnOptions options;
    // The shell opens the path as descriptor 3 and then execs sleep, which inherits it, so the
    // file stays open in the child for up to 60 s. The path goes in as "$1", never into the script
    // text, so blanks or shell characters in it are not interpreted.
    options.argv = {"/bin/sh", "-c", "exec 3<\"$1\"; exec sleep 60", "sh",
                    path};
    auto child = platform::Child::Spawn(options);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().text();
      return;
    }
    child_ = std::move(*child);
    // Wait (bounded) until the descriptor is really there.
    std::string fd_link = "/proc/" + std::to_string(child_->pid()) + "/fd/3";
    // The loop polls in real time, up to 500 tries of 10 ms, about 5 s, and returns once /proc
    // shows descriptor 3 naming the path. A test that starts before then could find the file free.
    for (int i = 0; i < 500; ++i) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(fd_link.c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == path)
        return;
      std::this_thread::sleep_for(chr::milliseconds(10));
    }
    ADD_FAILURE() << "the child never opened " << path;
  }
  void Close() { child_.reset(); }  // kills and reaps: the file is closed

 private:
  std::unique_ptr<platform::Child> child_;
};

class InUseTest : public ::testing::Test {
 protected:
  // A folder holding a stub "fuser" with the given shell body.
  std::string StubFuser(const std::string& body) {
    // The directory is returned rather than the script, so a test can set it as the whole of PATH
    // and be sure its stub is the only "fuser" found.
    std::string path = stubs_.Write("fuser", "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return stubs_.path();
  }
  ScopedTz tz_{"UTC"};
  ScratchDir dir_;
  ScratchDir stubs_;
};

// The table states the rule read from fuser. Exit 0 with output means open. Exit 0 without output,
// and exit 1 with or without output, mean not open. Any other exit or a signal is an error whose
// text is checked.
TEST_F(InUseTest, FuserOutcomes) {
  std::string file = dir_.Write("t.trace", "x");
  struct Case {
    const char* body;
    bool open;
    const char* error;  // "" for none
  } cases[] = {
      {"echo ' 4242'; exit 0", true, ""},
      {"exit 0", false, ""},  // success but nothing on stdout: not open
      {"echo \"$1: permission notices\" >&2; exit 1", false, ""},
      {"echo ' 4242'; exit 1", false, ""},
      {"exit 2", false, "fuser execution failed: exit status 2"},
      {"kill -KILL $$", false,
       "fuser execution failed: terminated by a signal"},
  };
  for (const Case& c : cases) {
    testing_support::ScopedEnv path("PATH", StubFuser(c.body));
    auto got = service::isFileOpenByFuser(file);
    // An empty error string marks a case that must succeed.
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().text();
      EXPECT_EQ(*got, c.open) << c.body;
    }
  }
}

TEST_F(InUseTest, FuserGetsThePathAsItsOnlyArgument) {
  // The stub prints a pid only when it gets exactly one argument equal to the file name. Any split
  // or shell expansion of the blanks, ";" or "$(x)" would end in exit 0 with no output, which
  // reads as not open and fails the expectation.
  std::string file = dir_.Write("name with blanks; $(x).trace", "x");
  testing_support::ScopedEnv path(
      "PATH", StubFuser("[ $# -eq 1 ] && [ \"$1\" = '" + file +
                        "' ] && echo ' 1'; exit 0"));
  auto got = service::isFileOpenByFuser(file);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

// The real fuser on the system PATH is used here: free before the child opens the file, open while
// the child holds it.
TEST_F(InUseTest, RealFuserSeesAFileHeldByAChild) {
  std::string file = dir_.Write("held.trace", "x");
  auto before = service::isFileOpenByFuser(file);
  ASSERT_TRUE(before.ok()) << before.error().text();
  EXPECT_FALSE(*before);
  HeldOpen holder(file);
  auto during = service::isFileOpenByFuser(file);
  ASSERT_TRUE(during.ok()) << during.error().text();
  EXPECT_TRUE(*during);
}

// One fake second passes, then a single fuser run finds the file free, and the wait ends without a
// second sleep.
TEST_F(InUseTest, WaitForAFreeFileTestsOnceAfterOneSecond) {
  std::string file = dir_.Write("free.trace", "x");
  ActingClock clock;
  platform::ScopedClock use(&clock);
  FuserRuns runs;
  EXPECT_TRUE(service::WaitForFileWriteComplete(file).ok());
  EXPECT_EQ(clock.slept(), chr::seconds(1));
  EXPECT_EQ(runs.count(), 1);
}

// At 1 s the first run sees the file held. The next sleep crosses the 1.5 s action, which closes
// it, so the second run at 2 s finds it free: 2 s slept, 2 runs.
TEST_F(InUseTest, WaitSucceedsAtTheTwoSecondTestWhenClosedAfterOneAndAHalf) {
  std::string file = dir_.Write("late.trace", "x");
  HeldOpen holder(file);
  ActingClock clock;
  clock.At(chr::milliseconds(1500), [&] { holder.Close(); });
  platform::ScopedClock use(&clock);
  FuserRuns runs;
  platform::Error err = service::WaitForFileWriteComplete(file);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(clock.slept(), chr::seconds(2));
  EXPECT_EQ(runs.count(), 2);
}

// Runs at 1 s and 2 s both see the file held. The last second up to the 3 s limit ends in the
// timeout with no third run, hence 3 s slept but 2 runs and the kTimeout code.
TEST_F(InUseTest, WaitTimesOutAfterThreeSecondsForAFileHeldThroughout) {
  std::string file = dir_.Write("busy.trace", "x");
  HeldOpen holder(file);
  ActingClock clock;
  platform::ScopedClock use(&clock);
  FuserRuns runs;
  platform::Error err = service::WaitForFileWriteComplete(file);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "File write timeout (file still in use after 3s)");
  EXPECT_EQ(err.code(), platform::ErrorCode::kTimeout);
  EXPECT_EQ(clock.slept(), chr::seconds(3));
  EXPECT_EQ(runs.count(), 2);
}

// The test at two seconds is still under way when the limit runs out: its
// finding counts, the wait does not give up on the file it has just seen free.
TEST_F(InUseTest, TestUnderWayWhenTheLimitRunsOutStillCounts) {
  // Rewriting argv replaces fuser with a shell. The first run prints a pid and exits 0, so the
  // file is open. The second advances the clock 1.5 s from inside the run and exits 1 (free), so
  // its finding arrives at 3.5 s, past the limit, and must still end the wait with success.
  std::string file = dir_.Write("slow.trace", "x");
  ActingClock clock;
  platform::ScopedClock use(&clock);
  int runs = 0;
  platform::ScopedSpawnHook hook([&](std::vector<std::string>& argv) {
    if (argv.empty() || argv[0] != "fuser") return;
    if (++runs == 1) {
      argv = {"/bin/sh", "-c", "echo ' 4242'"};  // still open
    } else {
      clock.Advance(chr::milliseconds(1500));  // the test ends at 3.5 s
      argv = {"/bin/sh", "-c", "exit 1"};      // free
    }
  });
  platform::Error err = service::WaitForFileWriteComplete(file);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(runs, 2);
}

// Called directly, a missing tool is an error. Inside the wait, the same error is logged once at
// [E] and treated as a free file after the first second.
TEST_F(InUseTest, MissingFuserIsLoggedAndCountsAsFree) {
  std::string file = dir_.Write("t.trace", "x");
  testing_support::ScopedEnv path(
      "PATH", stubs_.path());  // an empty folder: no fuser anywhere
  auto direct = service::isFileOpenByFuser(file);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().text(),
            "fuser execution failed: exec: \"fuser\": executable file not "
            "found in $PATH");
  ActingClock clock;
  platform::ScopedClock use(&clock);
  LogCapture log;
  EXPECT_TRUE(service::WaitForFileWriteComplete(file).ok());
  EXPECT_EQ(clock.slept(), chr::seconds(1));
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[E] Failed to check file status: fuser execution "
                  "failed: exec: \"fuser\": executable file not found in "
                  "$PATH"));
}

// With the event at 10:00 and 15 as the window, the stamps 09:55 to 09:57 fall inside while 08:00
// and the unstamped name do not. The 09:55 file is already in the base list, so only the two
// others are added. The busy one is still added after its wait times out, with a warning.
TEST_F(InUseTest, RescanAddsOnlyNewTraceFilesInTheWindowWaitingForEach) {
  std::string known =
      dir_.Write("log/.trace/vrek_a_20240501_095500.trace", "x");
  std::string fresh =
      dir_.Write("log/.trace/vrek_b_20240501_095600.trace", "x");
  std::string busy = dir_.Write("log/.trace/vrek_c_20240501_095700.trace", "x");
  // Outside the window.
  dir_.Write("log/.trace/vrek_d_20240501_080000.trace", "x");
  dir_.Write("log/.trace/vrek_e.trace", "x");  // no stamp
  HeldOpen holder(busy);
  std::vector<compressSource> base = {{dir_ / "log/skarvel.log", false},
                                      {known, false},
                                      {dir_ / "config", true}};
  auto event = service::EventInstant(chr::sys_days{chr::year{2024} / 5 / 1} +
                                     chr::hours{10});

  ActingClock clock;
  platform::ScopedClock use(&clock);
  FuserRuns runs;
  LogCapture log;
  // The log folder as the pipeline gives it, with a trailing separator.
  auto result = service::rescanTraceFiles(dir_ / "log/", event, 15, base);

  EXPECT_THAT(result.added, UnorderedElementsAre(fresh, busy));
  // The result keeps the base sources first, in their order, and appends each added trace as a
  // file source after them.
  ASSERT_EQ(result.sources.size(), base.size() + result.added.size());
  for (std::size_t i = 0; i < base.size(); ++i)
    EXPECT_EQ(result.sources[i].Path, base[i].Path);
  for (std::size_t i = 0; i < result.added.size(); ++i) {
    EXPECT_EQ(result.sources[base.size() + i].Path, result.added[i]);
    EXPECT_FALSE(result.sources[base.size() + i].IsDir);
  }
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[W] Waiting for file " + busy +
                  " to complete writing failed: File write timeout (file "
                  "still in use after 3s)"));
  // 1 s for the free file, 3 s for the busy one.
  EXPECT_EQ(clock.slept(), chr::seconds(4));
  EXPECT_EQ(runs.count(), 3);
}

// A missing .trace folder adds nothing, logs nothing and sleeps no time, and the base list comes
// back unchanged.
TEST_F(InUseTest, RescanOfAMissingTraceFolderChangesNothing) {
  std::vector<compressSource> base = {{dir_ / "a.log", false}};
  ActingClock clock;
  platform::ScopedClock use(&clock);
  LogCapture log;
  auto result = service::rescanTraceFiles(
      dir_ / "log",
      service::EventInstant(chr::sys_days{chr::year{2024} / 5 / 1}), 15, base);
  ASSERT_EQ(result.sources.size(), 1u);
  EXPECT_EQ(result.sources[0].Path, base[0].Path);
  EXPECT_THAT(result.added, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(clock.slept(), chr::seconds(0));
}

}  // namespace
