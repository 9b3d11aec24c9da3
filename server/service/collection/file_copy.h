#pragma once
// The file operations of the attachment copies, the system snapshot and the
// archive staging. Copies stream through a bounded buffer, so a large file
// never sits whole in memory, and never block: a source is opened without
// waiting and checked on its descriptor, and only the content of regular files
// is copied, up to the size it had when it was opened. A FIFO, socket or
// device (also behind a link) is never opened and leaves no copy: it is
// reported to the caller instead. No lock is taken; any thread. Reading from
// the page cache holds the process-wide gate (platform/gate.h), which is given
// up while the disk is waited for; a folder walk lets waiting threads run
// between its entries.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace service {

// At most this many attachment copies of one report's creation run at once.
// Each holds two descriptors (its source and its copy) and a copy buffer; the
// service's descriptor reserve counts on this bound.
inline constexpr int kMaxParallelAttachmentCopies = 4;

// Told of every FIFO, socket or device that a copy leaves out: `path` as the
// copy met it (the source itself, or the entry's path below the source
// folder), `why` the error "stat <path>: not a regular file or folder
// (<kind>)". Called on the copying thread.
using SkippedSpecialFn =
    std::function<void(const std::string& path, const platform::Error& why)>;

// The error naming `shown` as a FIFO, socket or device of `kind`
// (platform::SpecialFileKind): "stat <shown>: not a regular file or folder
// (<kind>)", kind kInvalidArgument.
platform::Error NotRegularError(std::string_view shown, const char* kind);

// True when `path` exists (links followed) and is not a folder. A path that
// does not exist gives false without a log line; any other lookup failure logs
// the warning "Check file %s failed: %v" and gives false.
bool fileExists(const std::string& path);

// Copies the content of `src` into `dst` (created with mode 0666 less the umask
// when missing, emptied when present, an existing file keeping its mode) and
// flushes `dst` to the device. Returns the first failure: opening `src` (then
// nothing was created), creating `dst`, copying (what was written stays),
// flushing or closing `dst`. A FIFO, socket or device (links followed) is not
// opened and nothing is created: `skipped` (when set) is told and the error is
// returned. Logs nothing.
platform::Error copyFile(const std::string& src, const std::string& dst,
                         const SkippedSpecialFn& skipped = nullptr);

// Copies the tree `src` into the folder `dst`, which is created first (one
// level). The walk is depth first, the entries of each folder in ascending byte
// order of their names, links not followed. A folder becomes a folder; a FIFO,
// socket or device (also behind a link) is left out and `skipped` (when set)
// is told; anything else becomes a file holding the content of what the entry
// (or the link) points to, created or emptied in any case, with the entry's own
// permission bits when new; a file that cannot be read becomes empty (or holds
// what was read before the failure). An entry that cannot be looked up, a
// folder that cannot be listed or created stops the whole walk there; what was
// copied stays. The destination itself, when it lies inside `src`, is not
// walked into. Reports nothing else, logs nothing.
void copyDir(const std::string& src, const std::string& dst,
             const SkippedSpecialFn& skipped = nullptr);

// Copies the regular file `src` (links followed) into `dst`, which must not
// exist, with the source's permission bits and times, so the copy stands for
// the file as a hard link would. For staging where a hard link cannot be made.
// Errors: the lookup or open of `src` ("open <src>: ..."), a FIFO, socket or
// device (NotRegularError, nothing opened or created), a folder, creating
// `dst`, or a failed copy (then `dst` is removed again). Logs nothing.
platform::Error CopyIntoNewFile(const std::string& src, const std::string& dst);

}  // namespace service
