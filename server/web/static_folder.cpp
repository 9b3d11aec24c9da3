#include "web/static_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/descriptors.h"
#include "platform/path.h"
#include "web/file_serve.h"

namespace web {
namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `s` with every byte at an index k for which keep(k) is false written as %XX.
template <class Keep>
std::string PercentEscape(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (keep(k)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

// A ":" in the first element would read as a scheme, so it is escaped too.
std::string PathEscape(std::string_view s) {
  return PercentEscape(s, [&](std::size_t k) {
    return IsAsciiAlnum(s[k]) ||
           std::string_view("-_.~/").find(s[k]) != std::string_view::npos;
  });
}

namespace {

// `raw` (a path or query as the client sent it) with every byte outside the
// characters a URL may carry unescaped written as %XX. Escapes already in it
// stay as they are, so the Location names what the client asked for and
// cannot hold a blank, a quote or a line break.
std::string EscapeForUrl(std::string_view raw, bool query) {
  return PercentEscape(raw, [&](std::size_t k) {
    char c = raw[k];
    if (c == '%')
      return k + 2 < raw.size() && IsHexDigit(raw[k + 1]) &&
             IsHexDigit(raw[k + 2]);
    return IsAsciiAlnum(c) ||
           std::string_view("-._~!$&'()*+,;=:@/").find(c) !=
               std::string_view::npos ||
           (query && c == '?');
  });
}

// Redirects to the received path with its trailing slashes replaced: one
// added when `add_slash`, else all of them (written plainly or as %2F)
// removed. Built from the path as received rather than the decoded one, so a
// decoded CR or LF never reaches the header.
void Redirect(const Request& request, Response& response, bool add_slash) {
  std::string_view raw = request.raw_path;
  if (!add_slash) {
    for (;;) {
      if (raw.size() > 1 && raw.back() == '/') {
        raw.remove_suffix(1);
      } else if (raw.size() > 3 && raw[raw.size() - 3] == '%' &&
                 raw[raw.size() - 2] == '2' &&
                 (raw.back() == 'f' || raw.back() == 'F')) {
        raw.remove_suffix(3);
      } else {
        break;
      }
    }
  }
  std::string location = EscapeForUrl(raw, /*query=*/false);
  if (add_slash) location += '/';
  if (!request.raw_query.empty())
    location += "?" + EscapeForUrl(request.raw_query, /*query=*/true);
  response.SetHeader("Location", location);
  response.Send(
      301, "text/html; charset=utf-8",
      "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void ErrorReply(Response& response, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    response.Send(404, "text/plain; charset=utf-8", "404 page not found\n");
  } else if (err == EACCES || err == EPERM) {
    response.Send(403, "text/plain; charset=utf-8", "403 Forbidden\n");
  } else {
    response.Send(500, "text/plain; charset=utf-8",
                  "500 Internal Server Error\n");
  }
}

void ServeRegularFile(const Request& request, Response& response,
                      const std::string& path) {
  int fd = platform::OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrorReply(response, errno);
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrorReply(response, errno);
  ServeContent(request, response, std::move(file), platform::BaseName(path),
               st.st_mtime, static_cast<std::uint64_t>(st.st_size));
}

void ServeListing(Response& response, const std::string& folder) {
  DIR* dir = platform::OpenDir(folder.c_str());
  if (dir == nullptr) return ErrorReply(response, errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 &&
        S_ISDIR(st.st_mode))
      name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    html += "<a href=\"" + HtmlEscape(PathEscape(name)) + "\">" +
            HtmlEscape(name) + "</a>\n";
  }
  html += "</pre>\n";
  response.Send(200, "text/html; charset=utf-8", std::move(html));
}

}  // namespace

bool ServeStaticFolder(const Request& request, Response& response,
                       const StaticFolder& mapping, bool listings) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  const std::string& path = request.path;
  // The file calls would stop at a NUL and name another entry ("..%00" would
  // pass the cleaning below as an ordinary name and then open the parent): a
  // path holding one names nothing here.
  if (path.find('\0') != std::string::npos) return false;
  std::string_view rest;
  if (path == mapping.prefix) {
    rest = "";
  } else if (path.size() > mapping.prefix.size() &&
             path.compare(0, mapping.prefix.size(), mapping.prefix) == 0 &&
             path[mapping.prefix.size()] == '/') {
    rest = std::string_view(path).substr(mapping.prefix.size());
  } else {
    return false;
  }
  // Cleaning a rooted path resolves every ".." inside it, so the result stays
  // in the folder.
  std::string rooted = "/";
  rooted += rest;
  std::string relative = platform::CleanPath(rooted);
  std::string target =
      relative == "/" ? mapping.folder : mapping.folder + relative;

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return false;
  bool ends_with_slash = !path.empty() && path.back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!ends_with_slash) {
      Redirect(request, response, /*add_slash=*/true);
      return true;
    }
    std::string index = target + "/index.html";
    struct stat index_st {};
    if (::stat(index.c_str(), &index_st) == 0 && S_ISREG(index_st.st_mode)) {
      ServeRegularFile(request, response, index);
    } else if (listings) {
      ServeListing(response, target);
    } else {
      response.Send(403, "text/plain; charset=utf-8", "403 Forbidden\n");
    }
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (ends_with_slash) {
    Redirect(request, response, /*add_slash=*/false);
    return true;
  }
  ServeRegularFile(request, response, target);
  return true;
}

}  // namespace web
