#pragma once
// One HTTP exchange as filters and handlers see it: the parsed request and the
// reply being built. A reply is buffered in the Context and sent by the server
// once the handler returns. A Context belongs to the thread of its connection;
// nothing in it is shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/text_buffer.h"

namespace web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The query parameters in the order they appear, names and values decoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // exactly as sent ("GET", "POST", ...)
  std::string target;     // the request target as sent
  std::string raw_path;   // the path as sent (still percent-encoded)
  std::string path;       // percent-decoded path, without the query
  std::string raw_query;  // the text after "?", undecoded
  QueryParams query;
  HeaderList headers;     // names as sent
  std::string body;       // complete; empty for GET and HEAD
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string QueryValue(std::string_view name) const;
};

// A file opened for a reply; closed when the last piece that refers to it is
// gone.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// A part of a reply body: text (in `text`, or in `block` for a large text
// built in one pass), or a byte range of an open file.
struct BodyPiece {
  std::string text;
  platform::TextBuffer block;
  std::shared_ptr<OpenFile> file;  // set for a file range
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t size() const { return file ? length : bytes().size(); }
  // The text of a piece that is not a file range.
  std::string_view bytes() const {
    return block.size() > 0 ? block.view() : std::string_view(text);
  }
};

class Response {
 public:
  int status() const { return status_; }
  // True once a status or body has been set by anyone.
  bool written() const { return written_; }
  void SetStatus(int status) {
    status_ = status;
    written_ = true;
  }

  // Header values may carry text from outside (a file name, a path): a CR, LF
  // or NUL in `value` is written as a blank, so no value can end its line and
  // add a header or a body of its own.
  // Replaces every header of that name (any case).
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  void RemoveHeader(std::string_view name);
  std::optional<std::string> Header(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }

  void AppendBody(std::string text);
  void AppendFile(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                  std::uint64_t length);
  void ClearBody() { body_.clear(); }
  const std::vector<BodyPiece>& body() const { return body_; }
  std::uint64_t BodySize() const;

  // A whole reply: status, Content-Type and the text as body (Content-Length is
  // set when sent).
  void Send(int status, std::string content_type, std::string text);
  // The same with a text built in a TextBuffer, sent from there; its memory
  // goes when the reply is gone.
  void Send(int status, std::string content_type, platform::TextBuffer text);

 private:
  int status_ = 200;
  bool written_ = false;
  HeaderList headers_;
  std::vector<BodyPiece> body_;
};

struct Context {
  Request request;
  Response response;
};

// Decodes %XX escapes (and "+" as a blank when `plus_is_space`). Error on a bad
// escape.
platform::Result<std::string> PercentDecode(std::string_view text,
                                            bool plus_is_space);

// Splits a query text at "&" into decoded name/value pairs in order. A pair
// with a bad escape or a ";" in it is skipped, as is an empty one.
QueryParams ParseQuery(std::string_view raw_query);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace web
