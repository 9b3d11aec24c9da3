/*
 * Derives the working folder from a workspace path and creates folders, as thin wrappers over the
 * platform path and file helpers.
 */
#include "service/collection/work_dirs.h"

#include "conf/config.h"
#include "platform/files.h"
#include "platform/path.h"

namespace service {

std::string WorkingFolderOf(std::string_view tulm_ws) {
  return platform::JoinPath({tulm_ws, "../", "/cacheDownload"});
}

std::string WorkingFolder() { return WorkingFolderOf(conf::TulmWsPath()); }

platform::Error MakeDirAll(const std::string& folder) {
  return platform::MakeDirAll(folder, 0777);
}

}  // namespace service
