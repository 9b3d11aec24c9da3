#include "controllers/query_params.h"

#include <limits>

namespace controllers {

std::int64_t ParseQueryInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The magnitude is gathered unsigned, so INT64_MIN's digits fit; once past
  // the range the rest is still checked to be digits, because a malformed
  // text counts as 0 whatever its length.
  constexpr std::uint64_t kMaxMagnitude =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  bool beyond = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (beyond) continue;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      beyond = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (beyond) return std::numeric_limits<std::int64_t>::min();
    // 0 - magnitude in unsigned arithmetic is the two's complement, which
    // holds INT64_MIN too.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (beyond || magnitude > kMaxMagnitude - 1)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t QueryInt(const web::Request& request, std::string_view name) {
  return ParseQueryInt(request.QueryValue(name));
}

std::string QueryText(const web::Request& request, std::string_view name,
                      std::string_view fallback) {
  std::string value = request.QueryValue(name);
  if (value.empty()) return std::string(fallback);
  return value;
}

}  // namespace controllers
