#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/scratch.h"

namespace {

TEST(PlatformProcess, ExitStatusText) {
  struct Case {
    int exit_code, term_signal;
    std::string text;
  };
  const Case kCases[] = {
      {1, 0, "exit status 1"},
      {2, 0, "exit status 2"},
      {127, 0, "exit status 127"},
      {255, 0, "exit status 255"},
      {0, 0, "exit status 0"},
      {-1, SIGKILL, "signal: killed"},
      {-1, SIGTERM, "signal: terminated"},
      {-1, SIGINT, "signal: interrupt"},
      {-1, SIGSEGV, "signal: segmentation fault"},
      {-1, SIGPIPE, "signal: broken pipe"},
      // A signal wins over whatever exit code came with it.
      {3, SIGKILL, "signal: killed"},
      {-1, 0, "wait: no exit status"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(platform::ExitStatusText(c.exit_code, c.term_signal), c.text)
        << c.exit_code << " " << c.term_signal;
  }
}

// Run reports how the child ended, so its callers can name a signal.
TEST(PlatformProcess, RunTellsExitFromSignal) {
  struct Case {
    const char* script;
    int exit_code, term_signal;
    std::string text;
  };
  const Case kCases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const Case& c : kCases) {
    platform::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", c.script};
    auto run = platform::Run(options);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(run->term_signal, c.term_signal) << c.script;
    EXPECT_EQ(platform::ExitStatusText(run->exit_code, run->term_signal),
              c.text)
        << c.script;
  }
}

// Callers tell the failures of a start apart by their kind, never by the text.
TEST(PlatformProcess, SpawnFailuresCarryTheirKind) {
  testing_support::ScratchDir dir;
  const std::string plain = dir.Write("not-executable", "echo hi\n");
  struct Case {
    std::vector<std::string> argv;
    platform::ErrorCode code;
    std::string text;
  };
  const Case kCases[] = {
      {{}, platform::ErrorCode::kInvalidArgument, "exec: no command"},
      {{"skarvel-no-such-tool"},
       platform::ErrorCode::kNotFound,
       "exec: \"skarvel-no-such-tool\": executable file not found in $PATH"},
      {{dir / "missing"},
       platform::ErrorCode::kNotFound,
       "exec: \"" + dir / "missing" + "\": no such file or directory"},
      {{plain},
       platform::ErrorCode::kUnavailable,
       "exec: \"" + plain + "\": permission denied"},
  };
  for (const Case& c : kCases) {
    platform::SpawnOptions options;
    options.argv = c.argv;
    auto spawned = platform::Child::Spawn(options);
    ASSERT_FALSE(spawned.ok()) << c.text;
    EXPECT_EQ(spawned.error().code(), c.code) << c.text;
    EXPECT_EQ(spawned.error().text(), c.text);
  }
}

// Out of descriptors, the pipe of a captured stream cannot be made: kIo, with
// the system's text after "pipe: ". Meant for a child process, whose
// descriptor limit nothing else shares.
bool PipeFailureIsAnIoError() {
  const rlimit limit{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  while (::open("/dev/null", O_RDONLY) >= 0) {
  }
  platform::SpawnOptions options;
  options.argv = {"/bin/true"};
  options.capture_stderr = true;
  auto spawned = platform::Child::Spawn(options);
  return !spawned.ok() && spawned.error().code() == platform::ErrorCode::kIo &&
         spawned.error().text() == "pipe: Too many open files";
}

TEST(PlatformProcessDeathTest, PipeFailureIsAnIoError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(PipeFailureIsAnIoError() ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// The service ignores SIGPIPE; the programs it starts (7-Zip, fuser, the
// snapshot commands) must not inherit that.
TEST(PlatformProcess, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "grep '^SigIgn:' /proc/self/status"};
  options.capture_stdout = true;
  auto run = platform::Run(options);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The mask is hexadecimal with bit (signal - 1) per signal.
  const std::string line = run->out;
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  const unsigned long long ignored =
      std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

}  // namespace
