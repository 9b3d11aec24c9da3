#pragma once
// The cross-origin filter that runs before routing on every request that is not
// a static file.

#include <string>
#include <vector>

#include "web/context.h"

namespace web {

struct CorsOptions {
  bool allow_all_origins = true;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
};

// A preflight (OPTIONS with Access-Control-Request-Method or -Headers) is
// answered at once: status 200, empty body, Allow-Origin, Allow-Credentials,
// Allow-Methods (only when the requested method is exactly one of the allowed),
// Allow-Headers (the requested headers that match an allowed one without regard
// to case, as the client wrote them; left out when none), Expose-Headers.
// Returns true then. Any other request gets all the headers with full lists and
// goes on (false).
bool ApplyCors(const CorsOptions& options, const Request& request,
               Response& response);

}  // namespace web
