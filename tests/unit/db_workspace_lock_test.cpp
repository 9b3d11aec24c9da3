#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/workspace_lock.h"
#include "support/scratch.h"

namespace {

using db::detail::TryLockWorkspace;
using db::detail::WorkspaceLock;
using Outcome = WorkspaceLock::Outcome;
using testing_support::ScratchDir;

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Closes a lock's descriptor at the end of the scope.
struct Holder {
  WorkspaceLock lock;
  ~Holder() {
    if (lock.fd >= 0) ::close(lock.fd);
  }
};

TEST(TryLockWorkspaceTest, OneHolderAtATimeAndNoneAfterItsDescriptorCloses) {
  ScratchDir ws;
  ws.Mkdir("db");
  const std::string path = ws / "db/skarvel.lock";
  Holder first{TryLockWorkspace(ws.path())};
  ASSERT_EQ(first.lock.outcome, Outcome::kLocked) << first.lock.error.text();
  EXPECT_EQ(first.lock.path, path);
  ASSERT_GE(first.lock.fd, 0);
  // A child (7-Zip) that outlives the service must not take the lock along.
  EXPECT_EQ(::fcntl(first.lock.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);

  // flock locks belong to an open file description: a second one is another
  // holder, even in this process. It leaves no descriptor behind.
  const int before = OpenDescriptors();
  Holder second{TryLockWorkspace(ws.path())};
  EXPECT_EQ(second.lock.outcome, Outcome::kHeld);
  EXPECT_EQ(second.lock.fd, -1);
  EXPECT_EQ(second.lock.path, path);
  EXPECT_EQ(OpenDescriptors(), before);

  // The lock dies with its holder; the file stays and is taken again.
  ::close(first.lock.fd);
  first.lock.fd = -1;
  Holder third{TryLockWorkspace(ws.path())};
  EXPECT_EQ(third.lock.outcome, Outcome::kLocked) << third.lock.error.text();
}

TEST(TryLockWorkspaceTest, MissingFolderIsLeftToTheDatabaseSetUp) {
  ScratchDir parent;
  for (const std::string& ws : {parent.path(), parent / "absent"}) {
    SCOPED_TRACE(ws);
    Holder h{TryLockWorkspace(ws)};
    EXPECT_EQ(h.lock.outcome, Outcome::kNoFolder);
    EXPECT_EQ(h.lock.fd, -1);
    EXPECT_TRUE(h.lock.error.ok());
    EXPECT_FALSE(std::filesystem::exists(ws + "/db"));
  }
}

TEST(TryLockWorkspaceTest, OtherFailuresSayWhichCallFailedAndWhy) {
  struct Case {
    const char* name;
    const char* entry;  // made in the workspace as a folder or a file
    bool folder;
    const char* error;
  };
  for (const Case& c : {
           Case{"db is a file", "db", false, "open: Not a directory"},
           Case{"lock file is a folder", "db/skarvel.lock", true,
                "open: Is a directory"},
       }) {
    SCOPED_TRACE(c.name);
    ScratchDir ws;
    if (c.folder) {
      ws.Mkdir(c.entry);
    } else {
      ws.Write(c.entry, "");
    }
    Holder h{TryLockWorkspace(ws.path())};
    EXPECT_EQ(h.lock.outcome, Outcome::kFailed);
    EXPECT_EQ(h.lock.fd, -1);
    EXPECT_EQ(h.lock.error.text(), c.error);
  }
}

// What may stand in the lock file's place on an untidy disk. A link into a
// missing folder must not pass for a missing "db" folder (the service would
// run without its lock), and a FIFO must not hold the start up.
TEST(TryLockWorkspaceTest, WhatStandsInTheLockFilesPlace) {
  {
    SCOPED_TRACE("a link into a missing folder");
    ScratchDir ws;
    ws.Mkdir("db");
    ASSERT_EQ(
        ::symlink("../absent/skarvel.lock", (ws / "db/skarvel.lock").c_str()),
        0);
    Holder h{TryLockWorkspace(ws.path())};
    EXPECT_EQ(h.lock.outcome, Outcome::kFailed);
    EXPECT_EQ(h.lock.error.text(), "open: No such file or directory");
    EXPECT_EQ(h.lock.fd, -1);
  }
  {
    SCOPED_TRACE("a FIFO");
    ScratchDir ws;
    ws.Mkdir("db");
    ASSERT_EQ(::mkfifo((ws / "db/skarvel.lock").c_str(), 0644), 0);
    Holder first{TryLockWorkspace(ws.path())};
    EXPECT_EQ(first.lock.outcome, Outcome::kLocked) << first.lock.error.text();
    Holder second{TryLockWorkspace(ws.path())};
    EXPECT_EQ(second.lock.outcome, Outcome::kHeld);
  }
}

}  // namespace
