/*
 * Runs one request through the fixed order. It rejects non-standard methods, lets the
 * before-filters see the request, and tries the static folders for GET and HEAD. Then come CORS,
 * the route table and the handler; a handler's exception becomes critical log lines and a 500. The
 * file also holds the static-folder registration, the file-limit raise and the single process-wide
 * Server.
 */
#include "web/server.h"

#include <sys/resource.h>

#include <cerrno>
#include <exception>

#include "conf/log.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/stack_trace.h"
#include "platform/text.h"

namespace web {
namespace {

constexpr char kNotFoundPage[] =
    "<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n"
    "<body>\n<h1>404 Not Found</h1>\n<p>The page you requested does not "
    "exist.</p>\n"
    "</body>\n</html>\n";

}  // namespace

bool IsStandardMethod(std::string_view method) {
  // Compared exactly, so a lower-case "get" gets 405.
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE",
                             "CONNECT", "OPTIONS", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

platform::Error RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return platform::Error::FromErrno("getrlimit", errno);
  // Nothing to raise when the soft limit already equals the hard one.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return platform::Error::FromErrno("setrlimit", errno);
  return {};
}

Server::Server() { AddStaticFolder("/static", "static"); }

void Server::AddStaticFolder(const std::string& prefix,
                             const std::string& folder) {
  // Resolved against the working folder at registration, so a later change of working folder does
  // not move it; a repeated prefix keeps its place and takes the new folder.
  std::string path = platform::CleanPath(platform::AbsolutePath(folder));
  for (auto& mapping : static_folders_) {
    if (mapping.prefix == prefix) {
      mapping.folder = path;
      return;
    }
  }
  static_folders_.push_back(StaticFolder{prefix, path});
}

void Server::Handle(Context& context) const {
  Request& request = context.request;
  Response& response = context.response;
  if (!IsStandardMethod(request.method)) {
    response.Send(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
    return;
  }
  // Filters run before any reply, so a request later answered by a static folder, by CORS or with
  // 404 is still seen by them, while a 405 is not.
  for (const auto& filter : before_filters_) filter(context);

  if (request.method == "GET" || request.method == "HEAD") {
    for (const auto& mapping : static_folders_) {
      // Folders are tried in registration order, and the first that answers wins.
      if (ServeStaticFolder(request, response, mapping, listings_)) return;
    }
    // Only the other methods hand a body to their handler.
    request.body.clear();
  }

  if (ApplyCors(cors_, request, response)) return;

  const Handler* handler = router_.Find(request.method, request.path);
  if (handler == nullptr) {
    response.Send(404, "text/html; charset=utf-8", kNotFoundPage);
    return;
  }
  // The failure text is copied out so the logging runs once, after the catch blocks, for both
  // kinds of exception.
  std::string failure;
  try {
    (*handler)(context);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The path and a failure text may carry bytes from the request.
  conf::LogCritical("the request url is ",
                    platform::EscapeControlChars(request.path));
  conf::LogCritical("Handler crashed with error",
                    platform::EscapeControlChars(failure));
  for (const auto& frame : platform::StackFrames())
    conf::LogCritical(frame.c_str());
  if (!response.written()) {
    response.Send(500, "text/plain; charset=utf-8", "Internal Server Error\n");
  }
}

Server& App() {
  // The process ends with _Exit, so connection threads never see this
  // destroyed.
  static Server server;
  return server;
}

}  // namespace web
