#pragma once
// Text-level pieces of the JSON codec: string escaping for replies, UTF-8
// repair, and the integer readings of number literals and decimal texts. Used
// by json_codec.h; exposed for its templates and for tests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace type_def::detail {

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
