#pragma once
// The start step that keeps a second service off a control workspace in use:
// an exclusive lock on the workspace's "db" folder itself, held for the life
// of the process. Two services on one workspace would compress the same
// reports into the same staging folders and archives, and the second's
// start-up would release the first's issue claims.
//
// The folder, not a file in it: a file can be removed, renamed or replaced
// while the service runs (a tidy-up of "stale" lock files, db/ restored from
// an archive), and the next start would then lock a new file and run beside
// the first. Nothing inside the folder takes part, so nothing there can open
// a way around the lock.

#include <string>

#include "platform/error.h"

namespace db {

// Takes the lock of the control workspace of the configuration
// ("TulmWsPath"); runs after the configuration step and before the database
// set-up. On success the locked descriptor stays open, close-on-exec, until
// the process ends; the kernel drops the lock when its holder dies, so a
// start after a crash needs no clean-up.
//   - Held by another process: logs at critical level "Another service
//     holds this control workspace (db folder <folder>); exiting" and ends
//     the process at once with exit status 1.
//   - Any other failure, the "db" folder missing among them: logs at error
//     level "lock db folder <folder> err: <error>", writes the database
//     set-up's kConnectFailed to stderr and ends the process at once with
//     exit status 1. A missing folder would otherwise let the start go on
//     unlocked, and a folder made before the database is opened would leave
//     this service running without its lock.
// Nothing is created or written in the control workspace. Main thread,
// before any other thread of the service exists.
void LockControlWorkspace();

namespace detail {

struct WorkspaceLock {
  enum class Outcome {
    kLocked,  // `fd` holds the lock; the caller owns it
    kHeld,    // another open file description holds it
    kFailed,  // `error` says why
  };
  Outcome outcome = Outcome::kFailed;
  std::string folder;     // "<tulm_ws_path>/db", cleaned
  int fd = -1;            // kLocked only: the folder, O_RDONLY | O_CLOEXEC
  platform::Error error;  // kFailed only: "open: <reason>", "flock: <reason>"
};

// The steps of LockControlWorkspace without logging or ending the process:
// opens the "db" folder of `tulm_ws_path` (a link as the folder itself is
// followed, so two paths to one folder meet one lock) and tries the
// exclusive lock without waiting. Creates nothing, and opens nothing inside
// the folder. Every outcome but kLocked leaves no descriptor open. Any
// thread.
WorkspaceLock TryLockWorkspace(const std::string& tulm_ws_path);

}  // namespace detail

}  // namespace db
