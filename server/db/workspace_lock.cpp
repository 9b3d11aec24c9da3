#include "db/workspace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "conf/config.h"
#include "conf/log.h"
#include "db/db_init.h"
#include "platform/exit.h"
#include "platform/path.h"
#include "platform/text.h"

namespace db {

namespace detail {

WorkspaceLock TryLockWorkspace(const std::string& tulm_ws_path) {
  using Outcome = WorkspaceLock::Outcome;
  WorkspaceLock lock;
  lock.folder = platform::JoinPath({tulm_ws_path, "/db"});
  // O_DIRECTORY: whatever else stands at "db" (a FIFO, a device) is refused
  // by the path lookup, before it is opened, so the open never waits.
  const int fd =
      ::open(lock.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    lock.outcome = Outcome::kFailed;
    lock.error = platform::Error::FromErrno("open", err);
    return lock;
  }
  // LOCK_NB never waits, so there is nothing to interrupt.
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
    case Outcome::kHeld:
      conf::LogCritical(
          "Another service holds this control workspace (db folder %s); "
          "exiting",
          platform::EscapeControlChars(lock.folder));
      platform::ExitNow(1);
    case Outcome::kFailed:
      conf::LogError("lock db folder %s err: %v",
                     platform::EscapeControlChars(lock.folder), lock.error);
      std::cerr << kConnectFailed << std::endl;
      platform::ExitNow(1);
  }
}

}  // namespace db
