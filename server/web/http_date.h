#pragma once
// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), always in UTC, to the second.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The IMF-fixdate form of `t` (seconds since the epoch).
std::string FormatHttpDate(std::time_t t);

// Parses the three forms a client may send (IMF-fixdate, RFC 850, asctime);
// nullopt when the text is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace web
