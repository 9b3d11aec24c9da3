// The socket side of the server: listening, one thread per connection, reading
// requests with Beast's parser and writing the replies built by Server::Handle.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <system_error>
#include <thread>

#include "conf/log.h"
#include "platform/text.h"
#include "web/fd_stream.h"
#include "web/http_date.h"
#include "web/server.h"

namespace web {
namespace {

namespace http = boost::beast::http;
using detail::FdStream;

bool IsBodylessStatus(int status) {
  return status < 200 || status == 204 || status == 304;
}

// Writes the status line, headers and (unless HEAD or a bodyless status) the
// body. Returns false when the connection can no longer be used.
bool WriteResponse(FdStream& stream, const Request& request, Response& response,
                   const ConnectionLimits& limits) {
  int status = response.status();
  if (IsBodylessStatus(status)) {
    response.RemoveHeader("Content-Length");
  } else {
    response.SetHeader("Content-Length", std::to_string(response.BodySize()));
  }
  if (!response.Header("Date"))
    response.SetHeader("Date", FormatHttpDate(std::time(nullptr)));
  if (!request.keep_alive) {
    response.SetHeader("Connection", "close");
  } else if (request.version < 11) {
    // HTTP/1.0 closes by default; say that this connection stays open.
    response.SetHeader("Connection", "keep-alive");
  }

  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " +
      std::string(http::obsolete_reason(static_cast<http::status>(status))) +
      "\r\n";
  for (const auto& [name, value] : response.headers()) {
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  if (!stream.WriteAll(head.data(), head.size(), limits.write_timeout_ms))
    return false;
  if (request.method == "HEAD" || IsBodylessStatus(status)) return true;

  std::string chunk;
  for (const auto& piece : response.body()) {
    if (!piece.file) {
      if (!stream.WriteAll(piece.text.data(), piece.text.size(),
                           limits.write_timeout_ms))
        return false;
      continue;
    }
    chunk.resize(64 * 1024);
    std::uint64_t offset = piece.offset;
    std::uint64_t left = piece.length;
    while (left > 0) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ssize_t n = ::pread(piece.file->fd(), chunk.data(), want,
                          static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank while being sent cannot fill the promised length:
      // drop the connection so the client sees a short reply rather than a
      // wrong one.
      if (n <= 0) return false;
      if (!stream.WriteAll(chunk.data(), static_cast<std::size_t>(n),
                           limits.write_timeout_ms))
        return false;
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
  }
  return true;
}

void SendPlainAndClose(FdStream& stream, int status,
                       const ConnectionLimits& limits) {
  Request request;
  request.keep_alive = false;
  Response response;
  response.Send(status, "text/plain; charset=utf-8",
                std::to_string(status) + " " +
                    std::string(http::obsolete_reason(
                        static_cast<http::status>(status))) +
                    "\n");
  WriteResponse(stream, request, response, limits);
}

// Fills path and query from the request target; false when the path has a bad
// escape.
bool SplitTarget(Request& request) {
  std::string_view target = request.target;
  // Absolute form ("http://host/path") names the path after the authority.
  if (std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/")
                                             : target.substr(slash);
  }
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos)
    request.raw_query = target.substr(question + 1);
  auto decoded = PercentDecode(path, false);
  if (!decoded.ok()) return false;
  request.path = std::move(*decoded);
  request.query = ParseQuery(request.raw_query);
  return true;
}

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() ==
             http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::short_read;
}

// After a read of the request: true when it succeeded. Otherwise answers a
// body beyond the limit with 413 and a malformed request with 400; a peer that
// left or went quiet gets nothing. The connection ends either way.
bool ReadOk(FdStream& stream, const boost::system::error_code& ec,
            const ConnectionLimits& limits) {
  if (!ec) return true;
  if (ec == http::error::body_limit) {
    SendPlainAndClose(stream, 413, limits);
  } else if (IsParseError(ec)) {
    SendPlainAndClose(stream, 400, limits);
  }
  return false;
}

void ServeConnection(const Server& server, int fd) {
  const ConnectionLimits& limits = server.limits();
  FdStream stream(fd);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    boost::system::error_code ec;

    stream.ExpireAfter(limits.idle_timeout_ms);
    http::read_header(stream, buffer, parser, ec);
    // A Content-Length beyond the limit is refused before any of the body.
    if (!ReadOk(stream, ec, limits)) return;
    auto& header = parser.get();
    if (auto expect = header.find(http::field::expect);
        expect != header.end() &&
        platform::EqualsIgnoreCase(expect->value(), "100-continue") &&
        header.version() >= 11) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!stream.WriteAll(kContinue, sizeof kContinue - 1,
                           limits.write_timeout_ms))
        return;
    }
    if (!parser.is_done()) {
      stream.ExpireAfter(limits.read_timeout_ms);
      http::read(stream, buffer, parser, ec);
      if (!ReadOk(stream, ec, limits)) return;
    }

    http::request<http::string_body> message = parser.release();
    Context context;
    Request& request = context.request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    request.keep_alive = message.keep_alive();
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()),
                                   std::string(field.value()));
    }
    request.body = std::move(message.body());
    if (request.target.empty() || !SplitTarget(request)) {
      SendPlainAndClose(stream, 400, limits);
      return;
    }

    server.Handle(context);
    if (!WriteResponse(stream, request, context.response, limits)) return;
    if (!request.keep_alive) return;
  }
}

std::string HostPort(const std::string& addr, int port) {
  bool v6 = addr.find(':') != std::string::npos;
  return (v6 ? "[" + addr + "]" : addr) + ":" + std::to_string(port);
}

// A socket failure as "<context>: <system text in lower case>" ("bind: address
// already in use"), the way the server words network errors.
platform::Error SocketError(const std::string& context, int err) {
  return platform::Error::WithCode(
      platform::ErrnoCode(err),
      context + ": " + platform::AsciiLower(platform::ErrnoText(err)));
}

// A socket bound to addr:port and listening, or an error naming the failed
// step.
platform::Result<int> Listen(const ServerSettings& settings) {
  std::string where = "listen tcp " + HostPort(settings.addr, settings.port);
  addrinfo hints{};
  hints.ai_family = settings.addr.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(settings.port);
  int gai =
      ::getaddrinfo(settings.addr.empty() ? nullptr : settings.addr.c_str(),
                    port_text.c_str(), &hints, &found);
  if (gai != 0 && settings.addr.empty()) {
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port_text.c_str(), &hints, &found);
  }
  if (gai != 0) return platform::Error::Msg(where + ": " + ::gai_strerror(gai));

  int err = 0;
  const char* step = "socket";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                      ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      step = "socket";
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && settings.addr.empty()) {
      int off = 0;  // all interfaces means IPv4 too
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      step = "bind";
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      step = "listen";
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  // Socket failures read in lower case ("bind: address already in use").
  return SocketError(where + ": " + step, err);
}

bool IsTemporaryAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE ||
         err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
         err == EPERM || err == EAGAIN;
}

}  // namespace

platform::Error Server::ListenAndServe(const ServerSettings& settings) {
  auto listener = Listen(settings);
  if (!listener.ok()) return listener.error();
  int listen_fd = *listener;
  conf::LogInfo("http server Running on http://%s",
                HostPort(settings.addr, settings.port));

  int backoff_ms = 0;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!IsTemporaryAcceptError(err)) {
        ::close(listen_fd);
        return SocketError(
            "accept tcp " + HostPort(settings.addr, settings.port), err);
      }
      // Out of descriptors or memory: wait a little for connection threads to
      // give some back.
      if (err != EINTR) {
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
      }
      continue;
    }
    backoff_ms = 0;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      std::thread([this, fd] {
        // A failure outside the handler guard (the filters, memory) costs this
        // connection only.
        try {
          ServeConnection(*this, fd);
        } catch (const std::exception& e) {
          conf::LogCritical("http connection failed:", e.what());
        } catch (...) {
          conf::LogCritical("http connection failed");
        }
      }).detach();
    } catch (const std::system_error& e) {
      conf::LogError("http server: cannot start a connection thread:",
                     e.what());
      ::close(fd);
    }
  }
}

}  // namespace web
