#include "service/tracker/tracker_http.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "conf/config.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/format.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/text.h"
#include "service/tracker/tracker.h"
#include "service/tracker/tracker_test_hooks.h"

namespace service {

namespace detail {
namespace {

platform::HookSlot<std::optional<TrackerAddress>> address_override;
platform::HookSlot<std::optional<std::chrono::milliseconds>>
    stall_limit_override;

std::optional<TrackerAddress> HookAddress() { return address_override.Get(); }

std::chrono::milliseconds StallLimit() {
  return stall_limit_override.Get().value_or(kTrackerStallLimit);
}

std::string TrackerToken() {
  if (auto hook = HookAddress()) return hook->token;
  return conf::TrackerToken();
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's global set-up is not safe to race with itself on every build, so
// it runs once before the first handle.
CURL* NewHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// The method in title case ("Post", "Get"), as the error texts of the tracker
// calls name it.
std::string MethodWord(const std::string& method) {
  std::string word = platform::AsciiLower(method);
  if (!word.empty()) word[0] = platform::AsciiUpper(word[0]);
  return word;
}

struct Transfer {
  // The connection's sockets open now (more than one only while a host's
  // addresses are tried side by side).
  std::vector<curl_socket_t> socks;
  TrackerReply reply;
  bool header_done = false;  // the header of a final (non-1xx) reply ended
  long last_status = 0;
  bool too_large = false;

  FileBody* file = nullptr;
  std::int64_t offset = 0;  // position in prefix + file + suffix
  bool read_failed = false;

  std::chrono::nanoseconds stall_limit{0};
  std::chrono::steady_clock::time_point last_move;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 201 Created": the code follows the first blank.
    std::size_t blank = line.find(' ');
    long code = 0;
    for (std::size_t k = blank == std::string_view::npos ? line.size()
                                                         : blank + 1;
         k < line.size() && line[k] >= '0' && line[k] <= '9' && code < 1000;
         ++k) {
      code = code * 10 + (line[k] - '0');
    }
    t->last_status = code;
    t->header_done = false;
  } else if (line == "\r\n" || line == "\n") {
    if (t->last_status >= 200) t->header_done = true;
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (t->reply.body.size() + len > kTrackerMaxReplyBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->reply.body.append(data, len);
  return len;
}

// Hands curl the next bytes of prefix + file + suffix.
std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  FileBody& body = *t->file;
  std::size_t room = size * n;
  auto prefix_len = static_cast<std::int64_t>(body.prefix.size());
  auto file_end = prefix_len + body.size;
  auto total = file_end + static_cast<std::int64_t>(body.suffix.size());
  std::size_t put = 0;
  while (put < room && t->offset < total) {
    if (t->offset < prefix_len) {
      std::size_t k = std::min<std::size_t>(room - put, prefix_len - t->offset);
      std::memcpy(buf + put, body.prefix.data() + t->offset, k);
      put += k;
      t->offset += static_cast<std::int64_t>(k);
    } else if (t->offset < file_end) {
      std::size_t want =
          std::min<std::size_t>(room - put, file_end - t->offset);
      ssize_t got;
      do {
        got = ::pread(body.fd, buf + put, want, t->offset - prefix_len);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        // A file that ends before the size promised in Content-Length cannot
        // be sent whole; neither can one that fails to read.
        body.read_error = got == 0 ? platform::Error::Msg("unexpected EOF")
                                   : platform::Error::FromErrno("read", errno);
        t->read_failed = true;
        return CURL_READFUNC_ABORT;
      }
      put += static_cast<std::size_t>(got);
      t->offset += got;
    } else {
      std::size_t k = std::min<std::size_t>(room - put, total - t->offset);
      std::memcpy(buf + put, body.suffix.data() + (t->offset - file_end), k);
      put += k;
      t->offset += static_cast<std::int64_t>(k);
    }
  }
  return put;
}

// Bytes of an upload that the peer has acknowledged: what libcurl handed to
// the socket less what still waits in its send queue. The kernel takes
// megabytes into that queue at once, so the bytes handed over alone would
// stand still while a slow link drains them.
curl_off_t AckedBytes(const Transfer& t, curl_off_t handed) {
  int queued = 0;
  if (t.socks.size() != 1 || ::ioctl(t.socks[0], SIOCOUTQ, &queued) != 0) {
    return handed;
  }
  return handed - queued;
}

// The connection's socket, made as libcurl would make it, except that client
// connections holding the descriptors give way to it.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  (void)platform::RetryAfterRelief([&] {
    sock = ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                    address->protocol);
    return sock < 0 ? errno : 0;
  });
  return sock;
}

// Notes each socket libcurl opens, and forgets it when libcurl closes it, so
// AckedBytes never asks a descriptor that was closed (and maybe reused).
int OnSocket(void* p, curl_socket_t sock, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN)
    static_cast<Transfer*>(p)->socks.push_back(sock);
  return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* p, curl_socket_t sock) {
  auto& socks = static_cast<Transfer*>(p)->socks;
  socks.erase(std::remove(socks.begin(), socks.end(), sock), socks.end());
  return ::close(sock);
}

// Called by libcurl about once a second while idle, more often while bytes
// move: a transfer is stalled once no byte has been received and none
// acknowledged by the peer for the stall limit. Time comes from the clock
// seam so tests can move it.
int OnProgress(void* p, curl_off_t, curl_off_t down, curl_off_t,
               curl_off_t handed) {
  auto* t = static_cast<Transfer*>(p);
  auto now = platform::GetClock().SteadyNow();
  curl_off_t up = AckedBytes(*t, handed);
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_move = now;
    return 0;
  }
  if (now - t->last_move >= t->stall_limit) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool HasControlChar(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Why the transfer failed, as the client's own text after `prefix`. A
// tracker that could not be reached at all gives kUnavailable, a stalled
// transfer kTimeout.
platform::Error TransferError(const std::string& prefix, CURLcode code,
                              const Transfer& t, const char* errbuf) {
  std::string detail = errbuf[0] != '\0'
                           ? std::string(errbuf)
                           : std::string(curl_easy_strerror(code));
  if (t.stalled) {
    return platform::Error::Timeout(prefix + "no progress for " +
                                    platform::DurationText(t.stall_limit) +
                                    ", request aborted");
  }
  if (t.too_large) {
    return platform::Error::Msg(prefix + "reply body larger than " +
                                std::to_string(kTrackerMaxReplyBody >> 20) +
                                " MiB");
  }
  if (t.read_failed) {
    return platform::Error::Msg(prefix + "reading the request body failed");
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    // No limit is set on the request as a whole, so a timeout can only be the
    // connection attempt's.
    case CURLE_OPERATION_TIMEDOUT:
      return platform::Error::Unavailable(prefix +
                                          "unreachable host: " + detail);
    default:
      return platform::Error::Msg(prefix + detail);
  }
}

using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines of `request` behind the token's, into `headers`. False when
// libcurl cannot take one.
bool BuildHeaders(const std::string& token, const TrackerRequest& request,
                  SlistPtr& headers) {
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  // "PRIVATE-TOKEN;" is how libcurl sends a header with an empty value.
  bool ok = add_header(token.empty() ? std::string("PRIVATE-TOKEN;")
                                     : "PRIVATE-TOKEN: " + token);
  for (const std::string& line : request.headers) ok = ok && add_header(line);
  // libcurl would otherwise ask a large upload for "100-continue" first.
  if (request.method != "GET") ok = ok && add_header("Expect:");
  return ok;
}

// What every request sets: the address and protocol, the limits, and the
// callbacks that fill `t`.
void SetTransferOptions(CURL* h, const std::string& url, curl_slist* headers,
                        Transfer& t, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The token header would follow a redirect to any host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(kTrackerConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &t);
}

// The method, and the body of any but a GET: the request's own bytes, or
// prefix + file + suffix read as they are sent.
void SetMethodAndBody(CURL* h, const TrackerRequest& request, Transfer& t) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.file_body != nullptr) {
    const FileBody& body = *request.file_body;
    curl_easy_setopt(
        h, CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(body.prefix.size() + body.suffix.size()) +
            static_cast<curl_off_t>(body.size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
}

}  // namespace
}  // namespace detail

std::string GitlabBaseUrl() {
  std::string base;
  if (auto hook = detail::HookAddress()) {
    base = hook->base_url;
  } else {
    base = conf::TrackerBaseUrl();
  }
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

namespace detail {

platform::Error NoTrackerBaseUrl() {
  return platform::Error::Msg(
      "tracker address not configured: set tracker_base_url in "
      "conf/app.conf");
}

platform::Result<TrackerReply> PerformTrackerRequest(
    const TrackerRequest& request) {
  // User name and password in the address are credentials: the error shows
  // the address without them, and without a sign that there were any.
  const std::string shown_url = MethodWord(request.method) + " \"" +
                                WithoutUserInfo(request.url) + "\": ";
  auto fail = [&](const std::string& reason) {
    return platform::Error::Msg(shown_url + reason);
  };

  std::string token = TrackerToken();
  // The token goes into a header line; a line break would split it.
  if (HasControlChar(token)) {
    return fail("tracker_token in conf/app.conf holds a control character");
  }
  SlistPtr headers;
  if (!BuildHeaders(token, request, headers)) {
    return fail("cannot build the request headers");
  }

  // Declared before the handle: libcurl uses them (and calls back, closing a
  // kept connection) until the handle is cleaned up.
  Transfer t;
  t.file = request.file_body;
  t.stall_limit = StallLimit();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlDeleter> handle(NewHandle());
  if (!handle) return fail("cannot create an HTTP client handle");
  CURL* h = handle.get();
  SetTransferOptions(h, request.url, headers.get(), t, errbuf);
  SetMethodAndBody(h, request, t);

  t.last_move = platform::GetClock().SteadyNow();
  CURLcode code;
  {
    platform::GateRelease idle;
    code = curl_easy_perform(h);
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.reply.status = status;
    return std::move(t.reply);
  }
  if (t.header_done) {
    // The reply had begun: the caller decides what a cut-off body means.
    t.reply.status = t.last_status;
    t.reply.body_error = TransferError("", code, t, errbuf);
    return std::move(t.reply);
  }
  return TransferError(shown_url, code, t, errbuf);
}

std::string StatusText(long status) {
  // The reason phrases of the standard status codes.
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status)
      return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status) + " status code " + std::to_string(status);
}

std::string BodyForError(std::string_view body) {
  constexpr std::size_t kMax = 4096;
  if (body.size() <= kMax) return platform::EscapeControlChars(body);
  std::size_t n = kMax;
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return platform::EscapeControlChars(body.substr(0, n)) + "...";
}

std::optional<TrackerAddress> SetTrackerAddressForTest(
    std::optional<TrackerAddress> address) {
  return address_override.Exchange(std::move(address));
}

std::optional<std::chrono::milliseconds> SetTrackerStallLimitForTest(
    std::optional<std::chrono::milliseconds> limit) {
  return stall_limit_override.Exchange(limit);
}

}  // namespace detail

}  // namespace service
