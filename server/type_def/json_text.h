#pragma once
// Text-level pieces of the JSON codec: the output buffer and string escaping
// of replies, UTF-8 repair, and the integer readings of number literals and
// decimal texts. Used by json_codec.h; exposed for its templates and for
// tests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text_buffer.h"

namespace type_def::detail {

// The one output buffer an encoding writes into: the text grows inside a
// std::string or a platform::TextBuffer sized ahead (from a size estimate,
// doubling when it runs out), so a value is written with a capacity check and
// a copy, never through a temporary string. The target holds exactly the
// written text again once the writer is gone. A TextBuffer target grows
// without zero-filling (large replies); a std::string one zero-fills the room
// it adds. One writer per target at a time; not thread-safe.
class JsonWriter {
 public:
  // Appends to `out` (its text so far is kept), with room for `estimate` more
  // bytes ready.
  JsonWriter(std::string& out, std::size_t estimate)
      : string_(&out), pos_(out.size()) {
    out.resize(pos_ + estimate);
    data_ = out.data();
    capacity_ = out.size();
  }
  JsonWriter(platform::TextBuffer& out, std::size_t estimate)
      : buffer_(&out), pos_(out.size()) {
    out.Reserve(pos_ + estimate);
    data_ = out.data();
    capacity_ = out.capacity();
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter() {
    if (string_ != nullptr) {
      string_->resize(pos_);
    } else {
      buffer_->Resize(pos_);
    }
  }

  // Room for `n` more bytes at the returned position; Advance by what was
  // written there.
  char* Room(std::size_t n) {
    if (capacity_ - pos_ < n) Grow(n);
    return data_ + pos_;
  }
  void Advance(std::size_t n) { pos_ += n; }
  // Bytes of the text so far.
  std::size_t size() const { return pos_; }

  void Put(char c) {
    *Room(1) = c;
    ++pos_;
  }
  void Put(std::string_view s) {
    // An empty view may have no data at all, which memcpy must not get.
    if (s.empty()) return;
    std::memcpy(Room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  void PutInt(std::int64_t v);

 private:
  void Grow(std::size_t n);

  std::string* string_ = nullptr;
  platform::TextBuffer* buffer_ = nullptr;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t pos_;
};

// Writes s as a JSON string, as AppendJsonString does.
void PutJsonString(JsonWriter& w, std::string_view s);

// Length (1-4) of the well-formed UTF-8 sequence at the start of s, or 0 when s
// starts with a byte that begins none (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, truncated sequence). s must not be empty.
std::size_t Utf8SequenceLength(std::string_view s);

// Writes s with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, one replacement per byte. Returns false, leaving out
// untouched, when s is already well-formed.
bool RepairUtf8(std::string_view s, std::string& out);

// Appends s as a JSON string: quoted; '"' and '\' escaped; control characters
// as \b \f \n \r \t or \u00xx; "<", ">" and "&" as \u003c, \u003e and \u0026;
// every byte of ill-formed UTF-8 as U+FFFD. Never fails.
void AppendJsonString(std::string& out, std::string_view s);

// Reads a JSON number literal as an integer: no fraction, no exponent, within
// [min, max]. Returns false otherwise (v untouched).
bool ReadIntLiteral(std::string_view literal, std::int64_t min,
                    std::int64_t max, std::int64_t& v);

enum class DecimalResult { kOk, kSyntax, kRange };

// Reads a text as a decimal 64-bit signed integer after removing white space
// (ASCII and Unicode spaces) at both ends: an optional "+" or "-", then decimal
// digits only.
DecimalResult ReadDecimalText(std::string_view text, std::int64_t& v);

// The text quoted for an error message: JSON-escaped (without the <>& escapes),
// cut after 64 bytes with "..." so that an error about a huge value stays a
// short log line.
std::string QuoteForError(std::string_view text);

}  // namespace type_def::detail
