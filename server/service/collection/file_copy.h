#pragma once
// The file operations of the attachment copies, the system snapshot and the
// archive staging. Copies stream through a bounded buffer, so a large file
// never sits whole in memory, and never block: only the content of regular
// files is copied; a pipe, socket or device (also behind a link) gives an empty
// copy. No lock is taken; any thread. The data is moved with the process-wide
// gate given up (platform/gate.h), and a folder walk lets waiting threads run
// between its entries.

#include <string>

#include "platform/error.h"

namespace service {

// True when `path` exists (links followed) and is not a folder. A path that
// does not exist gives false without a log line; any other lookup failure logs
// the warning "Check file %s failed: %v" and gives false.
bool fileExists(const std::string& path);

// Copies the content of `src` into `dst` (created with mode 0666 less the umask
// when missing, emptied when present, an existing file keeping its mode) and
// flushes `dst` to the device. Returns the first failure: opening `src` (then
// nothing was created), creating `dst`, copying (what was written stays),
// flushing or closing `dst`. Logs nothing.
platform::Error copyFile(const std::string& src, const std::string& dst);

// Copies the tree `src` into the folder `dst`, which is created first (one
// level). The walk is depth first, the entries of each folder in ascending byte
// order of their names, links not followed. A folder becomes a folder; anything
// else becomes a file holding the content of what the entry (or the link)
// points to, created or emptied in any case, with the entry's own permission
// bits when new; a file that cannot be read becomes empty (or holds what was
// read before the failure). An entry that cannot be looked up, a folder that
// cannot be listed or created stops the whole walk there; what was copied
// stays. The destination itself, when it lies inside `src`, is not walked into.
// Reports nothing, logs nothing.
void copyDir(const std::string& src, const std::string& dst);

}  // namespace service
