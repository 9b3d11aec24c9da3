#pragma once
// The static folders: a URL prefix served from a folder, with optional
// listings.

#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// A URL prefix ("/swagger") served from a folder.
struct StaticFolder {
  std::string prefix;
  std::string folder;
};

// For a GET or HEAD whose path is `prefix` or begins with prefix + "/": when
// the rest names an existing file or folder under `folder` (cleaned, so it
// never leaves the folder), answers it and returns true: a file through
// ServeContent; a folder without a final "/" with a 301 to the path with "/"
// (the Location is the received, still encoded path, not the decoded one); a
// folder with its index.html, else a listing (when `listings`), else 403.
// Returns false (response untouched) when nothing exists there, and for a
// decoded path holding a NUL, which names nothing.
bool ServeStaticFolder(const Request& request, Response& response,
                       const StaticFolder& mapping, bool listings);

// `s` for use as a relative link or in a query: every byte but the ASCII
// letters and digits and "-_.~/" written as %XX (upper-case hex digits).
std::string PathEscape(std::string_view s);

}  // namespace web
