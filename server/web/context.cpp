/*
 * Implements the request lookups, the response builders and URL decoding. Request lookups scan
 * their lists in order: header names match without regard to case, query names match exactly.
 * Response keeps its headers as an ordered list of pairs. SetHeader and AddHeader pass every value
 * through SafeHeaderValue before storing it. The body is a list of pieces: text, a TextBuffer, or
 * a range of a shared OpenFile. BodySize adds up their sizes. ParseQuery splits the raw query and
 * runs each name and value through PercentDecode, dropping any pair that fails.
 */
#include "web/context.h"

#include <unistd.h>

#include <algorithm>

#include "platform/text.h"

namespace web {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return platform::EqualsIgnoreCase(a, b);
}

// The first match wins, so a later header with the same name is never returned.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [key, value] : query) {
    // The comparison is case-sensitive, unlike header names. An absent parameter and one given as
    // "a=" both yield "".
    if (key == name) return value;
  }
  return {};
}

namespace {

// Each bad byte is replaced rather than removed, so the length stays the same: "a\r\nb" becomes "a
// b".
std::string SafeHeaderValue(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return value;
}

}  // namespace

void Response::SetHeader(std::string_view name, std::string value) {
  value = SafeHeaderValue(std::move(value));
  // The first matching header keeps its place in the list and takes the new value.
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (EqualsIgnoreCase(it->first, name)) {
      it->second = std::move(value);
      // Later duplicates would contradict the new value.
      headers_.erase(std::remove_if(it + 1, headers_.end(),
                                    [&](const auto& h) {
                                      return EqualsIgnoreCase(h.first, name);
                                    }),
                     headers_.end());
      return;
    }
  }
  // With no match, the header goes to the end of the list.
  headers_.emplace_back(std::string(name), std::move(value));
}

// Existing headers of the same name are kept, so a reply can carry several.
void Response::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), SafeHeaderValue(std::move(value)));
}

void Response::RemoveHeader(std::string_view name) {
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                [&](const auto& h) {
                                  return EqualsIgnoreCase(h.first, name);
                                }),
                 headers_.end());
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void Response::AppendBody(std::string text) {
  // Marks the reply as written even when `text` is empty.
  written_ = true;
  BodyPiece piece;
  piece.text = std::move(text);
  body_.push_back(std::move(piece));
}

void Response::AppendFile(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                          std::uint64_t length) {
  written_ = true;
  BodyPiece piece;
  piece.file = std::move(file);
  piece.offset = offset;
  piece.length = length;
  body_.push_back(std::move(piece));
}

std::uint64_t Response::BodySize() const {
  std::uint64_t total = 0;
  // A file piece counts its range length; any other piece counts its text bytes.
  for (const auto& piece : body_) total += piece.size();
  return total;
}

void Response::Send(int status, std::string content_type, std::string text) {
  // The body is cleared before the text is appended, so earlier pieces are dropped. Headers other
  // than Content-Type are kept.
  SetStatus(status);
  SetHeader("Content-Type", std::move(content_type));
  ClearBody();
  AppendBody(std::move(text));
}

void Response::Send(int status, std::string content_type,
                    platform::TextBuffer text) {
  SetStatus(status);
  SetHeader("Content-Type", std::move(content_type));
  ClearBody();
  // The piece is built here rather than through AppendBody; SetStatus has already set written_.
  BodyPiece piece;
  piece.block = std::move(text);
  body_.push_back(std::move(piece));
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

platform::Result<std::string> PercentDecode(std::string_view text,
                                            bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The condition holds only when both hex digits are inside the text. For example, "%4" (size
      // 2, i 0) fails because 2 < 2 is false, while "%41" decodes to 'A' (4*16+1 = 65).
      int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // The error quotes at most three characters, starting at the '%'.
        std::size_t end = std::min(text.size(), i + 3);
        return platform::Error::Msg("invalid URL escape \"" +
                                    std::string(text.substr(i, end - i)) +
                                    "\"");
      }
      // "%00" puts a NUL byte into the output.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's ++i then moves past them.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view raw_query) {
  QueryParams params;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view()
                                              : raw_query.substr(amp + 1);
    // "&&" yields an empty pair, and "a=1;b=2" is dropped whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits the pair: "a=b=c" gives ("a", "b=c"), and "flag" gives ("flag",
    // "").
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto decoded_name = PercentDecode(name, true);
    auto decoded_value = PercentDecode(value, true);
    if (!decoded_name.ok() || !decoded_value.ok()) continue;
    params.emplace_back(std::move(*decoded_name), std::move(*decoded_value));
  }
  return params;
}

}  // namespace web
