#pragma once
// The pieces of the archive builder (service/archives/archive.h), exposed for
// its tests. Not for other callers.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/collection/compress_source.h"

namespace service::detail {

// The folders of one build, read from the configuration at every call.
struct ArchiveFolders {
  std::string W;        // control workspace (TulmWsPath)
  std::string V;        // operations workspace (VandryWsPath)
  std::string working;  // W + "../" + "/cacheDownload", cleaned
};

// Reads TulmWsPath and VandryWsPath now.
ArchiveFolders ReadArchiveFolders();

// The staging folder "tmp_" + eventId in the working folder.
std::string StagingFolder(const std::string& working,
                          const std::string& eventId);

// "." + file name + ".tmp" + extension, beside the target.
std::string TempArchivePath(const std::string& target);

// The name of a source inside the archive, below eventId
// ("report_.../log/x.log"). The first rule whose substring test holds decides
// (control workspace, snapshot folder, working folder, operations workspace
// log, record-system folder, else the last element). A name that would leave
// the top folder eventId falls back to eventId + "/" + the last element; ""
// when even that leaves it (the source cannot be staged).
std::string NameInArchive(const std::string& path,
                          const ArchiveFolders& folders,
                          const std::string& eventId);

// Lexical relative path from base to target (both cleaned first), "." when
// equal. An absolute path against a relative one gives "".
std::string RelPath(const std::string& base, const std::string& target);

// 1 to 9 unchanged, anything else 3.
std::int64_t EffectiveLevel(std::int64_t level);

// The archiver's command line for creating `temp_archive` of `format` from
// `staging_root`; with "-spd" before the two paths when either holds "*" or
// "?", so 7-Zip takes them literally.
std::string ArchiverCommand(const std::string& archiver,
                            const std::string& format, std::int64_t level,
                            const std::string& temp_archive,
                            const std::string& staging_root);

// Result of staging the sources. `error` set means the build stops (parent
// folder failure).
struct StageResult {
  platform::Error error;
  int skipped = 0;
};

// Lays out every source below the staging folder under its name inside the
// archive, so that the archiver reads exactly what staging checked: a name
// renamed to a FIFO or a link to a device later changes nothing. A regular file
// becomes a hard link, or a copy where it cannot be hard-linked because it lies
// on another file system than the staging folder (or on one without hard
// links); the copy is made without waiting on the open and checked on the
// descriptor. That holds alike for file sources, the targets of links and the
// files inside folder sources. Any other failed hard link of a file source (a
// missing file, a folder passed as a file, a name already taken) leaves it out
// with the warning "Failed to create file hard link. src: %s, dst: %s, err:
// %v". A file source that is a symbolic link gives what it points to under the
// link's own name (a file, or the tree of a linked folder); a dangling one is a
// failed hard link. A folder becomes a tree of real folders holding its regular
// files as above; links to files inside it give what they point to, and links
// to folders are walked like folders, except one that leads back to a folder
// holding it or one the walk came through, which is left out with the warning
// "Skip directory link that leads back into its own path. link: %s, target:
// %s" (the link as reached from the source, the resolved target). A dangling
// link inside a folder becomes a link to a name that never exists, which the
// archiver reports. A folder that cannot be listed is staged as a symbolic link
// to it: the only links the archiver follows are these. Only regular files,
// folders and links to them are staged: a FIFO, socket or device, as a source,
// inside a folder or behind a link, also one that took a name's place while it
// was staged, is left out with the warning "Failed to create file hard link.
// src: %s, dst: %s, err: stat <path>: not a regular file or folder (<kind>)".
// Logs a warning per skipped source (unavailable folder, link failure) and per
// entry that could not be staged, counting both as skipped. Creates parent
// folders through existing links.
StageResult StageSources(const std::vector<compressSource>& sources,
                         const ArchiveFolders& folders,
                         const std::string& staging_folder,
                         const std::string& eventId);

// What the error-stream reader leaves for the calling thread once it has
// signalled its end.
struct StreamState {
  // At most 100 lines, plus one read-failure line.
  std::deque<std::string> tail;
  // Number of files to add (from the "Add" summary line).
  std::int64_t total = 0;
  std::int64_t count = 0;  // lines that held "+"
};

// Longest line content (before its line feed) the reader accepts.
inline constexpr std::size_t kMaxStreamLine = 65535;

// Reads `fd` to its end: keeps the tail, takes the total from a line beginning
// with "Add", counts lines holding "+", and calls progress(count, total) while
// count < total. A line over kMaxStreamLine bytes or a read error adds "read 7z
// stderr failed: <cause>" to the tail and stops interpretation; after an
// overlong line the stream is still drained to its end, after a read error the
// reader returns (the caller closes `fd`). Does not close `fd`.
void ReadArchiverStream(
    int fd, StreamState& state,
    const std::function<void(std::int64_t count, std::int64_t total)>&
        progress);

}  // namespace service::detail
