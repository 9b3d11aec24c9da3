/*
 * Splits the joined Transfer-Encoding values on commas, trims blanks and tabs, checks each
 * element's characters, then requires exactly one "chunked" and that it come last.
 */
#include "web/transfer_coding.h"

#include <vector>

#include "platform/text.h"

namespace web::detail {
namespace {

// The token characters of a coding name.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

int TransferEncodingVerdict(unsigned version, bool present,
                            std::string_view joined_values) {
  if (!present) return 0;
  if (version < 11) return 400;
  std::vector<std::string_view> codings;
  for (;;) {
    std::size_t comma = joined_values.find(',');
    std::string_view element =
        platform::Trim(joined_values.substr(0, comma), " \t");
    // Empty elements, as in "chunked," or ",,", are skipped, so they neither count as codings nor
    // fail the check.
    if (!element.empty()) {
      for (char c : element) {
        if (!IsTokenChar(c)) return 400;
      }
      codings.push_back(element);
    }
    if (comma == std::string_view::npos) break;
    joined_values.remove_prefix(comma + 1);
  }
  if (codings.empty() || !platform::EqualsIgnoreCase(codings.back(), "chunked"))
    return 400;
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (platform::EqualsIgnoreCase(coding, "chunked")) return 400;
  }
  // Example: "gzip, chunked" leaves {"gzip"} after the pop, giving 501; "chunked" alone leaves
  // nothing, giving 0.
  return codings.empty() ? 0 : 501;
}

}  // namespace web::detail
