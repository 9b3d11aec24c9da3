/*
 * Tests the ASCII-only text helpers: case mapping, case-blind comparison, escaping of control
 * bytes and trimming. Each is checked against a table of inputs and wanted outputs. Each helper is
 * expected to change only ASCII bytes and pass every other byte through as it is.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text.h"

namespace {

using namespace std::string_literals;

// The bytes right beside the letter ranges ('@' '[' '`' '{') catch an
// off-by-one bound and a "set bit 0x20" shortcut; the high bytes (a UTF-8 "É"
// and a lone Latin-1 one) must pass through whatever the locale.
TEST(PlatformText, LowerAndUpperChangeOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  };
  // The last case uses std::string literals so the embedded NUL stays in the string; a helper that
  // stopped at the NUL would drop the "B" after it.
  const Case kCases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"AZaz09", "azaz09", "AZAZ09"},
      {"@[`{", "@[`{", "@[`{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
      {"\xC9X", "\xC9x", "\xC9X"},
      {"a\0B"s, "a\0b"s, "A\0B"s},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(platform::AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(platform::AsciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(PlatformText, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case kCases[] = {
      {"", "", true},
      {"Expect", "expect", true},
      {"CONTENT-LENGTH", "content-length", true},
      {"ReportId", "reportID", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": not ASCII letters
      {"\xC3\x89", "\xC3\x89", true},
  };
  // Each pair is checked in both orders, so the comparison must be symmetric; the unequal-length
  // cases catch a compare that only looks as far as the shorter string.
  for (const Case& c : kCases) {
    EXPECT_EQ(platform::EqualsIgnoreCase(c.a, c.b), c.equal)
        << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(platform::EqualsIgnoreCase(c.b, c.a), c.equal)
        << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(PlatformText, EscapeControlChars) {
  struct Case {
    std::string_view in, out;
  };
  // Control bytes here are 0x00 to 0x1F and 0x7F, written as a backslash, "x" and two upper-case
  // hex digits; every other byte, backslashes and bytes above 0x7F included, is copied unchanged.
  const Case kCases[] = {
      {"plain text, 【中文】 <&>", "plain text, 【中文】 <&>"},
      {"a\nb\r\n", "a\\x0Ab\\x0D\\x0A"},
      {std::string_view("\0\x1F\x7F", 3), "\\x00\\x1F\\x7F"},
      {"\t", "\\x09"},
      {"\x80\xFF", "\x80\xFF"},  // bytes above DEL stay
      {"", ""},
      {"C:\\x0a\\", "C:\\x0a\\"},  // a backslash is no control character
      {"\x1B[31mred", "\\x1B[31mred"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(platform::EscapeControlChars(c.in), c.out);
    // The append form must add to what the string already holds, not replace it, and must produce
    // the same text as the returning form.
    std::string appended = "kept ";
    platform::AppendEscapedControlChars(appended, c.in);
    EXPECT_EQ(appended, "kept " + std::string(c.out));
  }
}

TEST(PlatformText, TrimTakesOnlyTheGivenBlanks) {
  struct Case {
    std::string_view text, blanks, want;
  };
  // The blanks argument is a set of bytes stripped from both ends only; bytes inside the text
  // stay, as the space in "a b" does, and a text made only of blanks trims to empty.
  const Case kCases[] = {
      {"  a b  ", platform::kAsciiBlanks, "a b"},
      {"\t\r\n\f\va\v\f\n\r\t", platform::kAsciiBlanks, "a"},
      {"   ", platform::kAsciiBlanks, ""},
      {"", platform::kAsciiBlanks, ""},
      {" \ta\t ", " \t", "a"},
      {" \ta\t ", " ", "\ta\t"},  // a tab stays where only blanks go
      {"\xC2\xA0"
       "a",
       platform::kAsciiBlanks,
       "\xC2\xA0"
       "a"},  // not ASCII
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(platform::Trim(c.text, c.blanks), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(platform::Trim(" x \n"), "x") << "all ASCII white space by default";
  // IsDigit accepts only '0' to '9': the bytes just outside that range, and a high byte that is
  // negative as a signed char, must give false.
  EXPECT_TRUE(platform::IsDigit('0') && platform::IsDigit('9'));
  EXPECT_FALSE(platform::IsDigit('/') || platform::IsDigit(':') ||
               platform::IsDigit('\xD9'));
}

}  // namespace
