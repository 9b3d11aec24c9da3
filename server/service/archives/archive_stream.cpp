// The archiver's error stream: its last lines for the log, and its per-item
// lines as progress.

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/gate.h"
#include "service/archives/archive_detail.h"

namespace service::detail {
namespace {

constexpr std::size_t kTailLines = 100;

const RE2& FilesPattern() {
  static const RE2* re = [] {
    RE2::Options opts;
    // Any bytes; \d and \s are ASCII anyway.
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("(\\d+)\\s+files", opts);
  }();
  return *re;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

bool StartsWithAddAfterTrim(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  return line.substr(i).rfind("Add", 0) == 0;
}

// A decimal text to a number; false when it does not fit.
bool ParseCount(std::string_view digits, std::int64_t& out) {
  std::int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

class LineHandler {
 public:
  LineHandler(StreamState& state,
              const std::function<void(std::int64_t, std::int64_t)>& progress)
      : state_(state), progress_(progress) {}

  void Handle(std::string line) {
    if (state_.tail.size() >= kTailLines) state_.tail.pop_front();
    state_.tail.push_back(std::move(line));
    std::string_view l = state_.tail.back();
    if (StartsWithAddAfterTrim(l)) {
      std::string digits;
      if (RE2::PartialMatch(l, FilesPattern(), &digits)) {
        std::int64_t n = 0;
        if (ParseCount(digits, n)) state_.total = n;
      }
    }
    if (l.find('+') != std::string_view::npos) {
      ++state_.count;
      if (state_.total > state_.count && progress_)
        progress_(state_.count, state_.total);
    }
  }

 private:
  StreamState& state_;
  const std::function<void(std::int64_t, std::int64_t)>& progress_;
};

}  // namespace

void ReadArchiverStream(
    int fd, StreamState& state,
    const std::function<void(std::int64_t, std::int64_t)>& progress) {
  LineHandler handler(state, progress);
  std::string line;
  bool failed = false;
  auto fail = [&](const std::string& cause) {
    failed = true;
    line.clear();
    line.shrink_to_fit();
    state.tail.push_back("read 7z stderr failed: " + cause);
  };

  static constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t got;
    {
      // The wait for the archiver's next lines.
      platform::GateRelease idle;
      got = ::read(fd, buf.get(), kChunk);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be read from a broken stream; the exit status still
      // judges the build.
      if (!failed) fail(platform::Error::FromErrno("read", errno).text());
      return;
    }
    if (got == 0) break;
    if (failed) continue;  // drain so the archiver never blocks on a full pipe
    const char* p = buf.get();
    const char* end = p + got;
    while (p < end && !failed) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = nl ? nl : end;
      line.append(p, stop);
      if (line.size() > kMaxStreamLine) {
        fail("token too long");
        break;
      }
      if (!nl) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handler.Handle(std::move(line));
      line.clear();
      p = nl + 1;
    }
  }
  if (!failed && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    handler.Handle(std::move(line));
  }
}

}  // namespace service::detail
