#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/workspace_lock.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using db::detail::TryLockWorkspace;
using db::detail::WorkspaceLock;
using Outcome = WorkspaceLock::Outcome;
using testing_support::FolderTree;
using testing_support::ScratchDir;

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// True when `fd` is the folder at `path` itself.
bool IsFolder(int fd, const std::string& path) {
  struct stat held {
  }, folder{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &folder) == 0 &&
         S_ISDIR(held.st_mode) && held.st_dev == folder.st_dev &&
         held.st_ino == folder.st_ino;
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
  const std::string folder = ws.Mkdir("db");
  Holder first{TryLockWorkspace(ws.path())};
  ASSERT_EQ(first.lock.outcome, Outcome::kLocked) << first.lock.error.text();
  EXPECT_EQ(first.lock.folder, folder);
  EXPECT_TRUE(IsFolder(first.lock.fd, folder));
  // A child (7-Zip) that outlives the service must not take the lock along.
  EXPECT_EQ(::fcntl(first.lock.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(FolderTree(ws.path()), std::vector<std::string>{"db"});

  // flock locks belong to an open file description: a second one is another
  // holder, even in this process. It leaves no descriptor behind.
  const int before = OpenDescriptors();
  Holder second{TryLockWorkspace(ws.path())};
  EXPECT_EQ(second.lock.outcome, Outcome::kHeld);
  EXPECT_EQ(second.lock.fd, -1);
  EXPECT_EQ(second.lock.folder, folder);
  EXPECT_EQ(OpenDescriptors(), before);

  // The lock dies with its holder.
  ::close(first.lock.fd);
  first.lock.fd = -1;
  Holder third{TryLockWorkspace(ws.path())};
  EXPECT_EQ(third.lock.outcome, Outcome::kLocked) << third.lock.error.text();
}

// Whatever path a deployment or a second terminal names the workspace by, one
// folder is one lock.
TEST(TryLockWorkspaceTest, TwoPathsToOneFolderMeetOneLock) {
  ScratchDir scratch;
  const std::string ws = scratch.Mkdir("ws");
  scratch.Mkdir("ws/db");
  Holder first{TryLockWorkspace(ws)};
  ASSERT_EQ(first.lock.outcome, Outcome::kLocked) << first.lock.error.text();

  ASSERT_EQ(::symlink("ws", (scratch / "ws_link").c_str()), 0);
  scratch.Mkdir("other");
  ASSERT_EQ(::symlink("../ws/db", (scratch / "other/db").c_str()), 0);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a link to the workspace", scratch / "ws_link"},
      {"a relative path", fs::relative(ws, fs::current_path()).string()},
      {"a path with . and //", scratch / ".//ws/."},
      {"another workspace whose db is a link to the folder", scratch / "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder second{TryLockWorkspace(c.path)};
    EXPECT_EQ(second.lock.outcome, Outcome::kHeld) << c.path;
    EXPECT_EQ(second.lock.fd, -1);
  }
}

// The start stops at every failure, a missing folder among them: a service
// that went on unlocked would let the next start in beside it once the folder
// appears. Nothing is created, whatever stands at "db".
TEST(TryLockWorkspaceTest, FailuresSayWhichCallFailedAndWhyAndCreateNothing) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> make;  // what stands at ws/db
    const char* error;
  };
  const Case cases[] = {
      {"no db folder", [](const ScratchDir&) {},
       "open: No such file or directory"},
      {"db is a file", [](const ScratchDir& ws) { ws.Write("db", ""); },
       "open: Not a directory"},
      // Refused without waiting for a writer.
      {"db is a FIFO",
       [](const ScratchDir& ws) {
         ASSERT_EQ(::mkfifo((ws / "db").c_str(), 0644), 0);
       },
       "open: Not a directory"},
      {"db is a link to nowhere",
       [](const ScratchDir& ws) {
         ASSERT_EQ(::symlink("absent/db", (ws / "db").c_str()), 0);
       },
       "open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir ws;
    c.make(ws);
    const std::vector<std::string> tree = FolderTree(ws.path());
    const int before = OpenDescriptors();
    Holder h{TryLockWorkspace(ws.path())};
    EXPECT_EQ(h.lock.outcome, Outcome::kFailed);
    EXPECT_EQ(h.lock.error.text(), c.error);
    EXPECT_EQ(h.lock.folder, ws / "db");
    EXPECT_EQ(h.lock.fd, -1);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(FolderTree(ws.path()), tree);
  }
  {
    SCOPED_TRACE("no workspace");
    ScratchDir parent;
    Holder h{TryLockWorkspace(parent / "absent")};
    EXPECT_EQ(h.lock.outcome, Outcome::kFailed);
    EXPECT_EQ(h.lock.error.text(), "open: No such file or directory");
    EXPECT_EQ(FolderTree(parent.path()), std::vector<std::string>{});
  }
}

// Reads the open and create events queued on an inotify descriptor, as
// "<watched folder>/<name>" ("<watched folder>/" for the folder itself). The
// kernel queues them during the call that opens or creates, so they are all
// there when it returns.
std::vector<std::string> TakeEvents(
    int inotify, const std::vector<std::pair<int, std::string>>& watches) {
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(inotify, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      std::string folder = "?";
      for (const auto& [wd, name] : watches) {
        if (wd == e->wd) folder = name;
      }
      events.push_back(folder + "/" + (e->len ? e->name : ""));
      p += sizeof(inotify_event) + e->len;
    }
  }
  return events;
}

// Whatever stands inside the folder (a lock file of an earlier version, a
// link an untidy disk or an attacker left, a FIFO) takes no part: it is
// neither created nor opened, and the lock is the folder's own.
TEST(TryLockWorkspaceTest, NothingInsideTheFolderIsCreatedOrOpened) {
  struct Case {
    const char* name;
    const char* target;  // of a link db/skarvel.lock; nullptr: see `make`
    std::function<void(const ScratchDir&)> make;  // in the scratch's ws/db
  };
  const Case cases[] = {
      {"a FIFO", nullptr,
       [](const ScratchDir& ws) {
         ASSERT_EQ(::mkfifo((ws / "ws/db/skarvel.lock").c_str(), 0644), 0);
       }},
      {"a link to nowhere", "../../outside/made", nullptr},
      {"a link to a file", "../../outside/file", nullptr},
      {"a link into a missing folder", "../../outside/absent/made", nullptr},
      {"a folder", nullptr,
       [](const ScratchDir& ws) { ws.Mkdir("ws/db/skarvel.lock"); }},
      {"the database and its journal", nullptr,
       [](const ScratchDir& ws) {
         ws.Write("ws/db/storage.db", "x");
         ws.Write("ws/db/storage.db-journal", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string folder = scratch.Mkdir("ws/db");
    const std::string outside = scratch.Mkdir("outside");
    scratch.Write("outside/file", "");
    if (c.target != nullptr) {
      ASSERT_EQ(::symlink(c.target, (folder + "/skarvel.lock").c_str()), 0);
    } else {
      c.make(scratch);
    }
    const std::vector<std::string> tree = FolderTree(scratch.path());
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    const std::vector<std::pair<int, std::string>> watches = {
        {::inotify_add_watch(inotify, folder.c_str(), IN_OPEN | IN_CREATE),
         "db"},
        {::inotify_add_watch(inotify, outside.c_str(), IN_OPEN | IN_CREATE),
         "outside"},
    };

    Holder h{TryLockWorkspace(scratch / "ws")};
    EXPECT_EQ(h.lock.outcome, Outcome::kLocked) << h.lock.error.text();
    EXPECT_TRUE(IsFolder(h.lock.fd, folder));
    EXPECT_EQ(TakeEvents(inotify, watches), std::vector<std::string>{"db/"});
    EXPECT_EQ(FolderTree(scratch.path()), tree);
    ::close(inotify);
  }
}

// What a tidy-up or a restore does inside the folder while a service runs:
// the next start still meets the lock.
TEST(TryLockWorkspaceTest, TheFoldersContentChangingDoesNotLetASecondIn) {
  ScratchDir ws;
  ws.Write("db/storage.db", "x");
  ws.Write("db/skarvel.lock", "");
  ws.Write("db/notes.txt", "x");
  Holder first{TryLockWorkspace(ws.path())};
  ASSERT_EQ(first.lock.outcome, Outcome::kLocked) << first.lock.error.text();

  for (const auto& entry : fs::directory_iterator(ws / "db"))
    fs::remove_all(entry.path());
  Holder emptied{TryLockWorkspace(ws.path())};
  EXPECT_EQ(emptied.lock.outcome, Outcome::kHeld);

  // db/ restored from an archive (an earlier version's lock file with it).
  ws.Write("db/skarvel.lock", "");
  ws.Write("db/storage.db", "x");
  fs::rename(ws / "db/storage.db", ws / "db/renamed.db");
  Holder restored{TryLockWorkspace(ws.path())};
  EXPECT_EQ(restored.lock.outcome, Outcome::kHeld);
  EXPECT_EQ(restored.lock.fd, -1);
}

}  // namespace
