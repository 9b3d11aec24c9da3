#include "db/workspace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
  // Non-blocking: a FIFO or device put in the lock file's place must not
  // hold the start up (an open of a regular file never waits, so there is no
  // EINTR to retry).
  const int fd = ::open(lock.path.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    // ENOENT comes from a missing folder on the way, which the database
    // set-up reports, but also from a link in the lock file's place that
    // points into a missing folder: then the folder is there, and going on
    // would run the service without its lock.
    struct stat folder {};
    if (err == ENOENT &&
        ::stat(platform::DirName(lock.path).c_str(), &folder) != 0) {
      lock.outcome = Outcome::kNoFolder;
    } else {
      lock.outcome = Outcome::kFailed;
      lock.error = platform::Error::FromErrno("open", err);
    }
    return lock;
  }
  // LOCK_NB never waits, so there is nothing to interrupt either.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
