#include "type_def/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace type_def::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What a byte of a text needs on its way into a JSON string.
enum ByteClass : std::uint8_t {
  kPlain = 0,  // copied as it is
  kEscape,     // '"', '\\' or a control character: always escaped
  kHtml,       // '<', '>', '&': escaped in replies
  kHigh,       // part of a multi-byte sequence: checked for well-formed UTF-8
};

constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = t['>'] = t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}

constexpr std::array<std::uint8_t, 256> kByteClass = MakeByteClasses();

// Writes the escape of the ASCII byte c (class kEscape, or kHtml when html).
void PutEscape(JsonWriter& w, unsigned char c) {
  char* d = w.Room(6);
  switch (c) {
    case '"':
    case '\\':
      d[0] = '\\';
      d[1] = static_cast<char>(c);
      w.Advance(2);
      return;
    case '\b':
      std::memcpy(d, "\\b", 2);
      w.Advance(2);
      return;
    case '\f':
      std::memcpy(d, "\\f", 2);
      w.Advance(2);
      return;
    case '\n':
      std::memcpy(d, "\\n", 2);
      w.Advance(2);
      return;
    case '\r':
      std::memcpy(d, "\\r", 2);
      w.Advance(2);
      return;
    case '\t':
      std::memcpy(d, "\\t", 2);
      w.Advance(2);
      return;
    default:
      std::memcpy(d, "\\u00", 4);
      d[4] = kHex[c >> 4];
      d[5] = kHex[c & 0xF];
      w.Advance(6);
  }
}

// The text of s escaped for a JSON string, without the quotes. Runs of bytes
// that need nothing are copied whole; well-formed UTF-8 is part of such a run.
template <bool kHtmlEscapes>
void PutEscaped(JsonWriter& w, std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes copied unchanged
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = kByteClass[b[i]];
    if (cls == kPlain || (!kHtmlEscapes && cls == kHtml)) {
      ++i;
      continue;
    }
    if (cls == kHigh) {
      std::size_t len = Utf8SequenceLength(s.substr(i));
      if (len != 0) {
        i += len;
        continue;
      }
    }
    w.Put(s.substr(run, i - run));
    if (cls == kHigh) {
      w.Put(kReplacement);
    } else {
      PutEscape(w, b[i]);
    }
    run = ++i;
  }
  w.Put(s.substr(run));
}

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Length of the Unicode white space character (other than ASCII) at the start
// of s, else 0.
std::size_t UnicodeSpaceAt(std::string_view s) {
  auto cp_len = Utf8SequenceLength(s);
  if (cp_len < 2) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::uint32_t cp = 0;
  if (cp_len == 2) {
    cp = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
  } else if (cp_len == 3) {
    cp = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
  } else {
    return 0;
  }
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
               (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? cp_len : 0;
}

// Length of the white space character that ends s, else 0.
std::size_t SpaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (UnicodeSpaceAt(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  if (n == 0) return 0;
  unsigned char c = b[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (b[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && b[1] >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && b[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool RepairUtf8(std::string_view s, std::string& out) {
  std::size_t i = 0;
  // Fast path: most bodies are well-formed, and then nothing is copied.
  while (i < s.size()) {
    std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 16);
  out.append(s.data(), i);
  while (i < s.size()) {
    std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return true;
}

void JsonWriter::PutInt(std::int64_t v) {
  char* d = Room(20);  // "-9223372036854775808"
  pos_ += static_cast<std::size_t>(std::to_chars(d, d + 20, v).ptr - d);
}

void JsonWriter::Grow(std::size_t n) {
  const std::size_t want = std::max(capacity_ * 2, pos_ + n);
  if (string_ != nullptr) {
    string_->resize(want);
    data_ = string_->data();
    capacity_ = string_->size();
  } else {
    buffer_->Resize(pos_);
    buffer_->Reserve(want);
    data_ = buffer_->data();
    capacity_ = buffer_->capacity();
  }
}

void PutJsonString(JsonWriter& w, std::string_view s) {
  w.Put('"');
  PutEscaped</*kHtmlEscapes=*/true>(w, s);
  w.Put('"');
}

void AppendJsonString(std::string& out, std::string_view s) {
  JsonWriter w(out, s.size() + 2);
  PutJsonString(w, s);
}

bool ReadIntLiteral(std::string_view literal, std::int64_t min,
                    std::int64_t max, std::int64_t& v) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t x = 0;
  auto [ptr, ec] =
      std::from_chars(literal.data(), literal.data() + literal.size(), x);
  if (ec != std::errc() || ptr != literal.data() + literal.size()) return false;
  if (x < min || x > max) return false;
  v = x;
  return true;
}

DecimalResult ReadDecimalText(std::string_view text, std::int64_t& v) {
  for (;;) {
    if (!text.empty() &&
        IsAsciiSpace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    } else if (std::size_t n = UnicodeSpaceAt(text); n != 0) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  while (std::size_t n = SpaceBefore(text)) text.remove_suffix(n);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return DecimalResult::kSyntax;
  for (char c : text) {
    if (c < '0' || c > '9') return DecimalResult::kSyntax;
  }
  // Accumulate towards the negative side, which holds one more value than the
  // positive.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : text) {
    int d = c - '0';
    if (acc < (kMin + d) / 10) return DecimalResult::kRange;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == kMin) return DecimalResult::kRange;
    acc = -acc;
  }
  v = acc;
  return DecimalResult::kOk;
}

std::string QuoteForError(std::string_view text) {
  constexpr std::size_t kMax = 64;
  bool cut = text.size() > kMax;
  if (cut) {
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  std::string out;
  {
    JsonWriter w(out, text.size() + 5);
    w.Put('"');
    PutEscaped</*kHtmlEscapes=*/false>(w, text);
    w.Put('"');
    if (cut) w.Put("...");
  }
  return out;
}

}  // namespace type_def::detail
