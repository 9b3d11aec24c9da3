#pragma once
// The HTTP server: one thread per connection (keep-alive), requests read whole
// with bounded waits, then run through the fixed request order:
//   1. a method that is not a standard HTTP method: 405;
//   2. the before-filters (request logging);
//   3. GET/HEAD under a static folder that has the named entry: served from
//      it, without CORS headers;
//   4. the body is kept for every method but GET and HEAD;
//   5. the CORS filter (a preflight ends here with 200);
//   6. route lookup: none for this verb and path gives 404 with a short HTML
//      page;
//   7. the handler; an exception from it is logged at critical level (path,
//      failure, one line per stack frame) and answered 500 unless the handler
//      had already written a status.
// Configure on the main thread before ListenAndServe; afterwards everything is
// only read.

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "web/context.h"
#include "web/cors.h"
#include "web/router.h"
#include "web/static_folder.h"

namespace web {

// Where to listen; the caller reads it from its configuration.
struct ServerSettings {
  std::string addr;  // "" for all interfaces
  int port = 8080;
};

// Bounds on what one connection may take; a peer that exceeds them is dropped.
struct ConnectionLimits {
  // Waiting for the next request on a kept-alive connection.
  int idle_timeout_ms = 60'000;
  // Reading one whole request once it has begun.
  int read_timeout_ms = 60'000;
  // Without any progress while sending a reply.
  int write_timeout_ms = 60'000;
  std::size_t header_limit = 16 * 1024;
  // Every body of the API is a small JSON object; a larger one gets 413 before
  // it is read.
  std::uint64_t body_limit = 1024 * 1024;
};

class Server {
 public:
  // The standard static folder "/static" -> <working folder>/static is present
  // from the start; listings are off.
  Server();

  void SetCors(CorsOptions options) { cors_ = std::move(options); }
  void SetDirectoryListing(bool on) { listings_ = on; }
  // `folder` relative to the working folder, or absolute.
  void AddStaticFolder(const std::string& prefix, const std::string& folder);
  // Runs before static folders for every request; must not end the request.
  void AddBeforeFilter(Handler filter) {
    before_filters_.push_back(std::move(filter));
  }
  Router& router() { return router_; }
  const Router& router() const { return router_; }
  // Fixed: nothing of the configuration changes them.
  const ConnectionLimits& limits() const { return limits_; }

  // Binds, listens and serves until accepting fails. Logs "http server Running
  // on http://ADDR:PORT" at information level once listening. Returns the
  // error that ended it ("listen tcp ADDR:PORT: bind: ..." when it cannot
  // listen). Blocks the calling thread.
  //
  // Each connection runs on a thread of its own with a small stack. Client
  // connections keep out of the descriptors reserved for the service's own
  // work (detail::DescriptorReserve): a new connection beyond the rest of the
  // soft limit first closes the oldest idle connection (one waiting for its
  // next request's header, or in the middle of it), or is refused when none is
  // ("http server: descriptor reserve reached: N connections open, R of L
  // descriptors kept for the service's own work (closed the oldest idle
  // connection)"). When accepting fails for want of descriptors or memory, or
  // a connection thread cannot be started, the oldest idle connection is
  // closed to make room, or, with none idle, accepting pauses briefly ("http
  // server: accept failed: too many open files (closed the oldest idle
  // connection)"). While it serves, an open of the service's own that fails
  // for want of descriptors closes up to 8 of the oldest idle connections
  // before it is tried again (platform/descriptors.h; "http server: the
  // service's own open failed: too many open files (closed the 8 oldest idle
  // connections)"). Each of these lines is logged at error level at most once
  // a second. A request that cannot be framed safely (a Transfer-Encoding
  // other than a final "chunked", or one in HTTP/1.0) is answered 400 (501 for
  // a coding before "chunked") and its connection closed.
  platform::Error ListenAndServe(const ServerSettings& settings);

  // Runs the request order on one fully read request (connection threads;
  // tests).
  void Handle(Context& context) const;

 private:
  CorsOptions cors_;
  bool listings_ = false;
  std::vector<StaticFolder> static_folders_;
  std::vector<Handler> before_filters_;
  Router router_;
  ConnectionLimits limits_;
};

// The process-wide server (the application's one instance).
Server& App();

// Raises the soft limit on open files to the hard limit, so that connections
// are not refused while the system would allow more. Call once at start, before
// other threads run. Error when the limits cannot be read or set.
platform::Error RaiseOpenFileLimit();

// True for the standard methods: GET HEAD POST PUT PATCH DELETE CONNECT OPTIONS
// TRACE.
bool IsStandardMethod(std::string_view method);

}  // namespace web
