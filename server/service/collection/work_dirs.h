#pragma once
// The working folder "cacheDownload" beside the control workspace: it holds the
// attachment copies, the snapshot folders and the staging folders of reports.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace service {

// The working folder of the control workspace `tulm_ws`: `tulm_ws`, "../" and
// "/cacheDownload" joined and cleaned lexically ("/root/tulm_ws" gives
// "/root/cacheDownload"). Links in the workspace path are not resolved. No file
// system access.
std::string WorkingFolderOf(std::string_view tulm_ws);

// The working folder of the control workspace held in the process-wide
// configuration (`TulmWsPath`), read at each call. Any thread.
std::string WorkingFolder();

// platform::MakeDirAll(folder, 0777): creates `folder` with every missing
// parent (mode 0777 less the umask). Success when it already is a folder;
// otherwise "mkdir <level>: <strerror>" of the level that could not be made.
// Logs nothing. Any thread; safe when several threads create the same folder
// at once.
platform::Error MakeDirAll(const std::string& folder);

}  // namespace service
