#pragma once
// The start step that keeps a second service off a control workspace in use:
// an exclusive lock on "skarvel.lock" in the workspace's "db" folder, held for
// the life of the process. Two services on one workspace would compress the
// same reports into the same staging folders and archives, and the second's
// start-up would release the first's issue claims.

#include <string>

#include "platform/error.h"

namespace db {

// The lock file's name in the "db" folder: a plain name, so that it never
// meets SQLite's journal and lock files ("storage.db" with a suffix). The file
// is left in place, empty, and archived with the folder like its other files.
inline constexpr char kWorkspaceLockFile[] = "skarvel.lock";

// Takes the lock of the control workspace of the configuration
// ("TulmWsPath"); runs after the configuration step and before the database
// set-up. On success the locked descriptor stays open, close-on-exec, until
// the process ends; the kernel drops the lock when its holder dies, so a start
// after a crash needs no clean-up.
//   - Held by another process: logs at critical level "Another service holds
//     this control workspace (lock file <path>); exiting" and ends the process
//     at once with exit status 1.
//   - No "db" folder: returns, and the database set-up stops with its own
//     texts. (A link in the lock file's place that points into a missing
//     folder is a failure below, not a missing folder.)
//   - Any other failure: logs at error level "lock file <path> err: <error>",
//     writes the database set-up's kConnectFailed to stderr and ends the
//     process at once with exit status 1.
// Nothing of the database is touched. Main thread, before any other thread
// of the service exists.
void LockControlWorkspace();

namespace detail {

struct WorkspaceLock {
  enum class Outcome {
    kLocked,    // `fd` holds the lock; the caller owns it
    kHeld,      // another open file description holds it
    kNoFolder,  // the "db" folder (or the workspace) is missing
    kFailed,    // `error` says why
  };
  Outcome outcome = Outcome::kFailed;
  std::string path;       // the lock file, "<tulm_ws_path>/db/skarvel.lock"
  int fd = -1;            // kLocked only: opened O_RDWR | O_CLOEXEC
  platform::Error error;  // kFailed only: "open: <reason>" or "flock: <reason>"
};

// The steps of LockControlWorkspace without logging or ending the process:
// opens (creating, mode 0644; never waiting, whatever file stands there) the
// lock file of `tulm_ws_path` and tries the exclusive lock without waiting. Every outcome but kLocked leaves no
// descriptor open. The "db" folder is never created. Any thread.
WorkspaceLock TryLockWorkspace(const std::string& tulm_ws_path);

}  // namespace detail

}  // namespace db
