#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/process.h"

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

}  // namespace
