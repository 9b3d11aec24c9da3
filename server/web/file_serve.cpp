/*
 * Serves an already opened file. It applies conditional headers by modification time, picks a
 * content type by extension or by sniffing, and parses the Range header into byte ranges. The
 * reply is a 200, a single-range 206, a multipart/byteranges 206, a 304, a 412 or a 416. File
 * pieces share one OpenFile, so each range refers to the same descriptor. ServeContent works in
 * order: Last-Modified, then the conditions, then the content type, then the ranges.
 */
#include "web/file_serve.h"

#include <unistd.h>

#include <limits>
#include <random>

#include "platform/files.h"
#include "platform/path.h"
#include "platform/text.h"
#include "web/http_date.h"
#include "web/mime.h"

namespace web {
namespace detail {
namespace {

// HTTP list elements may have blanks and tabs around them.
constexpr std::string_view kListBlanks = " \t";

// Accepts only ASCII digits, with no sign or blanks. The check rejects anything above 2^64-1
// before multiplying, so "18446744073709551616" fails.
bool ParseCount(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return false;
    out = out * 10 + digit;
  }
  return true;
}

}  // namespace

RangeStatus ParseRange(std::string_view header, std::uint64_t size,
                       std::vector<ByteRange>& ranges) {
  ranges.clear();
  if (header.empty()) return RangeStatus::kNone;
  // Range units compare without regard to case; a unit other than bytes is
  // not understood, and such a header is ignored rather than refused.
  constexpr std::string_view kPrefix = "bytes=";
  // The text up to and including the first '=' must equal "bytes=" in any case. "Bytes=0-1"
  // passes, "items=0-1" and "bytes =0-1" are ignored (kNone), and "bytes 0-1" with no '=' is
  // kInvalid.
  std::size_t equals = header.find('=');
  if (equals == std::string_view::npos) return RangeStatus::kInvalid;
  if (!EqualsIgnoreCase(header.substr(0, equals + 1), kPrefix))
    return RangeStatus::kNone;
  // The matched prefix is exactly six characters, so this cuts it off.
  std::string_view specs = header.substr(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    std::size_t comma = specs.find(',');
    // Empty specs are skipped, as in "bytes=0-1,,5-6". Overlapping ranges are kept as given, not
    // merged.
    std::string_view spec = platform::Trim(specs.substr(0, comma), kListBlanks);
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeStatus::kInvalid;
      std::string_view first =
          platform::Trim(spec.substr(0, dash), kListBlanks);
      std::string_view last =
          platform::Trim(spec.substr(dash + 1), kListBlanks);
      ByteRange r;
      std::uint64_t n = 0;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (!ParseCount(last, n)) return RangeStatus::kInvalid;
        // "-0" asks for no bytes, so it counts as out of bounds rather than malformed.
        if (n == 0) {
          no_overlap = true;
        } else {
          // With size 100, "-10" gives start 90 and length 10, and "-500" is clamped to start 0
          // and length 100.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          ranges.push_back(r);
        }
      } else {
        if (!ParseCount(first, n)) return RangeStatus::kInvalid;
        std::uint64_t end = 0;
        // An end before the start, as in "5-3", is malformed.
        if (!last.empty() && (!ParseCount(last, end) || n > end))
          return RangeStatus::kInvalid;
        // A start at or past the end, such as "100-" for size 100, overlaps nothing.
        if (n >= size) {
          no_overlap = true;
        } else {
          r.start = n;
          // An open end or an end past the file is clamped: with size 100, "10-" and "10-500" both
          // give length 90.
          if (last.empty() || end >= size) end = size - 1;
          r.length = end - n + 1;
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    specs = specs.substr(comma + 1);
  }
  // When no range fits, the result is kNoOverlap if some spec was out of bounds; otherwise, as for
  // "bytes=", it is kInvalid.
  if (ranges.empty())
    return no_overlap ? RangeStatus::kNoOverlap : RangeStatus::kInvalid;
  return RangeStatus::kOk;
}

}  // namespace detail

namespace {

using detail::ByteRange;
using detail::RangeStatus;

std::string RandomBoundary() {
  // Each thread seeds its own generator once. The boundary is 30 hex characters.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(30, '0');
  for (char& c : out) c = kHex[rng() % 16];
  return out;
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  // The end is inclusive: start 90, length 10, size 100 gives "bytes 90-99/100".
  return "bytes " + std::to_string(r.start) + "-" +
         std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

bool IsGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// A list of entity tags can never match a representation that has none; only
// "*" does.
bool IsStar(const std::string& value) { return value == "*"; }

void NotModified(Response& response) {
  // Last-Modified, set earlier, stays on the 304.
  response.RemoveHeader("Content-Type");
  response.RemoveHeader("Content-Length");
  response.ClearBody();
  response.SetStatus(304);
}

void PreconditionFailed(Response& response) {
  response.Send(412, "text/plain; charset=utf-8", "Precondition Failed\n");
}

// The date conditions of the request; true when the reply is already decided.
bool CheckConditions(const Request& request, Response& response,
                     std::time_t mtime) {
  // An mtime of 0 or less counts as unknown, and the date conditions are then skipped.
  bool has_date = mtime > 0;
  if (auto match = request.Header("If-Match")) {
    // Without entity tags, only "*" can satisfy If-Match.
    if (!IsStar(*match)) {
      PreconditionFailed(response);
      return true;
    }
  } else if (auto since = request.Header("If-Unmodified-Since");
             since && has_date) {
    // An unparseable date is ignored, as if the header were absent.
    auto t = ParseHttpDate(*since);
    if (t && mtime > *t) {
      PreconditionFailed(response);
      return true;
    }
  }
  // If-None-Match takes precedence over If-Modified-Since. A list other than "*" never matches, so
  // the reply goes on.
  if (auto none_match = request.Header("If-None-Match")) {
    if (IsStar(*none_match)) {
      if (IsGetOrHead(request)) {
        NotModified(response);
      } else {
        PreconditionFailed(response);
      }
      return true;
    }
  } else if (auto since = request.Header("If-Modified-Since");
             since && has_date && IsGetOrHead(request)) {
    auto t = ParseHttpDate(*since);
    // A file changed no later than the client's copy gets a 304.
    if (t && mtime <= *t) {
      NotModified(response);
      return true;
    }
  }
  return false;
}

// Range applies unless If-Range names another version (an entity tag, or
// another date).
bool RangeApplies(const Request& request, std::time_t mtime) {
  auto if_range = request.Header("If-Range");
  if (!if_range) return true;
  // An entity tag fails to parse as a date, so it turns ranges off.
  auto t = ParseHttpDate(*if_range);
  // The dates must be equal to the second.
  return t && mtime > 0 && *t == mtime;
}

std::string SniffType(int fd) {
  char head[512];
  // Reads up to 512 bytes from offset 0; on failure, an empty head is sniffed.
  ssize_t n = platform::ReadBlock(fd, head, sizeof head, 0);
  return DetectContentType(
      std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
}

void RangeNotSatisfiable(Response& response, std::uint64_t size,
                         std::string_view why) {
  response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
  response.Send(416, "text/plain; charset=utf-8", std::string(why) + "\n");
}

}  // namespace

void ServeContent(const Request& request, Response& response,
                  std::shared_ptr<OpenFile> file, std::string_view name,
                  std::time_t mtime, std::uint64_t size) {
  if (name.find('\0') != std::string_view::npos) {
    response.Send(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  // Set before the conditions are checked, so a 304 or 412 carries it too.
  if (mtime > 0) response.SetHeader("Last-Modified", FormatHttpDate(mtime));
  if (CheckConditions(request, response, mtime)) return;

  // A Content-Type already set by the caller is kept.
  if (!response.Header("Content-Type")) {
    std::string type = TypeByExtension(platform::Extension(name));
    if (type.empty()) type = SniffType(file->fd());
    response.SetHeader("Content-Type", type);
  }
  response.SetHeader("Accept-Ranges", "bytes");
  response.ClearBody();

  std::vector<ByteRange> ranges;
  auto range_header = request.Header("Range");
  RangeStatus status = RangeStatus::kNone;
  // Ranges are defined for GET only; a HEAD gets the headers of the whole file.
  if (range_header && request.method == "GET" && size > 0 &&
      RangeApplies(request, mtime)) {
    // Ranges are parsed only for a GET of a non-empty file when If-Range allows them.
    status = detail::ParseRange(*range_header, size, ranges);
  }
  if (status == RangeStatus::kInvalid)
    return RangeNotSatisfiable(response, size, "invalid range");
  if (status == RangeStatus::kNoOverlap)
    return RangeNotSatisfiable(response, size,
                               "invalid range: failed to overlap");

  // Each length is at most `size`, so the total can exceed `size` only when ranges repeat or
  // overlap.
  std::uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // Ranges that together ask for more than the file are answered with the file
  // once, so a small request cannot make a huge reply.
  if (status != RangeStatus::kOk || total > size) {
    // Covers both no Range header (kNone) and ranges that would cost more than the whole file.
    response.SetStatus(200);
    response.AppendFile(std::move(file), 0, size);
    return;
  }

  response.SetStatus(206);
  if (ranges.size() == 1) {
    response.SetHeader("Content-Range", ContentRange(ranges[0], size));
    response.AppendFile(std::move(file), ranges[0].start, ranges[0].length);
    return;
  }
  std::string boundary = RandomBoundary();
  // Content-Type is present here, either the caller's or the one set above. It becomes each part's
  // type.
  std::string part_type = *response.Header("Content-Type");
  response.SetHeader("Content-Type",
                     "multipart/byteranges; boundary=" + boundary);
  bool first = true;
  for (const auto& r : ranges) {
    // Every part after the first begins with the CRLF that ends the previous part's data.
    std::string head = first ? "" : "\r\n";
    first = false;
    head += "--" + boundary + "\r\nContent-Range: " + ContentRange(r, size) +
            "\r\nContent-Type: " + part_type + "\r\n\r\n";
    response.AppendBody(std::move(head));
    // The shared_ptr is copied so that every part refers to the same open file.
    response.AppendFile(file, r.start, r.length);
  }
  // The closing delimiter ends the multipart body.
  response.AppendBody("\r\n--" + boundary + "--\r\n");
}

}  // namespace web
