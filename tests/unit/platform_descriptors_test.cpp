// The service's own opens when the process's descriptor table is full: each
// asks the installed relief (the HTTP server's, which ends idle client
// connections) and tries once more; without relief, or when it frees nothing,
// the failure stands as "too many open files".

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/descriptor_table.h"

namespace {

using testing_support::FullDescriptorTable;

// One of the service's opens; "" on success, else the failure's text.
struct Open {
  const char* name;
  std::function<std::string()> run;
};

// Each run closes what it opened before reporting success, so a passing open leaves the table as
// full as it found it.
const Open kOpens[] = {
    {"file",
     [] {
       int fd = platform::OpenFd("/dev/null", O_RDONLY | O_CLOEXEC);
       if (fd < 0) return platform::ErrnoText(errno);
       ::close(fd);
       return std::string();
     }},
    {"folder",
     [] {
       DIR* dir = platform::OpenDir("/");
       if (dir == nullptr) return platform::ErrnoText(errno);
       ::closedir(dir);
       return std::string();
     }},
    {"whole file",
     [] {
       auto text = platform::ReadFile("/proc/self/stat");
       return text.ok() ? std::string() : text.error().text();
     }},
    {"child with both streams captured",
     [] {
       platform::SpawnOptions options;
       // The shell writes one line to each stream, so success needs both capture pipes to be made
       // and read; a mix-up shows as "output" followed by what did arrive.
       options.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
       options.capture_stdout = true;
       options.capture_stderr = true;
       auto run = platform::Run(options);
       if (!run.ok()) return run.error().text();
       return run->out == "out\n" && run->err == "err\n"
                  ? std::string()
                  : "output " + run->out + run->err;
     }},
};

// How a relief behaves: how many filling descriptors it gives back.
struct Relief {
  const char* name;
  bool installed;
  // Descriptors the relief hands back from the full table; 0 makes it report that it freed
  // nothing.
  std::size_t frees;
  // Whether the retried open is expected to work; only the relief that really frees descriptors
  // gets it.
  bool open_succeeds;
};

TEST(DescriptorReliefTest, AnOwnOpenAsksForReliefOnceAndTriesAgain) {
  const Relief kReliefs[] = {
      {"no relief installed", false, 0, false},
      {"relief that frees nothing", true, 0, false},
      {"relief that frees descriptors", true, 8, true},
  };
  for (const Relief& relief : kReliefs) {
    for (const Open& open : kOpens) {
      SCOPED_TRACE(std::string(relief.name) + ", " + open.name);
      std::string failure;
      int calls = 0;
      bool filled = false;
      {
        // The block scopes both the full table and the relief: the relief is uninstalled before
        // the table it frees from goes away, and both are gone before the checks, so each of the
        // twelve runs starts afresh.
        FullDescriptorTable table;
        filled = table.ok();
        std::optional<platform::ScopedDescriptorRelief> installed;
        if (relief.installed) {
          installed.emplace([&] {
            ++calls;
            // Success is claimed only when at least one descriptor was really given back.
            return table.Free(relief.frees) > 0;
          });
        }
        failure = open.run();
      }
      ASSERT_TRUE(filled);
      // Exactly one call shows the open asks once and does not loop when its retry fails again.
      EXPECT_EQ(calls, relief.installed ? 1 : 0);
      if (relief.open_succeeds) {
        EXPECT_EQ(failure, "");
      } else {
        // Compared after lowering case, so the match holds whatever capitalisation the failure
        // text uses.
        EXPECT_NE(platform::AsciiLower(failure).find("too many open files"),
                  std::string::npos)
            << failure;
      }
    }
  }
}

TEST(DescriptorReliefTest, OtherFailuresAreNotRelieved) {
  int calls = 0;
  platform::ScopedDescriptorRelief relief([&] {
    ++calls;
    return true;
  });
  // ENOENT is no shortage, so the relief must stay uncalled even though it would claim success.
  EXPECT_LT(platform::OpenFd("/no/such/file", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform::OpenDir("/no/such/folder"), nullptr);
  EXPECT_EQ(calls, 0);
}

TEST(DescriptorReliefTest, TheScopeEndPutsThePreviousReliefBack) {
  int outer_calls = 0;
  platform::ScopedDescriptorRelief outer([&] {
    ++outer_calls;
    return false;
  });
  {
    platform::ScopedDescriptorRelief inner([] { return true; });
    // Only the innermost relief is asked, and it answers true.
    EXPECT_TRUE(platform::RelieveDescriptorShortage());
  }
  // With the inner scope ended, the outer relief answers again: false, and its one call is
  // counted.
  EXPECT_FALSE(platform::RelieveDescriptorShortage());
  EXPECT_EQ(outer_calls, 1);
}

}  // namespace
