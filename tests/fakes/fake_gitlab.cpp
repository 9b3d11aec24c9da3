/*
 * Serves a fake issue tracker over loopback HTTP for tests. The constructor binds an ephemeral
 * loopback port and starts an accept thread, which starts one worker thread per connection. Each
 * worker parses one request through Reader, records it, wakes waiters, then answers it from a
 * route set by SetReply or SetHandler, or else from BuiltIn, which emulates issue creation,
 * uploads, issue reads and updates, and notes against an in-memory issue map. Routes, issues,
 * counters, recorded requests and open descriptors are all guarded by mu_, and changed_ signals
 * both new requests and shutdown. HeldCall installs a handler that blocks until Release or a time
 * bound.
 */
#include "fakes/fake_gitlab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/loopback.h"

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

// Every built-in route lies under this prefix; any other path gets a 404 "Project Not Found".
constexpr std::string_view kProject = "/api/v4/projects/602";
// Line gives up once 1 MiB is buffered without a CRLF, so a stream with no line breaks ends the
// parse instead of growing the buffer without bound.
constexpr std::size_t kMaxHead = 1 << 20;

// Header names and the values "chunked" and "100-continue" compare case-insensitively; the bytes
// are cast to unsigned char because std::tolower on a negative char is undefined.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs from both ends, which is what follows the colon of a header line.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

// Unlisted codes still produce a status line with a generic phrase, e.g. 418 gives "HTTP/1.1 418
// Status".
const char* Phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads from a connected socket through a buffer.
class Reader {
 public:
  // A pace_bytes of 0 turns pacing off, so each Fill reads as much as one chunk holds.
  Reader(int fd, std::size_t pace_bytes, std::chrono::milliseconds pace_every)
      : fd_(fd), pace_bytes_(pace_bytes), pace_every_(pace_every) {}

  // Appends more bytes to the buffer; false at the end of the stream.
  bool Fill() {
    char chunk[64 * 1024];
    std::size_t want = sizeof chunk;
    // With pacing, each Fill sleeps first and asks for at most pace_bytes, e.g. 4096 bytes every
    // 100 ms caps reading at about 40 KB/s.
    if (pace_bytes_ > 0) {
      std::this_thread::sleep_for(pace_every_);
      want = std::min(want, pace_bytes_);
    }
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, want, 0);
    } while (n < 0 && errno == EINTR);
    // A peer close (0) and any error both end the stream; the destructor's shutdown surfaces here
    // too.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The next line without its CRLF; nullopt at the end of the stream.
  std::optional<std::string> Line() {
    for (;;) {
      std::size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      // A buffer past kMaxHead with no CRLF is reported like the end of the stream.
      if (buf_.size() > kMaxHead || !Fill()) return std::nullopt;
    }
  }

  // Passes the next `n` bytes to `sink`; false when the stream ends first.
  template <class Sink>
  bool Take(std::uint64_t n, Sink&& sink) {
    // Bytes already buffered with the headers are passed on first, and Fill runs only when the
    // buffer is empty. The views given to sink are valid only during the call, because the buffer
    // is erased right after.
    while (n > 0) {
      if (buf_.empty() && !Fill()) return false;
      std::size_t k =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
      sink(std::string_view(buf_).substr(0, k));
      buf_.erase(0, k);
      n -= k;
    }
    return true;
  }

 private:
  int fd_;
  std::size_t pace_bytes_;
  std::chrono::milliseconds pace_every_;
  std::string buf_;
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test process; partial writes loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ill-formed UTF-8 in a stored text must not make the fake throw.
std::string Dump(const Json& j) {
  // With error_handler_t::replace, invalid UTF-8 bytes come out as U+FFFD instead of dump
  // throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

FakeReply JsonReply(int status, const Json& body) {
  FakeReply r;
  r.status = status;
  r.body = Dump(body);
  return r;
}

// Builds a one-key object, e.g. Message(404, "message", "404 Not Found") gives {"message":"404 Not
// Found"}.
FakeReply Message(int status, std::string_view key, std::string_view text) {
  Json body;
  body[std::string(key)] = text;
  return JsonReply(status, body);
}

// The iid of "/issues/<digits>" at the start of `rest` and what follows it.
std::optional<std::pair<std::int64_t, std::string_view>> IssueIid(
    std::string_view rest) {
  // For example "/issues/42/notes" gives (42, "/notes"), while "/issues/" or "/issues/x" gives
  // nullopt.
  constexpr std::string_view kIssues = "/issues/";
  if (!rest.starts_with(kIssues)) return std::nullopt;
  rest.remove_prefix(kIssues.size());
  std::size_t n = 0;
  std::int64_t iid = 0;
  // At most 18 digits are read, so iid * 10 + digit cannot overflow int64. A longer number leaves
  // digits in the tail, and no route matches it.
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9' && n < 18) {
    iid = iid * 10 + (rest[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::make_pair(iid, rest.substr(n));
}

// The file name of the multipart part named "file", or nullopt.
std::optional<std::string> UploadedFileName(const std::string& body) {
  // The first name="file" anywhere in the body is taken, then the next filename=" after it; the 10
  // skipped bytes are that marker.
  std::size_t part = body.find("name=\"file\"");
  if (part == std::string::npos) return std::nullopt;
  std::size_t at = body.find("filename=\"", part);
  if (at == std::string::npos) return std::nullopt;
  std::string name;
  for (std::size_t k = at + 10; k < body.size() && body[k] != '"'; ++k) {
    // A backslash keeps the next byte as is, e.g. filename="a\"b.7z" gives a"b.7z. Without a
    // closing quote the name runs to the end of the body.
    if (body[k] == '\\' && k + 1 < body.size()) ++k;
    name += body[k];
  }
  return name;
}

Json User(std::int64_t id, const std::string& username) {
  return Json{{"id", id},
              {"username", username},
              {"name", username},
              {"state", "active"},
              {"locked", false},
              {"avatar_url", "http://gitlab.example/avatar.png"},
              {"web_url", "http://gitlab.example/" + username}};
}

}  // namespace

// The first header whose name matches wins, ignoring case; later duplicates stay in headers but
// are never returned.
std::optional<std::string> RecordedRequest::Header(
    std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

FakeGitlab::FakeGitlab() {
  // SOCK_CLOEXEC keeps the listening socket out of any program that a child of the test process
  // execs.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks a free port
  socklen_t len = sizeof addr;
  // On any failure the test records a failure and returns without starting the accept thread, so
  // the destructor finds no acceptor to join.
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) !=
          0) {
    ADD_FAILURE() << "fake GitLab cannot listen: " << std::strerror(errno);
    return;
  }
  // getsockname reads back the port the kernel chose for the zero port.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. stopping_ is set under mu_ so AcceptLoop starts no worker after this. The
// shutdowns wake blocked reads, and notify_all wakes never-answer waits and WaitForRequests.
FakeGitlab::~FakeGitlab() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes every blocked recv and the accept; the descriptors are closed by
    // their owners.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Workers are joined outside mu_, because each worker takes mu_ as it finishes; joining under
    // the lock would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // The listening descriptor is closed only after accept can no longer use it.
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeGitlab::AppConfLines() const {
  return "tracker_base_url = " + base_url() + "\ntracker_token = " + token() +
         "\n";
}

// Names a port that FreeLoopbackPort reported free, where nothing listens unless another process
// binds it later. A failed lookup still returns a URL with that port number.
std::string FakeGitlab::ClosedBaseUrl() {
  int port = testing_support::FreeLoopbackPort();
  if (port <= 0) ADD_FAILURE() << "no free loopback port";
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// The trailing slash lets IssueJsonLocked append paths without a leading slash.
std::string FakeGitlab::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// Keyed by exact method and path (the target without its query). It replaces any earlier route for
// the pair, handler included, and the reply is copied out on each match.
void FakeGitlab::SetReply(std::string method, std::string path,
                          FakeReply reply) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = Route{std::move(reply), {}};
}

void FakeGitlab::SetHandler(std::string method, std::string path,
                            Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] =
      Route{std::nullopt, std::move(handler)};
}

// Every request falls back to BuiltIn afterwards; issues and recorded requests stay.
void FakeGitlab::ClearReplies() {
  std::lock_guard lock(mu_);
  routes_.clear();
}

// Shares next_iid_ with issues created through POST /issues, so iids stay unique across both.
std::int64_t FakeGitlab::AddIssue(std::string title, std::string description,
                                  std::string state) {
  std::lock_guard lock(mu_);
  FakeIssue issue;
  issue.iid = next_iid_++;
  issue.title = std::move(title);
  issue.description = std::move(description);
  issue.state = std::move(state);
  issues_[issue.iid] = issue;
  return issue.iid;
}

std::optional<FakeIssue> FakeGitlab::Issue(std::int64_t iid) const {
  std::lock_guard lock(mu_);
  auto it = issues_.find(iid);
  if (it == issues_.end()) return std::nullopt;
  return it->second;
}

// An unknown iid is ignored. The JSON reports closed fields only when the state is exactly
// "closed".
void FakeGitlab::SetIssueState(std::int64_t iid, std::string state) {
  std::lock_guard lock(mu_);
  auto it = issues_.find(iid);
  if (it != issues_.end()) it->second.state = std::move(state);
}

// Returns an empty string for an unknown iid.
std::string FakeGitlab::IssueJson(std::int64_t iid) const {
  std::lock_guard lock(mu_);
  auto it = issues_.find(iid);
  return it == issues_.end() ? std::string() : IssueJsonLocked(it->second);
}

// Serve reads this once when a worker starts, so connections already being served keep the old
// limit. Bodies are still read in full, and only the copy is cut.
void FakeGitlab::SetBodyRecordLimit(std::size_t bytes) {
  std::lock_guard lock(mu_);
  body_limit_ = bytes;
}

void FakeGitlab::SetReadPace(std::size_t bytes,
                             std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  pace_bytes_ = bytes;
  pace_every_ = every;
  // With pacing off (bytes 0), or after a failed listen, the socket buffer is left as it was.
  if (bytes > 0 && listen_fd_ >= 0) {
    // A small receive buffer (inherited by the connections accepted from now
    // on, and kept) stops the sender from running far ahead of the pace, so
    // its transfer moves while the fake reads, as over a slow link.
    int size = static_cast<int>(std::min<std::size_t>(bytes, 1 << 20));
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// Returns a copy holding only complete requests, in the order their bodies finished arriving.
std::vector<RecordedRequest> FakeGitlab::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts requests since construction, not since the call. Requests are recorded before they are
// answered, so a call held by a handler already counts.
bool FakeGitlab::WaitForRequests(std::size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return requests_.size() >= n; });
}

void FakeGitlab::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Only EINTR and ECONNABORTED are retried; any other error, including the one the
      // destructor's shutdown causes, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    // A connection accepted while the destructor runs would miss its shutdown and could block a
    // worker forever, so it is closed instead.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The descriptor is registered under the same lock as the stopping_ check, so the destructor's
    // shutdown always reaches it.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeGitlab::Serve(int fd) {
  std::size_t limit;
  std::size_t pace_bytes;
  std::chrono::milliseconds pace_every;
  {
    // Settings are snapshotted once, so a change mid-connection does not affect a transfer already
    // under way.
    std::lock_guard lock(mu_);
    limit = body_limit_;
    pace_bytes = pace_bytes_;
    pace_every = pace_every_;
  }
  Reader in(fd, pace_bytes, pace_every);
  RecordedRequest request;
  bool complete = false;
  // body_size counts every byte, while body keeps only the first limit bytes; e.g. limit 10 and 25
  // body bytes give body_size 25 and a 10-byte body.
  auto keep = [&](std::string_view bytes) {
    request.body_size += bytes.size();
    if (request.body.size() < limit) {
      request.body.append(
          bytes.substr(0, std::min(bytes.size(), limit - request.body.size())));
    }
  };

  // Any parse failure breaks out with complete false; such a request is neither recorded nor
  // answered, and the connection is just closed.
  do {
    auto line = in.Line();
    if (!line) break;
    // The method ends at the first space and the target at the last. A line with only one space
    // makes sp2 equal sp1 and is rejected.
    std::size_t sp1 = line->find(' ');
    std::size_t sp2 = line->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    request.method = line->substr(0, sp1);
    request.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    // For example "/x?a=1" gives path "/x" and query "a=1"; with no '?' the whole target is the
    // path.
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
    bool headers_ok = true;
    for (;;) {
      auto h = in.Line();
      if (!h) {
        headers_ok = false;
        break;
      }
      if (h->empty()) break;
      std::size_t colon = h->find(':');
      if (colon == std::string::npos) continue;
      request.headers.emplace_back(h->substr(0, colon),
                                   Trim(h->substr(colon + 1)));
    }
    if (!headers_ok) break;
    // A client that sent this header may hold back the body until the interim reply, so it goes
    // out before the body is read.
    auto expect = request.Header("Expect");
    if (expect && EqualsNoCase(*expect, "100-continue")) {
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto te = request.Header("Transfer-Encoding");
    // Chunked encoding takes precedence over Content-Length.
    if (te && EqualsNoCase(*te, "chunked")) {
      bool ok = true;
      for (;;) {
        auto size_line = in.Line();
        if (!size_line) {
          ok = false;
          break;
        }
        // The size is hex; strtoull stops at a ';' extension, and an unparsable line reads as 0,
        // which ends the body.
        std::uint64_t size = std::strtoull(size_line->c_str(), nullptr, 16);
        if (size == 0) {
          while (auto trailer = in.Line()) {
            if (trailer->empty()) break;
          }
          break;
        }
        // Line consumes the CRLF after each chunk's data; it fails only at the end of the stream,
        // not on the empty line.
        if (!in.Take(size, keep) || !in.Line()) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
    } else if (auto cl = request.Header("Content-Length")) {
      // Without Content-Length there is no body; an unparsable value reads as 0.
      if (!in.Take(std::strtoull(cl->c_str(), nullptr, 10), keep)) break;
    }
    complete = true;
  } while (false);

  FakeReply reply;
  if (complete) {
    {
      std::lock_guard lock(mu_);
      // Recording before answering lets WaitForRequests see a call that a handler is still
      // holding.
      requests_.push_back(request);
    }
    changed_.notify_all();
    reply = Answer(request);
    // Keeps the connection open with no reply until the fake stops. Any action other than these
    // two sends nothing and closes.
    if (reply.action == FakeReply::Action::kNeverAnswer) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_; });
    } else if (reply.action == FakeReply::Action::kAnswer) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         Phrase(reply.status) + "\r\n";
      if (!reply.content_type.empty()) {
        head += "Content-Type: " + reply.content_type + "\r\n";
      }
      // content_length can make the header differ from the body actually sent.
      head += "Content-Length: " +
              std::to_string(reply.content_length.value_or(reply.body.size())) +
              "\r\n";
      head += reply.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
      // For keep-alive the worker drains until the client closes, and nothing it sends after the
      // first request is parsed.
      if (SendAll(fd, head) && SendAll(fd, reply.body) && reply.keep_alive) {
        while (in.Fill()) {
        }
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // The descriptor leaves open_fds_ before it is closed, so the destructor never shuts down a
    // reused descriptor number.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  }
  ::close(fd);
}

// A fixed reply is copied under mu_. A handler is copied out and called after the lock is
// released, so it can call the fake's locking methods and block without stalling other workers.
FakeReply FakeGitlab::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      if (it->second.reply) return *it->second.reply;
      handler = it->second.handler;
    }
  }
  if (handler) return handler(request);
  return BuiltIn(request);
}

FakeReply FakeGitlab::BuiltIn(const RecordedRequest& request) {
  // The token is checked for every built-in route, and a missing header also gets 401; routes from
  // SetReply or SetHandler skip the check.
  if (request.Header("PRIVATE-TOKEN") != token()) {
    return Message(401, "message", "401 Unauthorized");
  }
  std::string_view path = request.path;
  if (!path.starts_with(kProject)) {
    return Message(404, "message", "404 Project Not Found");
  }
  std::string_view rest = path.substr(kProject.size());
  // mu_ is held for the rest of BuiltIn, so only IssueJsonLocked may be used here, not IssueJson,
  // which takes mu_ itself.
  std::lock_guard lock(mu_);

  // Needs a non-empty string title. Description and labels are optional, and labels that are not
  // strings are dropped.
  if (rest == "/issues" && request.method == "POST") {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return Message(400, "error", "invalid JSON");
    }
    if (!body.contains("title") || !body["title"].is_string() ||
        body["title"].get<std::string>().empty()) {
      return Message(400, "error", "title is missing");
    }
    FakeIssue issue;
    issue.iid = next_iid_++;
    issue.title = body["title"].get<std::string>();
    if (body.contains("description") && body["description"].is_string()) {
      issue.description = body["description"].get<std::string>();
    }
    if (body.contains("labels") && body["labels"].is_array()) {
      for (const auto& label : body["labels"]) {
        if (label.is_string()) issue.labels.push_back(label.get<std::string>());
      }
    }
    issues_[issue.iid] = issue;
    FakeReply r;
    r.status = 201;
    r.body = IssueJsonLocked(issue);
    return r;
  }

  // Only the file name is used; the uploaded content is not stored.
  if (rest == "/uploads" && request.method == "POST") {
    auto name = UploadedFileName(request.body);
    if (!name) return Message(400, "error", "file is missing");
    // Room for 32 hex digits plus the terminating NUL; next_upload_ gives each upload its own id
    // and path.
    char secret[33];
    std::snprintf(secret, sizeof secret, "%032llx",
                  static_cast<unsigned long long>(0x5ec7e7000 + next_upload_));
    std::string url = "/uploads/" + std::string(secret) + "/" + *name;
    Json body{{"id", next_upload_++},
              {"alt", *name},
              {"url", url},
              {"full_path", "/-/project/602" + url},
              {"markdown", "[" + *name + "](" + url + ")"}};
    return JsonReply(201, body);
  }

  auto issue_path = IssueIid(rest);
  if (!issue_path) return Message(404, "message", "404 Not Found");
  auto [iid, tail] = *issue_path;
  auto it = issues_.find(iid);
  // A well-formed issue path with no such issue gets 404.
  if (it == issues_.end()) return Message(404, "message", "404 Not found");
  FakeIssue& issue = it->second;

  if (tail.empty() && request.method == "GET") {
    FakeReply r;
    r.body = IssueJsonLocked(issue);
    return r;
  }
  // Only description is taken from the body; every other field is ignored.
  if (tail.empty() && request.method == "PUT") {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return Message(400, "error", "invalid JSON");
    }
    if (body.contains("description") && body["description"].is_string()) {
      issue.description = body["description"].get<std::string>();
    }
    FakeReply r;
    r.body = IssueJsonLocked(issue);
    return r;
  }
  // Note ids come from next_note_, and the note timestamps are fixed.
  if (tail == "/notes" && request.method == "POST") {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("body") ||
        !body["body"].is_string()) {
      return Message(400, "error", "body is missing");
    }
    issue.notes.push_back(body["body"].get<std::string>());
    Json note{{"id", next_note_++},
              {"type", nullptr},
              {"body", issue.notes.back()},
              {"author", User(7, "robot")},
              {"created_at", "2024-03-05T07:08:09.000Z"},
              {"updated_at", "2024-03-05T07:08:09.000Z"},
              {"system", false},
              {"noteable_id", 1000 + iid},
              {"noteable_type", "Issue"},
              {"noteable_iid", iid}};
    return JsonReply(201, note);
  }
  return Message(404, "message", "404 Not Found");
}

// The caller must hold mu_. id is 1000 + iid, web_url and _links carry the fake's own port through
// base_url, and closed_at and closed_by are set only for state "closed".
std::string FakeGitlab::IssueJsonLocked(const FakeIssue& issue) const {
  std::string iid = std::to_string(issue.iid);
  bool closed = issue.state == "closed";
  Json labels = Json::array();
  for (const std::string& l : issue.labels) labels.push_back(l);
  Json j{
      {"id", 1000 + issue.iid},
      {"iid", issue.iid},
      {"project_id", 602},
      {"title", issue.title},
      {"description", issue.description},
      {"state", issue.state},
      {"created_at", "2024-03-05T07:08:09.123Z"},
      {"updated_at", "2024-03-05T08:00:00.000+08:00"},
      {"closed_at", closed ? Json("2024-03-06T01:02:03.000Z") : Json(nullptr)},
      {"closed_by", closed ? User(8, "closer") : Json(nullptr)},
      {"labels", labels},
      {"milestone", nullptr},
      {"assignees", Json::array()},
      {"author", User(7, "robot")},
      {"type", "ISSUE"},
      {"assignee", nullptr},
      {"user_notes_count", issue.notes.size()},
      {"merge_requests_count", 0},
      {"upvotes", 0},
      {"downvotes", 0},
      {"due_date", nullptr},
      {"confidential", false},
      {"discussion_locked", nullptr},
      {"issue_type", "issue"},
      {"web_url", base_url() + "tulm/QV/-/issues/" + iid},
      {"time_stats",
       {{"time_estimate", 0},
        {"total_time_spent", 0},
        {"human_time_estimate", nullptr},
        {"human_total_time_spent", nullptr}}},
      {"task_completion_status", {{"count", 0}, {"completed_count", 0}}},
      {"has_tasks", false},
      {"_links",
       {{"self", base_url() + "api/v4/projects/602/issues/" + iid},
        {"notes", base_url() + "api/v4/projects/602/issues/" + iid + "/notes"},
        {"award_emoji",
         base_url() + "api/v4/projects/602/issues/" + iid + "/award_emoji"},
        {"project", base_url() + "api/v4/projects/602"},
        {"closed_as_duplicate_of", nullptr}}},
      {"references",
       {{"short", "#" + iid},
        {"relative", "#" + iid},
        {"full", "tulm/QV#" + iid}}},
      {"severity", "UNKNOWN"},
      {"subscribed", true},
      {"moved_to_id", nullptr},
      {"service_desk_reply_to", nullptr}};
  return Dump(j);
}

// The handler captures this, so the HeldCall must outlive every call routed to it. The wait does
// not watch the fake's stopping_, so the fake's destructor waits for a held worker until Release
// or bound; answer runs in either case.
HeldCall::HeldCall(FakeGitlab& gitlab, const std::string& method,
                   const std::string& path, std::function<FakeReply()> answer,
                   std::chrono::milliseconds bound) {
  gitlab.SetHandler(
      method, path,
      [this, answer = std::move(answer), bound](const RecordedRequest&) {
        {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, bound, [this] { return released_; });
        }
        return answer();
      });
}

// The flag stays set, so later calls pass straight through and repeated Release calls change
// nothing.
void HeldCall::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

}  // namespace fakes
