#include "service/archives/zip_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/gate.h"

namespace service::detail {
namespace {

// ZIP record signatures and sizes (APPNOTE 4.3).
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// What an archive without entries is: its end record alone.
constexpr unsigned char kEmptyArchive[kEndSize] = {0x50, 0x4b, 0x05, 0x06};

std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(Get16(p)) |
         (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}
std::uint64_t Get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Get32(p)) |
         (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// Runs `op` (a pread or pwrite) until all `len` bytes at `offset` are done,
// again after a partial transfer or EINTR. errno is kept on failure; a
// transfer of nothing (the end of the file for a read) is EIO.
template <class Byte, class Op>
bool TransferAll(Op op, Byte* p, std::size_t len, std::uint64_t offset) {
  // Waiting on the disk: libzip writes a whole archive through here, block by
  // block, and other threads run meanwhile. errno survives the hand-back.
  platform::GateRelease idle;
  while (len > 0) {
    ssize_t n = op(p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool WriteAt(int fd, const void* data, std::size_t len, std::uint64_t offset) {
  return TransferAll([fd](const unsigned char* p, std::size_t n,
                          off_t at) { return ::pwrite(fd, p, n, at); },
                     static_cast<const unsigned char*>(data), len, offset);
}

bool ReadAt(int fd, void* data, std::size_t len, std::uint64_t offset) {
  return TransferAll([fd](unsigned char* p, std::size_t n,
                          off_t at) { return ::pread(fd, p, n, at); },
                     static_cast<unsigned char*>(data), len, offset);
}

struct FdTarget {
  int fd = -1;
  zip_error_t error;
  std::uint64_t read_pos = 0;
  std::uint64_t write_pos = 0;
  std::uint64_t size = 0;  // bytes in the file
};

zip_int64_t Fail(FdTarget& t, int zip_code, int sys_code = 0) {
  zip_error_set(&t.error, zip_code, sys_code);
  return -1;
}

zip_int64_t FdTargetCallback(void* state, void* data, zip_uint64_t len,
                             zip_source_cmd_t cmd) {
  FdTarget& t = *static_cast<FdTarget*>(state);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE |
             zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
    case ZIP_SOURCE_OPEN:
      t.read_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::uint64_t left = t.size > t.read_pos ? t.size - t.read_pos : 0;
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
      if (n > 0 && !ReadAt(t.fd, data, n, t.read_pos)) {
        return Fail(t, ZIP_ER_READ, errno);
      }
      t.read_pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &t.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      st->size = t.size;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&t.error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&t.error);
      delete &t;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to = zip_source_seek_compute_offset(t.read_pos, t.size, data,
                                                      len, &t.error);
      if (to < 0) return -1;
      t.read_pos = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(t.read_pos);
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(t.fd, 0) != 0) return Fail(t, ZIP_ER_WRITE, errno);
      t.write_pos = 0;
      t.size = 0;
      return 0;
    case ZIP_SOURCE_WRITE:
      if (!WriteAt(t.fd, data, len, t.write_pos)) {
        return Fail(t, ZIP_ER_WRITE, errno);
      }
      t.write_pos += len;
      t.size = std::max(t.size, t.write_pos);
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t to = zip_source_seek_compute_offset(t.write_pos, t.size, data,
                                                      len, &t.error);
      if (to < 0) return -1;
      t.write_pos = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(t.write_pos);
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      // What was written stays: the file is the caller's.
      return 0;
    case ZIP_SOURCE_REMOVE:
      // libzip removes the file of an archive left without entries; the
      // caller asked for an archive, so it gets an empty one.
      if (::ftruncate(t.fd, 0) != 0 ||
          !WriteAt(t.fd, kEmptyArchive, sizeof(kEmptyArchive), 0)) {
        return Fail(t, ZIP_ER_WRITE, errno);
      }
      t.size = sizeof(kEmptyArchive);
      return 0;
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 1;
    default:
      return Fail(t, ZIP_ER_OPNOTSUPP);
  }
}

platform::Error Damaged(std::string_view what) {
  return platform::Error::Msg("zip headers: " + std::string(what));
}

platform::Error IoError(const char* op, int errnum) {
  return platform::Error::FromErrno(op, errnum);
}

// The archive's central directory: its offset, size and number of entries,
// from the end record (and the ZIP64 end record when the end record defers to
// it).
struct CentralDirectory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

platform::Result<CentralDirectory> FindCentralDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError("fstat", errno);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndSize) return Damaged("file too short");
  // The end record is the last thing in the file, followed only by a comment
  // of at most 65535 bytes.
  const std::uint64_t tail_len =
      std::min<std::uint64_t>(file_size, kEndSize + 0xffff);
  std::vector<unsigned char> tail(tail_len);
  if (!ReadAt(fd, tail.data(), tail.size(), file_size - tail_len)) {
    return IoError("read end record", errno);
  }
  std::size_t pos = tail.size() - kEndSize + 1;
  bool found = false;
  while (pos-- > 0) {
    if (Get32(&tail[pos]) == kEndSig) {
      found = true;
      break;
    }
  }
  if (!found) return Damaged("no end of central directory");
  const std::uint64_t end_offset = file_size - tail_len + pos;
  const unsigned char* end = &tail[pos];
  CentralDirectory cd{Get32(end + 16), Get32(end + 12), Get16(end + 10)};
  if (cd.entries != 0xffff && cd.size != 0xffffffff &&
      cd.offset != 0xffffffff) {
    return cd;
  }
  if (end_offset < kEnd64LocatorSize) return Damaged("no ZIP64 locator");
  unsigned char locator[kEnd64LocatorSize];
  if (!ReadAt(fd, locator, sizeof(locator), end_offset - kEnd64LocatorSize)) {
    return IoError("read ZIP64 locator", errno);
  }
  if (Get32(locator) != kEnd64LocatorSig) return Damaged("no ZIP64 locator");
  unsigned char end64[kEnd64Size];
  if (!ReadAt(fd, end64, sizeof(end64), Get64(locator + 8))) {
    return IoError("read ZIP64 end record", errno);
  }
  if (Get32(end64) != kEnd64Sig) return Damaged("no ZIP64 end record");
  return CentralDirectory{Get64(end64 + 48), Get64(end64 + 40),
                          Get64(end64 + 32)};
}

// The local header offset of a central entry: its 32-bit field, or the ZIP64
// extra's value when that field is saturated.
std::optional<std::uint64_t> LocalOffset(const unsigned char* entry,
                                         const unsigned char* extra,
                                         std::size_t extra_len) {
  std::uint64_t offset = Get32(entry + 42);
  if (offset != 0xffffffff) return offset;
  std::size_t k = 0;
  while (k + 4 <= extra_len) {
    const std::uint16_t id = Get16(extra + k);
    const std::uint16_t len = Get16(extra + k + 2);
    if (k + 4 + len > extra_len) break;
    if (id == kZip64ExtraId) {
      // The ZIP64 values present follow a fixed order, each only when its
      // 32-bit field is saturated.
      std::size_t v = k + 4;
      if (Get32(entry + 24) == 0xffffffff) v += 8;  // uncompressed size
      if (Get32(entry + 20) == 0xffffffff) v += 8;  // compressed size
      if (v + 8 > k + 4 + len) return std::nullopt;
      return Get64(extra + v);
    }
    k += 4 + len;
  }
  return std::nullopt;
}

}  // namespace

zip_source_t* NewFdZipTarget(int fd, zip_error_t* error) {
  auto* target = new FdTarget;
  target->fd = fd;
  zip_error_init(&target->error);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    target->size = static_cast<std::uint64_t>(st.st_size);
  }
  zip_source_t* src =
      zip_source_function_create(FdTargetCallback, target, error);
  if (src == nullptr) {
    zip_error_fini(&target->error);
    delete target;
  }
  return src;
}

std::optional<std::string> StandInName(const std::string& name,
                                       const std::set<std::string>& taken) {
  static constexpr std::string_view kDigits =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::size_t> spots;  // last spot first
  for (std::size_t k = name.size(); k-- > 0;) {
    const auto c = static_cast<unsigned char>(name[k]);
    if (c >= 0x20 && c < 0x7f && c != '/') spots.push_back(k);
  }
  // A few thousand tries suffice for any real archive; the bound keeps a
  // pathological one from spinning.
  for (std::uint64_t n = 1; n <= 100000; ++n) {
    std::string candidate = name;
    std::uint64_t v = n;
    std::size_t used = 0;
    while (v > 0) {
      if (used == spots.size()) return std::nullopt;
      candidate[spots[used++]] = kDigits[v % kDigits.size()];
      v /= kDigits.size();
    }
    if (!taken.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

platform::Error PatchZipEntryHeaders(
    int fd, const std::map<std::string, std::string>& real_names) {
  auto cd = FindCentralDirectory(fd);
  if (!cd.ok()) return cd.error();
  // Bounded by the file size: FindCentralDirectory read it from the file, and
  // a directory larger than the file fails the read below.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError("fstat", errno);
  if (cd->size > static_cast<std::uint64_t>(st.st_size)) {
    return Damaged("central directory larger than the file");
  }
  std::vector<unsigned char> dir(static_cast<std::size_t>(cd->size));
  if (!ReadAt(fd, dir.data(), dir.size(), cd->offset)) {
    return IoError("read central directory", errno);
  }
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < cd->entries; ++n) {
    if (pos + kCentralSize > dir.size() || Get32(&dir[pos]) != kCentralSig) {
      return Damaged("bad central directory entry");
    }
    unsigned char* entry = &dir[pos];
    const std::size_t name_len = Get16(entry + 28);
    const std::size_t extra_len = Get16(entry + 30);
    const std::size_t comment_len = Get16(entry + 32);
    if (pos + kCentralSize + name_len + extra_len + comment_len > dir.size()) {
      return Damaged("central directory entry past its end");
    }
    unsigned char* name = entry + kCentralSize;
    std::memset(entry + 12, 0, 4);  // time, date
    const std::string stored(reinterpret_cast<const char*>(name), name_len);
    const std::string* real = nullptr;
    if (auto it = real_names.find(stored); it != real_names.end()) {
      if (it->second.size() != name_len) return Damaged("stand-in name length");
      real = &it->second;
      std::memcpy(name, real->data(), name_len);
    }
    auto local = LocalOffset(entry, name + name_len, extra_len);
    if (!local) return Damaged("no local header offset");
    unsigned char header[kLocalSize];
    if (!ReadAt(fd, header, sizeof(header), *local)) {
      return IoError("read local header", errno);
    }
    if (Get32(header) != kLocalSig) return Damaged("bad local header");
    static constexpr unsigned char kZero[4] = {};
    if (!WriteAt(fd, kZero, sizeof(kZero), *local + 10)) {
      return IoError("write local header", errno);
    }
    if (real != nullptr) {
      if (Get16(header + 26) != name_len) return Damaged("local name length");
      if (!WriteAt(fd, real->data(), name_len, *local + kLocalSize)) {
        return IoError("write local header", errno);
      }
    }
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
  if (!WriteAt(fd, dir.data(), dir.size(), cd->offset)) {
    return IoError("write central directory", errno);
  }
  return {};
}

}  // namespace service::detail
