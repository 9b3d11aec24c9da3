#pragma once
// File replies with range and date-condition support, shared by the static
// folders and by any handler that sends a file. The representation has a
// modification date and no entity tag. Replies are built into the Response; the
// server sends them (the body length becomes the Content-Length, a HEAD gets
// the headers only).

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "web/context.h"

namespace web {

// Serves an opened regular file of `size` bytes modified at `mtime` (seconds;
// 0 for none). Sets Last-Modified and "Accept-Ranges: bytes"; keeps a
// Content-Type the caller set, else takes it from the extension of `name`,
// else guesses it from the first bytes. Answers:
//   - 304 when If-Modified-Since (GET/HEAD, no If-None-Match) shows the
//     client's copy current;
//   - 412 when If-Unmodified-Since (without If-Match) fails;
//   - 206 for one range (Content-Range) or several (multipart/byteranges) of
//     a GET; a HEAD, and a Range in a unit other than bytes, get the whole
//     file's headers;
//   - 416 with "Content-Range: bytes */size" for a bad or unsatisfiable range
//     of a non-empty file;
//   - 200 with the whole file otherwise.
// An If-Range date other than `mtime` makes the Range header ignored.
// A `name` holding a NUL gets 404 and nothing of the file: the file behind it
// was opened by a name cut at the NUL, so the two disagree on what is sent.
void ServeContent(const Request& request, Response& response,
                  std::shared_ptr<OpenFile> file, std::string_view name,
                  std::time_t mtime, std::uint64_t size);

namespace detail {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeStatus { kNone, kOk, kInvalid, kNoOverlap };

// Parses a Range header value ("bytes=0-99,200-,-50") against a file of `size`
// bytes. kNone for an empty header or a unit other than bytes (any case);
// kInvalid for a malformed one; kNoOverlap when every range starts past the
// end. Ranges ending past the end are shortened.
RangeStatus ParseRange(std::string_view header, std::uint64_t size,
                       std::vector<ByteRange>& ranges);

}  // namespace detail

}  // namespace web
