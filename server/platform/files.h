#pragma once
// Small file system helpers shared by the modules: an owned descriptor, whole
// writes and reads, and folder creation with the missing parents. None of them
// logs; all may be used from any thread. WriteAll, ReadFile, MakeDirLevels and
// MakeDirAll give the process-wide gate up while they touch the disk
// (platform/gate.h), so a caller holds no other lock around them unless it gave
// the gate up first.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Owns one file descriptor and closes it when destroyed or reset; -1 owns
// nothing. Movable, not copyable. Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor held (a close failure is ignored) and takes `fd`.
  void Reset(int fd = -1);
  // Gives up ownership: returns the descriptor, which the caller must close,
  // and leaves -1.
  int Release();
  // Closes the descriptor held and leaves -1. A failed close (a write-back
  // error shows up there) gives "close <path>: <strerror>"; holding nothing is
  // success. The descriptor is gone either way.
  Error Close(const std::string& path);

 private:
  int fd_ = -1;
};

// The process's working folder as an absolute path, or "." when it cannot be
// told (removed, or too long). Read at each call. Any thread.
std::string CurrentFolder();

// `path` unchanged when it is absolute; otherwise CurrentFolder() joined with
// it and cleaned lexically (platform/path.h), so "ws/../other" gives
// "<working folder>/other" whatever "ws" is on the disk. Any thread.
std::string AbsolutePath(std::string_view path);

// Reads up to `n` bytes of `fd` into `buf` as pread does at `offset`, or as
// read does at the file position when `offset` is negative; EINTR is retried.
// Returns what pread or read returns (errno set on -1). What the page cache
// holds is read holding the process-wide gate, for copying it is the
// service's own work; the gate is given up only when the read must wait (the
// disk, a pipe). A read may so end short of `n` before the end of the file.
ssize_t ReadBlock(int fd, char* buf, std::size_t n, std::int64_t offset);

// The kind of a FIFO, socket or device ("FIFO", "socket", "character device",
// "block device"), or nullptr for anything else. Such a file is never read as
// a file's content: a FIFO without a writer holds its reader for good, and a
// device such as /dev/zero never ends.
const char* SpecialFileKind(mode_t mode);

// Writes all of `text` to `fd`, calling write again after a partial write or
// EINTR. On failure the Error text is strerror(errno) alone (a write that
// takes nothing gives EIO's text), so callers add their own context; what was
// written before the failure stays.
Error WriteAll(int fd, std::string_view text);

// How ReadFile words a failure.
enum class FileErrorText {
  kOpAndPath,  // "open <path>: <strerror>" or "read <path>: <strerror>"
  kPath,       // "<path>: <strerror>"
  kReason,     // "<strerror>" alone, for a caller that names the path itself
};

// The whole content of the file `path`, read to its end (EINTR retried; an
// open that fails for want of descriptors asks for relief first,
// platform/descriptors.h). The first failure to open or read gives an Error
// worded as `text` says. A FIFO, socket or device is never read and never
// waited for: it fails with "<path>: not a regular file" (kInvalidArgument),
// with "read " before the path when `text` is kOpAndPath and without the path
// and the colon when it is kReason.
Result<std::string> ReadFile(const std::string& path,
                             FileErrorText text = FileErrorText::kOpAndPath);

// What mode the folders MakeDirAll creates get.
enum class DirMode {
  kLessUmask,  // mkdir's `mode` less the process umask
  kExact,      // `mode` exactly: each new level is chmod-ed after its mkdir
};

// The level MakeDirLevels could not make and the errno of that; ENOTDIR when
// something other than a folder is in the way.
struct DirFailure {
  std::string level;
  int errnum = 0;
};

// mkdir -p: creates `path` and every missing parent, outermost first, each
// with mkdir(level, mode). Success (nullopt) when `path` already is a folder
// (links followed), also when another thread or process creates a level at
// the same time. Otherwise the first level that could not be made; the levels
// made before it stay. A chmod failure under DirMode::kExact is ignored.
std::optional<DirFailure> MakeDirLevels(const std::string& path, mode_t mode,
                                        DirMode how = DirMode::kLessUmask);

// MakeDirLevels with its failure as the Error "mkdir <level>: <strerror>".
Error MakeDirAll(const std::string& path, mode_t mode,
                 DirMode how = DirMode::kLessUmask);

// Removes `path` and everything below it without following symbolic links, so
// linked folders and the other names of hard-linked files stay untouched (a
// `path` that is a link loses only the link). A path that does not exist is
// no error; another failure is the Error "unlinkat <path>: <strerror>". Gives
// the gate up while it removes. Any thread.
Error RemoveAll(const std::string& path);

}  // namespace platform
