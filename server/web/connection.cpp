// The socket side of the server: listening, one thread per connection, reading
// requests with Beast's parser and writing the replies built by Server::Handle.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "conf/log.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/gate.h"
#include "platform/text.h"
#include "web/fd_stream.h"
#include "web/http_date.h"
#include "web/idle_connections.h"
#include "web/server.h"
#include "web/transfer_coding.h"

namespace web {
namespace {

namespace http = boost::beast::http;
using detail::FdStream;
using detail::IdleConnections;

// A connection thread needs little stack: requests are handled in place, with
// their data on the heap. The default reservation of 8 MiB per thread made a
// few thousand idle connections reserve tens of gigabytes of address space.
constexpr std::size_t kConnectionStackBytes = 512 * 1024;

// After an error reply the connection is closed. Closing a socket with unread
// input makes the kernel reset it, which can destroy the reply before the
// client reads it; so the rest of what the client sends is read and dropped
// first, for a bounded time and amount.
constexpr int kDrainMs = 1000;
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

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
      const std::string_view bytes = piece.bytes();
      if (!stream.WriteAll(bytes.data(), bytes.size(), limits.write_timeout_ms))
        return false;
      continue;
    }
    std::uint64_t offset = piece.offset;
    std::uint64_t left = piece.length;
    switch (stream.SendFile(piece.file->fd(), offset, left,
                            limits.write_timeout_ms)) {
      case FdStream::FileSend::kSent:
        continue;
      case FdStream::FileSend::kBroken:
        return false;
      case FdStream::FileSend::kNotSendable:
        break;
    }
    // A file that sendfile cannot take is copied through the process.
    chunk.resize(64 * 1024);
    while (left > 0) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      // Copying from the page cache is work; only the disk is waited for
      // without the gate.
      ssize_t n = platform::ReadBlock(piece.file->fd(), chunk.data(), want,
                                      static_cast<std::int64_t>(offset));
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

void DrainBeforeClose(FdStream& stream) {
  ::shutdown(stream.fd(), SHUT_WR);
  stream.ExpireAfter(kDrainMs);
  char scratch[16 * 1024];
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    boost::system::error_code ec;
    std::size_t n =
        stream.read_some(boost::asio::buffer(scratch, sizeof scratch), ec);
    if (ec) break;
    drained += n;
  }
}

// Answers with `status` and a plain text page, then ends the connection.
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
  if (WriteResponse(stream, request, response, limits))
    DrainBeforeClose(stream);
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
  request.raw_path = path;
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

// Every Transfer-Encoding value of the request in order, joined by ",".
std::optional<std::string> TransferEncodingValues(
    const http::request_parser<http::string_body>::value_type& header) {
  std::optional<std::string> joined;
  for (const auto& field : header) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (joined) {
      *joined += ',';
    } else {
      joined.emplace();
    }
    *joined += field.value();
  }
  return joined;
}

// Waits for the first byte of the next request. False when the idle time
// passed or the connection was ended to make room (it then ends without a
// reply).
bool AwaitRequest(FdStream& stream, const ConnectionLimits& limits) {
  stream.ExpireAfter(limits.idle_timeout_ms);
  boost::system::error_code ec;
  return stream.WaitReadable(ec);
}

void ServeConnection(const Server& server, IdleConnections& idle, int fd) {
  const ConnectionLimits& limits = server.limits();
  FdStream stream(fd);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    boost::system::error_code ec;

    {
      // Until its header has ended, the connection may be ended to make room
      // for a new client or for the service's own work.
      detail::IdleScope waiting(idle, stream.fd());
      // Bytes of a pipelined request already read mean it has begun.
      if (buffer.size() == 0 && !AwaitRequest(stream, limits)) return;
      stream.ExpireAfter(limits.read_timeout_ms);
      http::read_header(stream, buffer, parser, ec);
      // Ended after its header had come in whole: no reply could reach the
      // client, so the request is not served (it could create a report the
      // client never hears of, and sends again).
      if (!waiting.Leave()) return;
    }
    // A Content-Length beyond the limit is refused before any of the body.
    if (!ReadOk(stream, ec, limits)) return;
    auto& header = parser.get();
    auto codings = TransferEncodingValues(header);
    if (int refusal = detail::TransferEncodingVerdict(
            header.version(), codings.has_value(), codings.value_or(""));
        refusal != 0) {
      SendPlainAndClose(stream, refusal, limits);
      return;
    }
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
    // Moved, not copied: the body is the one large thing a request holds.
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

// Failures that free descriptors, threads or memory can cure.
bool IsShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Failures that concern one connection attempt only.
bool IsTemporaryAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM ||
         err == EWOULDBLOCK || err == ENETDOWN || err == ENOPROTOOPT ||
         err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
         err == EOPNOTSUPP || err == ENETUNREACH;
}

// Lets a failure that repeats many times a second be logged once a second,
// counting the lines held back in between. Not thread-safe: the accept loop's
// own, or kept under a lock.
class OncePerSecond {
 public:
  // True when a line may be written now; then `held_back` is the number of
  // refusals since the last line.
  bool Ready(std::uint64_t& held_back) {
    auto now = platform::GetClock().SteadyNow();
    if (last_ && now - *last_ < std::chrono::seconds(1)) {
      ++held_back_;
      return false;
    }
    last_ = now;
    held_back = held_back_;
    held_back_ = 0;
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

// Logs "http server: WHAT (OUTCOME)" at error level when `log_limit` allows,
// with the number of lines held back since the last one.
void LogLimited(OncePerSecond& log_limit, const std::string& what,
                const std::string& outcome) {
  std::uint64_t held_back = 0;
  if (!log_limit.Ready(held_back)) return;
  if (held_back > 0) {
    conf::LogError("http server: %s (%s; %d more since the last line)", what,
                   outcome, held_back);
  } else {
    conf::LogError("http server: %s (%s)", what, outcome);
  }
}

// Makes room after a shortage: ends the oldest idle connection and waits
// briefly for its descriptor and thread to be given back; with none idle,
// pauses (10 ms, doubling up to 200 ms) so the loop does not spin. Logs
// `what` with the outcome at error level, at most once a second.
void MakeRoom(IdleConnections& idle, OncePerSecond& log_limit,
              const std::string& what, int& pause_ms) {
  std::string outcome;
  if (idle.EvictOldest(std::chrono::milliseconds(100)) > 0) {
    pause_ms = 0;
    outcome = "closed the oldest idle connection";
  } else {
    pause_ms = pause_ms == 0 ? 10 : std::min(pause_ms * 2, 200);
    outcome = "no idle connection to close, pausing " +
              std::to_string(pause_ms) + "ms";
  }
  LogLimited(log_limit, what, outcome);
  if (pause_ms > 0)
    platform::GetClock().SleepFor(std::chrono::milliseconds(pause_ms));
}

// The soft limit on open files now: it may be changed from outside while the
// process runs.
std::size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Keeps client connections out of the descriptors reserved for the service's
// own work: a new connection beyond the allowance first ends the oldest idle
// or header-waiting connection, or is refused when none is. Connections just
// accepted may not have begun to wait yet, so before refusing it waits up to
// a second for one to begin waiting or to close. Logs at error level, at most
// once a second. False when the new connection is refused.
bool AdmitConnection(IdleConnections& idle, OncePerSecond& log_limit) {
  const std::size_t limit = OpenFileLimit();
  const std::size_t allowance = detail::ConnectionAllowance(limit);
  const std::size_t open = idle.open();
  if (open < allowance) return true;
  const auto give_up =
      platform::GetClock().SteadyNow() + std::chrono::seconds(1);
  const char* outcome = "no idle connection to close, refused the new one";
  bool made_room = false;
  for (;;) {
    const std::uint64_t seen = idle.changes();
    // The wait is for the ended connection's thread to close its descriptor,
    // so that a loaded machine does not let the connections creep into the
    // reserve one late close at a time.
    if (idle.EvictOldest(std::chrono::seconds(1)) > 0) {
      outcome = "closed the oldest idle connection";
      made_room = true;
      break;
    }
    if (idle.open() < allowance) {
      outcome = "a connection closed meanwhile";
      made_room = true;
      break;
    }
    const auto now = platform::GetClock().SteadyNow();
    if (now >= give_up ||
        !idle.AwaitChange(seen,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              give_up - now))) {
      break;
    }
  }
  LogLimited(log_limit,
             "descriptor reserve reached: " + std::to_string(open) +
                 " connections open, " +
                 std::to_string(detail::DescriptorReserve(limit)) + " of " +
                 std::to_string(limit) +
                 " descriptors kept for the service's own work",
             outcome);
  return made_room;
}

// How many idle connections one relief of the service's own opens ends: a
// few descriptors for the open that failed and for those that failed beside
// it.
constexpr std::size_t kReliefConnections = 8;

// The relief installed for the service's own opens (platform/descriptors.h):
// ends the oldest idle connections and waits briefly for their descriptors.
// Called from any thread, so its log limit has a lock of its own.
class OwnOpenRelief {
 public:
  explicit OwnOpenRelief(std::shared_ptr<IdleConnections> idle)
      : idle_(std::move(idle)) {}

  bool operator()() {
    const std::size_t closed =
        idle_->EvictOldest(std::chrono::milliseconds(200), kReliefConnections);
    const std::string outcome = closed == 0 ? "no idle connection to close"
                                : closed == 1
                                    ? "closed the oldest idle connection"
                                    : "closed the " + std::to_string(closed) +
                                          " oldest idle connections";
    {
      std::lock_guard lock(mu_);
      LogLimited(log_limit_,
                 "the service's own open failed: too many open files", outcome);
    }
    return closed > 0;
  }

 private:
  std::shared_ptr<IdleConnections> idle_;
  std::mutex mu_;
  OncePerSecond log_limit_;
};

// Starts `body` on a detached thread with a small stack; the thread holds the
// gate while it runs, like every thread of the service (platform::StartThread
// cannot choose a stack size). Returns 0, or the error of pthread_create
// (EAGAIN when the process is out of threads or memory).
int StartConnectionThread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(
            static_cast<std::function<void()>*>(arg));
        platform::GateHold hold;
        (*run)();
        return nullptr;
      },
      task.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) task.release();
  return rc;
}

}  // namespace

platform::Error Server::ListenAndServe(const ServerSettings& settings) {
  auto listener = Listen(settings);
  if (!listener.ok()) return listener.error();
  int listen_fd = *listener;
  conf::LogInfo("http server Running on http://%s",
                HostPort(settings.addr, settings.port));

  // Shared with the connection threads, which may outlive this loop.
  auto idle = std::make_shared<IdleConnections>();
  // Copied by each caller, so it outlives this loop as long as it runs.
  auto relief = std::make_shared<OwnOpenRelief>(idle);
  platform::ScopedDescriptorRelief own_opens([relief] { return (*relief)(); });
  OncePerSecond accept_log;
  OncePerSecond thread_log;
  OncePerSecond reserve_log;
  int pause_ms = 0;
  for (;;) {
    int fd;
    {
      platform::GateRelease waiting;
      fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (fd < 0) {
      int err = errno;
      if (IsShortage(err)) {
        MakeRoom(*idle, accept_log, SocketError("accept failed", err).text(),
                 pause_ms);
        continue;
      }
      if (IsTemporaryAcceptError(err)) continue;
      ::close(listen_fd);
      return SocketError("accept tcp " + HostPort(settings.addr, settings.port),
                         err);
    }
    if (!AdmitConnection(*idle, reserve_log)) {
      ::close(fd);
      continue;
    }
    idle->Opened();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto serve = [this, idle, fd] {
      // A failure outside the handler guard (the filters, memory) costs this
      // connection only.
      try {
        ServeConnection(*this, *idle, fd);
      } catch (const std::exception& e) {
        conf::LogCritical("http connection failed:", e.what());
      } catch (...) {
        conf::LogCritical("http connection failed");
      }
      idle->NoteClosed();
    };
    // Out of threads: end an idle connection and try once more before giving
    // this client up.
    int err = StartConnectionThread(serve);
    if (err != 0) {
      MakeRoom(*idle, thread_log,
               SocketError("cannot start a connection thread", err).text(),
               pause_ms);
      err = StartConnectionThread(serve);
    }
    if (err != 0) {
      ::close(fd);
      idle->NoteClosed();
      continue;
    }
    pause_ms = 0;
  }
}

}  // namespace web
