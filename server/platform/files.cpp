#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/descriptors.h"
#include "platform/gate.h"
#include "platform/path.h"

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

Error UniqueFd::Close(const std::string& path) {
  int fd = Release();
  // No retry after EINTR: on Linux the descriptor is released even then, and
  // closing the number again could close a file opened meanwhile by another
  // thread.
  if (fd >= 0 && ::close(fd) != 0)
    return Error::FromErrno("close " + path, errno);
  return {};
}

std::string CurrentFolder() {
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd)
                                              : std::string(".");
}

std::string AbsolutePath(std::string_view path) {
  if (IsAbsolute(path)) return std::string(path);
  return JoinPath({CurrentFolder(), path});
}

ssize_t ReadBlock(int fd, char* buf, std::size_t n, std::int64_t offset) {
  iovec block{buf, n};
  const off_t at = offset < 0 ? -1 : static_cast<off_t>(offset);
  for (;;) {
    // Only what can be had without waiting; EAGAIN when that is nothing.
    ssize_t got = ::preadv2(fd, &block, 1, at, RWF_NOWAIT);
    if (got >= 0) return got;
    if (errno != EINTR) break;
  }
  // The wait, or a file that cannot be read that way: read as usual.
  GateRelease idle;
  for (;;) {
    ssize_t got = offset < 0 ? ::read(fd, buf, n) : ::pread(fd, buf, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

const char* SpecialFileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return nullptr;
}

Error WriteAll(int fd, std::string_view text) {
  GateRelease idle;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("", errno);
    }
    // A write that takes nothing of a non-empty text would loop forever.
    if (n == 0) return Error::FromErrno("", EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, FileErrorText text) {
  // What stands before ": " in the error text ("" for none).
  auto context = [&](const char* op) {
    switch (text) {
      case FileErrorText::kOpAndPath:
        return std::string(op) + " " + path;
      case FileErrorText::kPath:
        return path;
      case FileErrorText::kReason:
        break;
    }
    return std::string();
  };
  auto failure = [&](const char* op, int errnum) {
    return Error::FromErrno(context(op), errnum);
  };
  UniqueFd fd;
  {
    GateRelease idle;
    // Non-blocking, so opening a FIFO does not wait for a writer (a start-up
    // would hang on it).
    fd.Reset(OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  }
  if (!fd.valid()) return failure("open", errno);
  // A device or a FIFO with a writer in the file's place could be read for
  // ever (/dev/zero fills the memory). A folder goes on to fail in read().
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failure("stat", errno);
  if (SpecialFileKind(st.st_mode) != nullptr) {
    const std::string where = context("read");
    return Error::InvalidArgument(
        where.empty() ? "not a regular file" : where + ": not a regular file");
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n;
    {
      GateRelease idle;
      n = ::read(fd.get(), buf, sizeof buf);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", errno);
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<DirFailure> MakeLevels(const std::string& path, mode_t mode,
                                     DirMode how) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return DirFailure{path, ENOTDIR};
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto failure = MakeLevels(parent, mode, how)) return failure;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it since the lookup above.
    if (IsFolder(path)) return std::nullopt;
    return DirFailure{path, err};
  }
  if (how == DirMode::kExact) ::chmod(path.c_str(), mode);
  return std::nullopt;
}

}  // namespace

std::optional<DirFailure> MakeDirLevels(const std::string& path, mode_t mode,
                                        DirMode how) {
  GateRelease idle;
  return MakeLevels(path, mode, how);
}

Error MakeDirAll(const std::string& path, mode_t mode, DirMode how) {
  if (auto failure = MakeDirLevels(path, mode, how))
    return Error::FromErrno("mkdir " + failure->level, failure->errnum);
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  {
    // A large tree takes a while to remove, all of it waiting on the disk.
    GateRelease idle;
    std::filesystem::remove_all(path, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::FromErrno("unlinkat " + path, ec.value());
  }
  return {};
}

}  // namespace platform
