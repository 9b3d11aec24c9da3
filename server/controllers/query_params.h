#pragma once
// Query parameters as the handlers read them: integers by one rule for every
// route, texts as the HTTP layer decoded them. Of a repeated parameter the
// first value counts. Any thread; no shared state.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/context.h"

namespace controllers {

// A decimal 64-bit signed integer: an optional "+" or "-" followed by decimal
// digits only, nothing else (no blanks). A text that is not such a number,
// the empty text included, gives 0; a number beyond the 64-bit range gives the
// nearest bound (INT64_MAX or INT64_MIN).
std::int64_t ParseQueryInt(std::string_view text);

// The first value of the integer parameter `name` read with ParseQueryInt;
// 0 when absent.
std::int64_t QueryInt(const web::Request& request, std::string_view name);

// The first value of the text parameter `name`, or `fallback` when it is
// absent or empty.
std::string QueryText(const web::Request& request, std::string_view name,
                      std::string_view fallback);

}  // namespace controllers
