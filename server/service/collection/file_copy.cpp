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

// What a copy reads from. Only a regular file is opened: opening a pipe could
// wait for a writer and reading a device may never end, so anything else is
// copied as empty content.
struct Source {
  UniqueFd fd;
  bool regular = false;
};

// Looks `path` up (links followed) and opens it when it is a regular file. An
// error only when the lookup or the open fails.
Error OpenSource(const std::string& path, Source& source) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Error::FromErrno("open " + path, errno);
  if (!S_ISREG(st.st_mode)) return {};
  // O_NONBLOCK: should the entry be swapped for a pipe after the lookup, the
  // open still returns at once; the kind is checked again on what was opened.
  int fd = platform::OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  source.fd.Reset(fd);
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) source.regular = true;
  return {};
}

// Copies the rest of `in` to `out` through `buffer`. The first read or write
// failure is returned; what was written before it stays.
Error Stream(int in, int out, CopyBuffer& buffer, const std::string& src,
             const std::string& dst) {
  // Copying is waiting on the disk, but for the loop around it: the gate is
  // given up for the whole stream.
  platform::GateRelease idle;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + src, errno);
    }
    if (got == 0) return {};
    if (Error err = platform::WriteAll(
            out,
            std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !err.ok())
      return Error::Msg("write " + dst + ": " + err.text());
  }
}

Error CopySource(Source& source, int out, CopyBuffer& buffer,
                 const std::string& src, const std::string& dst) {
  if (!source.regular)
    return Error::Msg("read " + src + ": not a regular file");
  return Stream(source.fd.get(), out, buffer, src, dst);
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
  explicit TreeCopy(std::string dst_root) : dst_root_(std::move(dst_root)) {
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
      std::string child = path + "/" + name;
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
    int fd = platform::OpenFd(
        dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (fd < 0) return;
    UniqueFd out(fd);
    Source source;
    if (!OpenSource(path, source).ok()) return;
    // An entry that cannot be read stays as far as it was copied.
    (void)CopySource(source, out.get(), buffer_, path, dst);
  }

  std::string dst_root_;
  bool dst_known_ = false;
  dev_t dst_dev_ = 0;
  ino_t dst_ino_ = 0;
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

Error copyFile(const std::string& src, const std::string& dst) {
  Source source;
  if (Error err = OpenSource(src, source); !err.ok()) return err;
  int fd = platform::OpenFd(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                            0666);
  if (fd < 0) return Error::FromErrno("open " + dst, errno);
  UniqueFd out(fd);
  CopyBuffer buffer;
  if (Error err = CopySource(source, out.get(), buffer, src, dst); !err.ok())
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

void copyDir(const std::string& src, const std::string& dst) {
  ::mkdir(dst.c_str(), 0777);
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return;
  TreeCopy copy(dst);
  copy.Visit(src, st, dst);
}

}  // namespace service
