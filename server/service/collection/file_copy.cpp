#include "service/collection/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "conf/log.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "service/collection/work_dirs.h"

namespace service {
namespace {

using platform::Error;
using platform::UniqueFd;

// Large enough to keep system calls few on big files, small enough that many
// copies running side by side stay cheap.
constexpr std::size_t kCopyBufferSize = 1 << 20;

class CopyBuffer {
 public:
  CopyBuffer() : data_(new char[kCopyBufferSize]) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return kCopyBufferSize; }

 private:
  std::unique_ptr<char[]> data_;
};

// What a copy reads from: a regular file, opened, with its status read on the
// descriptor. Nothing is opened for anything else.
struct Source {
  UniqueFd fd;
  struct stat st {};
};

// Looks `path` up (links followed) and opens it when it is a regular file.
// `special` is set to the kind of a FIFO, socket or device, which is never
// opened: opening a pipe could wait for a writer, and reading a device may
// never end. An error only when the lookup or the open fails.
Error OpenSource(const std::string& path, Source& source,
                 const char*& special) {
  special = nullptr;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Error::FromErrno("open " + path, errno);
  special = platform::SpecialFileKind(st.st_mode);
  if (!S_ISREG(st.st_mode)) return {};
  // O_NONBLOCK: should the entry be swapped for a pipe after the lookup, the
  // open still returns at once; the kind is checked again on what was opened.
  int fd;
  {
    platform::GateRelease idle;
    fd = platform::OpenFd(path.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  }
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  UniqueFd opened(fd);
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path, errno);
  special = platform::SpecialFileKind(st.st_mode);
  if (!S_ISREG(st.st_mode)) return {};
  source.fd = std::move(opened);
  source.st = st;
  return {};
}

// Copies what the regular file `source` held when it was opened to `out`
// through `buffer`: a file that grows meanwhile adds nothing, one that shrinks
// ends the copy early. A size of 0 tells nothing (files under /proc read so),
// so such a file is read to its end; a read that would wait for anything but
// the disk fails at once on the non-blocking descriptor. The first read or
// write failure is returned; what was written before it stays.
Error Stream(const Source& source, int out, CopyBuffer& buffer,
             const std::string& src, const std::string& dst) {
  const bool bounded = source.st.st_size > 0;
  auto left = static_cast<std::uint64_t>(source.st.st_size);
  for (;;) {
    std::size_t want = buffer.size();
    if (bounded) {
      if (left == 0) return {};
      if (left < want) want = static_cast<std::size_t>(left);
    }
    ssize_t got = platform::ReadBlock(source.fd.get(), buffer.data(), want, -1);
    if (got < 0) return Error::FromErrno("read " + src, errno);
    if (got == 0) return {};
    if (Error err = platform::WriteAll(
            out,
            std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !err.ok())
      return Error::Msg("write " + dst + ": " + err.text());
    left -= static_cast<std::uint64_t>(got);
  }
}

// Opens `path` as a copy's destination (GateRelease: a create may wait on the
// disk); -1 with errno on failure.
int OpenDestination(const std::string& path, int flags, mode_t mode) {
  platform::GateRelease idle;
  return platform::OpenFd(path.c_str(), flags | O_CLOEXEC, mode);
}

// Lists the names in folder `path` (without "." and ".."), sorted by bytes.
Error ReadNames(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = platform::OpenDir(path.c_str());
  if (dir == nullptr) return Error::FromErrno("open " + path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Error::FromErrno("readdirent " + path, errno);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return {};
}

class TreeCopy {
 public:
  TreeCopy(std::string dst_root, const SkippedSpecialFn& skipped)
      : dst_root_(std::move(dst_root)), skipped_(skipped) {
    struct stat st;
    if (::stat(dst_root_.c_str(), &st) == 0) {
      dst_known_ = true;
      dst_dev_ = st.st_dev;
      dst_ino_ = st.st_ino;
    }
  }

  // Visits `path` (looked up as `st`), whose destination is `dst`. False stops
  // the walk.
  bool Visit(const std::string& path, const struct stat& st,
             const std::string& dst) {
    if (!S_ISDIR(st.st_mode)) {
      CopyEntry(path, st, dst);
      return true;
    }
    // A destination inside the source tree would otherwise be copied into
    // itself again and again until the paths grow too long.
    if (dst_known_ && st.st_dev == dst_dev_ && st.st_ino == dst_ino_)
      return true;
    std::vector<std::string> names;
    if (!ReadNames(path, names).ok()) return false;
    if (!MakeDirAll(dst).ok()) return false;
    for (const std::string& name : names) {
      platform::GateYield();
      // A path named with a final "/" keeps one separator in what is shown.
      std::string child = (path.ends_with('/') ? path : path + "/") + name;
      struct stat child_st;
      if (::lstat(child.c_str(), &child_st) != 0) return false;
      if (!Visit(child, child_st, dst + "/" + name)) return false;
    }
    return true;
  }

 private:
  // Failures are ignored on purpose: the copy keeps whatever it got.
  void CopyEntry(const std::string& path, const struct stat& st,
                 const std::string& dst) {
    Source source;
    const char* special = nullptr;
    const bool opened = OpenSource(path, source, special).ok();
    if (special != nullptr) {
      if (skipped_) skipped_(path, NotRegularError(path, special));
      return;
    }
    int fd =
        OpenDestination(dst, O_RDWR | O_CREAT | O_TRUNC, st.st_mode & 0777);
    if (fd < 0) return;
    UniqueFd out(fd);
    // An entry that cannot be read stays as far as it was copied; a link to
    // a folder or one that leads nowhere stays empty.
    if (opened && source.fd.valid())
      (void)Stream(source, out.get(), buffer_, path, dst);
  }

  std::string dst_root_;
  bool dst_known_ = false;
  dev_t dst_dev_ = 0;
  ino_t dst_ino_ = 0;
  const SkippedSpecialFn& skipped_;
  CopyBuffer buffer_;
};

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      conf::LogWarn("Check file %s failed: %v", path,
                    Error::FromErrno("stat " + path, e));
    }
    return false;
  }
  return !S_ISDIR(st.st_mode);
}

Error NotRegularError(std::string_view shown, const char* kind) {
  return Error::InvalidArgument("stat " + std::string(shown) +
                                ": not a regular file or folder (" + kind +
                                ")");
}

Error copyFile(const std::string& src, const std::string& dst,
               const SkippedSpecialFn& skipped) {
  Source source;
  const char* special = nullptr;
  if (Error err = OpenSource(src, source, special); !err.ok()) return err;
  if (special != nullptr) {
    Error err = NotRegularError(src, special);
    if (skipped) skipped(src, err);
    return err;
  }
  int fd = OpenDestination(dst, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return Error::FromErrno("open " + dst, errno);
  UniqueFd out(fd);
  if (!source.fd.valid()) return Error::FromErrno("read " + src, EISDIR);
  CopyBuffer buffer;
  if (Error err = Stream(source, out.get(), buffer, src, dst); !err.ok())
    return err;
  Error result;
  int synced;
  {
    platform::GateRelease idle;
    synced = ::fsync(out.get());
  }
  if (synced != 0) result = Error::FromErrno("sync " + dst, errno);
  Error closed = out.Close(dst);
  if (result.ok()) result = closed;
  return result;
}

void copyDir(const std::string& src, const std::string& dst,
             const SkippedSpecialFn& skipped) {
  ::mkdir(dst.c_str(), 0777);
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return;
  TreeCopy copy(dst, skipped);
  copy.Visit(src, st, dst);
}

Error CopyIntoNewFile(const std::string& src, const std::string& dst) {
  Source source;
  const char* special = nullptr;
  if (Error err = OpenSource(src, source, special); !err.ok()) return err;
  if (special != nullptr) return NotRegularError(src, special);
  if (!source.fd.valid()) return Error::FromErrno("read " + src, EISDIR);
  int fd = OpenDestination(dst, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return Error::FromErrno("open " + dst, errno);
  UniqueFd out(fd);
  CopyBuffer buffer;
  Error err = Stream(source, out.get(), buffer, src, dst);
  if (err.ok()) {
    const timespec times[2] = {source.st.st_atim, source.st.st_mtim};
    if (::fchmod(out.get(), source.st.st_mode & 0777) != 0) {
      err = Error::FromErrno("chmod " + dst, errno);
    } else if (::futimens(out.get(), times) != 0) {
      err = Error::FromErrno("utimens " + dst, errno);
    }
  }
  Error closed = out.Close(dst);
  if (err.ok()) err = closed;
  if (!err.ok()) ::unlink(dst.c_str());
  return err;
}

}  // namespace service
