/*
 * Tests a cleaned path against each non-empty workspace root in turn, answering true at the first
 * that contains it.
 */
#include "controllers/download_path.h"

#include "platform/path.h"

namespace controllers {

bool InsideWorkspaces(std::string_view cleaned,
                      const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (!root.empty() && platform::IsWithin(cleaned, root)) return true;
  }
  // An empty list, or one holding only empty roots, admits no path.
  return false;
}

}  // namespace controllers
