#include "service/collection/log_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "conf/log.h"
#include "platform/descriptors.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/text.h"
#include "service/collection/time_stamp.h"

namespace service {
namespace {

using std::chrono::sys_seconds;

// Only this many bytes of a line take part in the stamp search.
constexpr std::size_t kHead = 50;

// Reads up to n bytes at off; fewer only at the end of the file. -1 when
// nothing could be read because of an error.
long ReadAt(int fd, char* buf, std::size_t n, std::uint64_t off) {
  // Each block is a turn for the threads that wait for the gate, so a long
  // scan never keeps them waiting for more than one block's work. Reading
  // from the page cache is work too; only the disk is waited for without the
  // gate.
  platform::GateYield();
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = platform::ReadBlock(fd, buf + got, n - got,
                                    static_cast<std::int64_t>(off + got));
    if (r < 0) return got > 0 ? static_cast<long>(got) : -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

// The part of a line that takes part: its first 50 bytes, without the carriage
// return that ended a line feed terminated line of 50 bytes or fewer.
std::string_view HeadOf(const char* head, std::size_t head_len,
                        std::uint64_t line_len, bool terminated) {
  if (terminated && line_len <= kHead && head_len > 0 &&
      head[head_len - 1] == '\r') {
    --head_len;
  }
  return std::string_view(head, head_len);
}

// Reads a file region backward in chunks. Each chunk also holds the 50 bytes
// after its end, so a line found to start in it has its head in the buffer.
class BackReader {
 public:
  BackReader(int fd, std::uint64_t lo, std::uint64_t hi, std::size_t chunk)
      : fd_(fd),
        lo_(lo),
        hi_(hi),
        chunk_(std::max<std::size_t>(chunk, 1)),
        buf_(chunk_ + kHead + 1) {}

  // The offset of the last line feed in [lo, end), or nullopt. False on a read
  // failure.
  bool FindLastLf(std::uint64_t end, std::optional<std::uint64_t>& lf) {
    lf.reset();
    std::uint64_t pos = end;
    while (pos > lo_) {
      if (!(bs_ < pos && pos <= be_)) {
        std::uint64_t cs = pos - std::min<std::uint64_t>(chunk_, pos - lo_);
        if (!Load(cs, std::min<std::uint64_t>(hi_, pos + kHead + 1)))
          return false;
      }
      const char* base = buf_.data();
      if (const void* hit = ::memrchr(base, '\n', pos - bs_)) {
        lf = bs_ +
             static_cast<std::uint64_t>(static_cast<const char*>(hit) - base);
        return true;
      }
      pos = bs_;
    }
    return true;
  }

  // The bytes [from, from + n), n <= 50. False on a read failure.
  bool Bytes(std::uint64_t from, std::size_t n, const char*& out) {
    if (!(from >= bs_ && from + n <= be_)) {
      if (!Load(from, std::min<std::uint64_t>(hi_, from + kHead + 1)))
        return false;
    }
    out = buf_.data() + (from - bs_);
    return true;
  }

 private:
  bool Load(std::uint64_t cs, std::uint64_t ce) {
    long n = ReadAt(fd_, buf_.data(), ce - cs, cs);
    if (n < 0 || static_cast<std::uint64_t>(n) != ce - cs) return false;
    bs_ = cs;
    be_ = ce;
    return true;
  }

  int fd_;
  std::uint64_t lo_, hi_;
  std::size_t chunk_;
  std::vector<char> buf_;
  std::uint64_t bs_ = 0, be_ = 0;  // the buffer holds [bs_, be_)
};

// The stamp of the last stamped line of the lines in [lo, hi); lo is a line
// start, and hi is the end of the part read (after a line feed, or the end of
// an unterminated last line). False on a read failure.
bool LastStampIn(int fd, std::uint64_t lo, std::uint64_t hi, std::size_t chunk,
                 std::optional<sys_seconds>& stamp) {
  stamp.reset();
  if (hi <= lo) return true;
  BackReader reader(fd, lo, hi, chunk);
  const char* last_byte = nullptr;
  if (!reader.Bytes(hi - 1, 1, last_byte)) return false;
  bool terminated = *last_byte == '\n';
  // End of the current line's content.
  std::uint64_t end = terminated ? hi - 1 : hi;
  for (;;) {
    std::optional<std::uint64_t> lf;
    if (!reader.FindLastLf(end, lf)) return false;
    std::uint64_t start = lf ? *lf + 1 : lo;
    std::uint64_t len = end - start;
    std::size_t head_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(len, kHead));
    const char* head = nullptr;
    if (head_len > 0 && !reader.Bytes(start, head_len, head)) return false;
    if (auto s = detail::StampOfLine(HeadOf(head, head_len, len, terminated))) {
      stamp = s;
      return true;
    }
    if (!lf) return true;
    end = *lf;
    terminated = true;
  }
}

// What the forward part of the scan of a regular file saw.
struct ForwardScan {
  std::uint64_t end = 0;  // end of the part of the file whose lines are used
  std::uint64_t line_start = 0;  // start of the line the scan ended in
  char head[kHead] = {};         // that line's head, while no stamp was found
  std::size_t head_len = 0;
  bool found = false;           // a stamped line was seen
  std::uint64_t first_end = 0;  // just past the first stamped line
  sys_seconds first_value = kZeroTime;
  bool overlong = false;  // the lines from line_start on are not used
};

// The lines of the block [off, off + n) held at base, up to the first stamped
// one; the head of a line that runs on into the next block is kept. False
// when the scan ends here: an overlong line, or the first stamp in a file that
// needs no full scan.
bool SeekFirstStamp(ForwardScan& scan, const char* base, std::size_t n,
                    std::uint64_t off, std::uint64_t max_line, bool full_scan) {
  const char* p = base;
  const char* stop = base + n;
  while (p < stop) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', stop - p));
    const char* seg_end = lf ? lf : stop;
    if (scan.head_len < kHead) {
      std::size_t take =
          std::min<std::size_t>(kHead - scan.head_len, seg_end - p);
      std::memcpy(scan.head + scan.head_len, p, take);
      scan.head_len += take;
    }
    if (lf == nullptr) {
      p = stop;
      break;
    }
    std::uint64_t lf_off = off + static_cast<std::uint64_t>(lf - base);
    std::uint64_t len = lf_off - scan.line_start;
    if (len >= max_line) {
      scan.overlong = true;
      break;
    }
    if (auto s =
            detail::StampOfLine(HeadOf(scan.head, scan.head_len, len, true))) {
      scan.found = true;
      scan.first_end = lf_off + 1;
      scan.first_value = *s;
    }
    scan.line_start = lf_off + 1;
    scan.head_len = 0;
    p = lf + 1;
    if (scan.found) break;
  }
  if (scan.overlong) return false;
  if (scan.found) {
    if (!full_scan) return false;
    if (const void* last = ::memrchr(p, '\n', stop - p)) {
      scan.line_start =
          off +
          static_cast<std::uint64_t>(static_cast<const char*>(last) - base) + 1;
    }
  }
  return true;
}

// Past the first stamp only the line lengths matter: the line that runs into
// the block [off, off + n) ends at its first line feed, and the last line feed
// starts the line that runs on. False when the line that ends here is
// overlong.
bool CheckLineEnds(ForwardScan& scan, const char* base, std::size_t n,
                   std::uint64_t off, std::uint64_t max_line) {
  const void* first_lf = std::memchr(base, '\n', n);
  if (first_lf == nullptr) return true;
  std::uint64_t lf_off = off + static_cast<std::uint64_t>(
                                   static_cast<const char*>(first_lf) - base);
  if (lf_off - scan.line_start >= max_line) {
    scan.overlong = true;
    return false;
  }
  const void* last = ::memrchr(base, '\n', n);
  scan.line_start =
      off + static_cast<std::uint64_t>(static_cast<const char*>(last) - base) +
      1;
  return true;
}

// Reads the file from the start, block by block, until the first stamped line
// and then, when the file is long enough to hold an overlong line, on to the
// end to find one.
ForwardScan ScanForward(int fd, std::uint64_t size,
                        const detail::ScanLimits& limits) {
  const std::uint64_t max_line = std::max<std::size_t>(limits.max_line, 1);
  // A block no longer than the longest allowed line cannot hide an overlong
  // line between two of its own line feeds, so past the first stamp only each
  // block's first and last line feed matter.
  const std::size_t block = std::max<std::size_t>(
      1, std::min<std::size_t>(limits.block, limits.max_line));
  // A file shorter than the limit cannot hold an overlong line: its head and
  // tail decide it.
  const bool full_scan = size >= max_line;
  std::vector<char> buf(block);

  ForwardScan scan;
  scan.end = size;
  std::uint64_t off = 0;
  while (off < scan.end) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(block, scan.end - off));
    long n = ReadAt(fd, buf.data(), want, off);
    if (n <= 0) {  // a read error, or the file shrank: what was read is used
      scan.end = off;
      break;
    }
    if (static_cast<std::size_t>(n) < want)
      scan.end = off + static_cast<std::uint64_t>(n);
    const std::size_t got = static_cast<std::size_t>(n);
    if (!scan.found) {
      if (!SeekFirstStamp(scan, buf.data(), got, off, max_line, full_scan))
        break;
    } else if (!CheckLineEnds(scan, buf.data(), got, off, max_line)) {
      break;
    }
    off += static_cast<std::uint64_t>(n);
    // The current line is already too long.
    if (off - scan.line_start >= max_line) {
      scan.overlong = true;
      break;
    }
  }
  if (scan.overlong) scan.end = scan.line_start;
  return scan;
}

// The scan of a regular file: forward to the first stamp, backward from the
// end to the last. Returns false when the backward part failed to read what
// the forward part saw, so the caller can fall back to a plain pass.
bool ScanRegular(int fd, std::uint64_t size, const detail::ScanLimits& limits,
                 detail::LogStamps& out) {
  const ForwardScan scan = ScanForward(fd, size, limits);
  if (!scan.found) {
    // Every line was looked at on the way; only an unterminated last line is
    // left.
    out.first = kZeroTime;
    out.last = kZeroTime;
    if (!scan.overlong && scan.line_start < scan.end) {
      if (auto s = detail::StampOfLine(HeadOf(
              scan.head, scan.head_len, scan.end - scan.line_start, false))) {
        out.last = *s;
      }
    }
    return true;
  }
  if (scan.first_end >= scan.end) {  // the first stamped line is the last line
    out.first = kZeroTime;
    out.last = scan.first_value;
    return true;
  }
  out.first = scan.first_value;
  std::optional<sys_seconds> last;
  if (!LastStampIn(fd, scan.first_end, scan.end, limits.back_chunk, last))
    return false;
  out.last = last.value_or(scan.first_value);
  return true;
}

// Only a regular file or a pipe is read for lines.
bool HoldsLines(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); }

}  // namespace

namespace detail {

std::int64_t WindowSeconds(std::int64_t minutes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (minutes > kMax / 60) return kMax;
  if (minutes < kMin / 60) return kMin;
  return minutes * 60;
}

bool LogFitsWindow(const LogStamps& stamps, sys_seconds event,
                   std::int64_t logTime) {
  const std::int64_t w = WindowSeconds(logTime);
  const std::int64_t e = event.time_since_epoch().count();
  const std::int64_t l = stamps.last.time_since_epoch().count();
  const std::int64_t f = stamps.first.time_since_epoch().count();
  if (l <= e) return e - l < w;
  return l - e < w || f <= e || f - e < w;
}

LogStamps ScanLogStampsStreaming(int fd, const ScanLimits& limits) {
  const std::uint64_t max_line = std::max<std::size_t>(limits.max_line, 1);
  std::vector<char> buf(
      std::max<std::size_t>(1, std::min<std::size_t>(limits.block, 1 << 20)));
  char head[kHead];
  std::size_t head_len = 0;
  std::uint64_t line_len = 0;
  std::uint64_t lines = 0;
  std::optional<sys_seconds> first, last;
  std::uint64_t first_index = 0;
  bool overlong = false;

  auto on_line = [&](std::string_view h) {
    if (auto s = StampOfLine(h)) {
      if (!first) {
        first = s;
        first_index = lines;
      }
      last = s;
    }
    ++lines;
  };

  while (!overlong) {
    // A turn for the threads that wait for the gate at every block, as in
    // ReadAt.
    platform::GateYield();
    ssize_t n = platform::ReadBlock(fd, buf.data(), buf.size(), -1);
    if (n <= 0) break;  // the end, or a read error: what was read is used
    const char* p = buf.data();
    const char* stop = p + n;
    while (p < stop) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', stop - p));
      const char* seg_end = lf ? lf : stop;
      std::size_t seg = static_cast<std::size_t>(seg_end - p);
      if (head_len < kHead) {
        std::size_t take = std::min(kHead - head_len, seg);
        std::memcpy(head + head_len, p, take);
        head_len += take;
      }
      line_len += seg;
      if (line_len >= max_line) {
        overlong = true;
        break;
      }
      if (lf == nullptr) break;
      on_line(HeadOf(head, head_len, line_len, true));
      head_len = 0;
      line_len = 0;
      p = lf + 1;
    }
  }
  if (!overlong && line_len > 0)
    on_line(HeadOf(head, head_len, line_len, false));

  LogStamps out{kZeroTime, kZeroTime};
  if (first && first_index + 1 < lines) out.first = *first;
  if (last) out.last = *last;
  return out;
}

LogStamps ScanLogStamps(int fd, const ScanLimits& limits) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    LogStamps out{kZeroTime, kZeroTime};
    if (ScanRegular(fd, static_cast<std::uint64_t>(st.st_size), limits, out))
      return out;
    // The file changed under the backward read; one plain pass from the start
    // decides.
    if (::lseek(fd, 0, SEEK_SET) != 0) return LogStamps{kZeroTime, kZeroTime};
  }
  return ScanLogStampsStreaming(fd, limits);
}

}  // namespace detail

std::string ReadFIleLastLine(const std::string& path, EventInstant eventTime,
                             std::int64_t logTime) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      const std::string shown = platform::EscapeControlChars(path);
      conf::LogWarn("Check log file %s failed: %v", shown,
                    platform::Error::FromErrno("stat " + shown, err));
    }
    return "";
  }
  auto event = std::chrono::floor<std::chrono::seconds>(eventTime);
  const detail::LogStamps no_stamps{kZeroTime, kZeroTime};
  // A device, socket or folder holds no log lines; a device such as
  // /dev/urandom would never end. It is not even opened (opening some devices
  // acts on them).
  if (!HoldsLines(st.st_mode)) {
    return detail::LogFitsWindow(no_stamps, event, logTime) ? path : "";
  }
  // Non-blocking so that a pipe without a writer reads as empty instead of
  // hanging the check.
  platform::UniqueFd fd(
      platform::OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    const std::string shown = platform::EscapeControlChars(path);
    conf::LogWarn("Open log file %s failed: %v", shown,
                  platform::Error::FromErrno("open " + shown, err));
    return "";
  }
  // The name may have been replaced between the lookup and the open.
  struct stat opened;
  detail::LogStamps stamps =
      ::fstat(fd.get(), &opened) == 0 && HoldsLines(opened.st_mode)
          ? detail::ScanLogStamps(fd.get(), detail::ScanLimits{})
          : no_stamps;
  return detail::LogFitsWindow(stamps, event, logTime) ? path : "";
}

}  // namespace service
