#include "controllers/download_path.h"

#include "platform/path.h"

namespace controllers {

bool InsideWorkspaces(std::string_view cleaned,
                      const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    std::string base = platform::CleanPath(root);
    if (base.back() != '/') base += '/';
    std::string_view folder(base.data(), base.size() - 1);
    if (cleaned == folder || cleaned.starts_with(base)) return true;
  }
  return false;
}

}  // namespace controllers
