#pragma once
// ASCII helpers for keys, header names and other protocol texts: case,
// digits, trimming.
//
// Only the letters 'A'-'Z' and 'a'-'z' change case; every other byte, UTF-8
// sequences included, is kept as it is. Unlike std::tolower these never consult
// the C locale, so a key compares the same whatever locale the process runs
// under. Any thread; no shared state.

#include <string>
#include <string_view>

namespace platform {

// The byte with 'A'-'Z' mapped to 'a'-'z'; any other byte unchanged.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The byte with 'a'-'z' mapped to 'A'-'Z'; any other byte unchanged.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True for '0'-'9' only (std::isdigit may consult the locale).
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The ASCII white space: blank, tab, line feed, carriage return, form feed,
// vertical tab.
inline constexpr std::string_view kAsciiBlanks = " \t\n\r\f\v";

// `text` without the leading and trailing bytes that are in `blanks` (protocol
// texts differ in what they allow around a value: HTTP lists take blanks and
// tabs, INI lines any ASCII white space). A view into `text`.
std::string_view Trim(std::string_view text,
                      std::string_view blanks = kAsciiBlanks);

// A copy of the text with every ASCII letter in lower case.
std::string AsciiLower(std::string_view text);

// A copy of the text with every ASCII letter in upper case.
std::string AsciiUpper(std::string_view text);

// True when both texts have the same length and differ at most in the case of
// ASCII letters ("Content-Type" equals "content-type"; "É" never equals "é").
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A copy of the text with every control character (bytes below 0x20 and 0x7F)
// written as "\xNN" (two upper-case hex digits), so that outside text put
// into a log line or an error text can neither break the line nor forge a new
// one. Every other byte, UTF-8 sequences included, is kept as it is.
std::string EscapeControlChars(std::string_view text);

// EscapeControlChars appending to `out`, for a large text that should not be
// copied once more.
void AppendEscapedControlChars(std::string& out, std::string_view text);

}  // namespace platform
