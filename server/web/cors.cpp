/*
 * Adds cross-origin headers to a response according to CorsOptions. A request is a preflight when
 * it is OPTIONS and carries Access-Control-Request-Method or Access-Control-Request-Headers. A
 * preflight gets lists filtered against the request and is finished here. Every other request gets
 * the full lists and goes on to routing. Every header is set with SetHeader, so it replaces any
 * earlier header of the same name.
 */
#include "web/cors.h"

#include <algorithm>

#include "platform/text.h"

namespace web {
namespace {

// Items are joined with a bare comma, no blank. An empty list yields "".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

void AddOriginHeaders(const CorsOptions& options, Response& response) {
  // When allow_all_origins is false, no Allow-Origin header is added at all.
  if (options.allow_all_origins)
    response.SetHeader("Access-Control-Allow-Origin", "*");
  if (options.allow_credentials)
    response.SetHeader("Access-Control-Allow-Credentials", "true");
}

}  // namespace

bool ApplyCors(const CorsOptions& options, const Request& request,
               Response& response) {
  auto requested_method = request.Header("Access-Control-Request-Method");
  auto requested_headers = request.Header("Access-Control-Request-Headers");
  if (request.method == "OPTIONS" && (requested_method || requested_headers)) {
    AddOriginHeaders(options, response);
    // This is an exact, case-sensitive match: "get" does not match an allowed "GET".
    if (requested_method &&
        std::find(options.allow_methods.begin(), options.allow_methods.end(),
                  *requested_method) != options.allow_methods.end()) {
      response.SetHeader("Access-Control-Allow-Methods",
                         Join(options.allow_methods));
    }
    std::vector<std::string> granted;
    std::string_view rest =
        requested_headers ? std::string_view(*requested_headers) : "";
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      // Only blanks are trimmed, not tabs. For "X-A, x-b" the names are "X-A" and "x-b"; a match
      // keeps the client's spelling.
      std::string_view name = platform::Trim(rest.substr(0, comma), " ");
      rest = comma == std::string_view::npos ? std::string_view()
                                             : rest.substr(comma + 1);
      for (const auto& allowed : options.allow_headers) {
        // Empty names, as from ",,", never match.
        if (!name.empty() && EqualsIgnoreCase(name, allowed)) {
          granted.emplace_back(name);
          break;
        }
      }
    }
    if (!granted.empty())
      response.SetHeader("Access-Control-Allow-Headers", Join(granted));
    // This header is set even when expose_headers is empty, with the value "".
    response.SetHeader("Access-Control-Expose-Headers",
                       Join(options.expose_headers));
    // A preflight needs no body, whatever an earlier step put there.
    response.ClearBody();
    response.SetStatus(200);
    return true;
  }
  // OPTIONS requests without either request header also land here.
  AddOriginHeaders(options, response);
  response.SetHeader("Access-Control-Allow-Methods",
                     Join(options.allow_methods));
  response.SetHeader("Access-Control-Allow-Headers",
                     Join(options.allow_headers));
  response.SetHeader("Access-Control-Expose-Headers",
                     Join(options.expose_headers));
  return false;
}

}  // namespace web
