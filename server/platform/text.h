#pragma once
// ASCII case helpers for keys, header names and other protocol texts.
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

}  // namespace platform
