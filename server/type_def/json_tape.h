#pragma once
// A parsed JSON text as a flat list of tokens ("tape"): every value is one
// token, a container token is followed by its members and knows where it ends,
// so a reader can skip a value it does not want in one step. Object members
// keep the body's order and duplicates. Building and reading the tape uses no
// recursion, so any nesting depth is safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace type_def::detail {

enum class JsonKind : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,  // text: the number literal as written
  kString,  // text: the decoded string
  kKey,     // text: the decoded key; the member's value follows
  kArray,   // count: elements; end: index after the last member token
  kObject,  // count: members; end: index after the last member token
};

struct JsonToken {
  // Text offset in the tape's store, or end index for containers.
  std::uint64_t pos;
  std::uint32_t len;  // text length, or member count for containers
  JsonKind kind;
};

class JsonTape {
 public:
  // Parses one complete JSON text (surrounding white space allowed; a leading
  // UTF-8 byte order mark is skipped). Bytes of ill-formed UTF-8 and escapes
  // of half a surrogate pair are read as U+FFFD; a number beyond the range of a
  // double keeps its literal. Returns ok, or the parse error's text
  // ("json: ..."), in which case the tape is empty. Never throws.
  platform::Error Parse(std::string_view text);

  std::size_t size() const { return tokens_.size(); }
  const JsonToken& at(std::size_t i) const { return tokens_[i]; }
  JsonKind kind(std::size_t i) const { return tokens_[i].kind; }
  // Text of a number, string or key token.
  std::string_view text(std::size_t i) const {
    return std::string_view(store_).substr(tokens_[i].pos, tokens_[i].len);
  }
  // Index of the token after the value that starts at i.
  std::size_t Next(std::size_t i) const {
    const JsonToken& t = tokens_[i];
    return (t.kind == JsonKind::kArray || t.kind == JsonKind::kObject)
               ? static_cast<std::size_t>(t.pos)
               : i + 1;
  }

  // Appends the compact JSON text of the value at i (strings escaped as in
  // replies).
  void AppendCompact(std::size_t i, std::string& out) const;

 private:
  friend class TapeBuilder;
  std::vector<JsonToken> tokens_;
  std::string store_;
};

}  // namespace type_def::detail
