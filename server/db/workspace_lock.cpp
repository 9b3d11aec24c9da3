#include "db/workspace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "conf/config.h"
#include "conf/log.h"
#include "db/db_init.h"
#include "platform/path.h"
#include "platform/text.h"

namespace db {

namespace detail {

WorkspaceLock TryLockWorkspace(const std::string& tulm_ws_path) {
  using Outcome = WorkspaceLock::Outcome;
  WorkspaceLock lock;
  lock.path = platform::JoinPath({tulm_ws_path, "/db", kWorkspaceLockFile});
  int fd = -1;
  do {
    fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // With O_CREAT, ENOENT means a missing folder on the way, not the file.
    if (err == ENOENT) {
      lock.outcome = Outcome::kNoFolder;
    } else {
      lock.outcome = Outcome::kFailed;
      lock.error = platform::Error::FromErrno("open", err);
    }
    return lock;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      lock.outcome = Outcome::kHeld;
    } else {
      lock.outcome = Outcome::kFailed;
      lock.error = platform::Error::FromErrno("flock", err);
    }
    return lock;
  }
  lock.outcome = Outcome::kLocked;
  lock.fd = fd;
  return lock;
}

}  // namespace detail

namespace {

// Ends the process at once: lines already written must not be lost in a
// buffer, and no exit handler runs.
[[noreturn]] void ExitNow() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void LockControlWorkspace() {
  using Outcome = detail::WorkspaceLock::Outcome;
  detail::WorkspaceLock lock = detail::TryLockWorkspace(conf::TulmWsPath());
  switch (lock.outcome) {
    case Outcome::kLocked:
      // Never closed: the lock lasts as long as this open file description,
      // and the process must hold it until it ends. Close-on-exec keeps it
      // out of the children (7-Zip and the snapshot's commands), so one that
      // outlives a killed service does not keep the next one out.
      return;
    case Outcome::kNoFolder:
      return;
    case Outcome::kHeld:
      conf::LogCritical(
          "Another service holds this control workspace (lock file %s); "
          "exiting",
          platform::EscapeControlChars(lock.path));
      ExitNow();
    case Outcome::kFailed:
      conf::LogError("lock file %s err: %v",
                     platform::EscapeControlChars(lock.path), lock.error);
      std::cerr << kConnectFailed << std::endl;
      ExitNow();
  }
}

}  // namespace db
