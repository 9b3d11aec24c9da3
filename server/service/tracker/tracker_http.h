#pragma once
// The HTTP exchange under the tracker calls (service/tracker/tracker.h): one
// request on a fresh libcurl handle, its reply status and body. Not for other
// modules.
//
// Every request: plain HTTP/1.1 (http or https only, no redirects followed, no
// proxy), the connection attempt bounded at 30 s, no limit on the request as a
// whole, but aborted once its transfer has made no progress (no byte sent or
// received) for the stall limit (5 minutes; tracker_test_hooks.h). The process
// gate is given up for the whole transfer. Nothing is logged; no secret is put
// into an error text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace service::detail {

// How long a transfer may go without moving a byte before it is aborted.
inline constexpr std::chrono::minutes kTrackerStallLimit{5};
// The bound on the connection attempt.
inline constexpr std::chrono::seconds kTrackerConnectTimeout{30};
// The most of a reply body that is kept; a larger reply fails the call.
inline constexpr std::size_t kTrackerMaxReplyBody = 16 << 20;

// The request body streamed from an open file: `prefix`, the first `size`
// bytes of the file, `suffix`. The file is read in small blocks while the
// request is sent, so memory stays flat whatever its size.
struct FileBody {
  std::string prefix;
  int fd = -1;  // not owned
  std::int64_t size = 0;
  std::string suffix;
  // Set when reading the file failed (or it ended early) during the transfer;
  // the transfer is then aborted.
  platform::Error read_error;
};

struct TrackerRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  // Header lines besides the token ("Content-Type: ..."); none for the reads.
  std::vector<std::string> headers;
  std::string body;               // a body held in memory (JSON)
  FileBody* file_body = nullptr;  // or a streamed one
};

struct TrackerReply {
  long status = 0;
  std::string body;
  // A failure after the reply's header had arrived (body cut off, stalled,
  // too large); `body` holds what was read before it.
  platform::Error body_error;
};

// Sends `request` with the header "PRIVATE-TOKEN" carrying the token, as it
// reads now. Returns the reply once its header has arrived; an error when no
// reply header could be read: the text is the HTTP client's own, worded
//   Post "http://host:8001/api/v4/...": <reason>
// (the address without its user name and password, WithoutUserInfo)
// where a failure to resolve the name or to connect (refused, unreachable,
// timed out) has a reason beginning with "unreachable host: " and the kind
// kUnavailable, and a stalled transfer the kind kTimeout. With no base
// address configured, nothing is sent and the error says so. A file body's
// read failure is left in its `read_error` (the returned error then only says
// that the transfer was aborted). Any thread; blocks for the whole exchange
// with the gate given up.
platform::Result<TrackerReply> PerformTrackerRequest(
    const TrackerRequest& request);

// The error of every call made while no base address is configured.
platform::Error NoTrackerBaseUrl();

// The status text of a reply: the code, a blank and the standard reason phrase
// ("201 Created"); an unknown code gives "599 status code 599".
std::string StatusText(long status);

// A reply body as it goes into an error text: control characters escaped,
// at most 4 KiB (then "...").
std::string BodyForError(std::string_view body);

}  // namespace service::detail
