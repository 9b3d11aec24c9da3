/*
 * Byte-wise ASCII case mapping, trimming and control-character escaping built on the header's
 * constexpr AsciiLower and AsciiUpper.
 */
#include "platform/text.h"

namespace platform {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Case mapping keeps the length, so texts of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (AsciiLower(a[k]) != AsciiLower(b[k])) return false;
  }
  return true;
}

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControlChars(out, text);
  return out;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  std::size_t b = text.find_first_not_of(blanks);
  // Empty input or input of blanks only gives an empty view.
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(blanks);
  return text.substr(b, e - b + 1);
}

void AppendEscapedControlChars(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t k = 0; k < text.size(); ++k) {
    auto b = static_cast<unsigned char>(text[k]);
    if (b >= 0x20 && b != 0x7F) continue;
    // Runs of ordinary bytes are appended in one piece each; "a\nb" becomes "a\x0Ab".
    out.append(text, run, k - run);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    run = k + 1;
  }
  // The tail after the last control byte, or the whole text when there is none.
  out.append(text, run, text.size() - run);
}

}  // namespace platform
