#pragma once
// The containment test of the download route, on the text of paths alone (no
// file system access). Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace controllers {

// True when `cleaned` (an absolute path already cleaned with
// platform::CleanPath) is one of the folders `roots` or lies below one of
// them. Each root is cleaned the same way and given a final "/"; an empty
// root is skipped, so a root "/" admits every absolute path. Letter case
// counts: "/ROOT/TULM_WS" is not inside "/root/tulm_ws". Links play no part.
bool InsideWorkspaces(std::string_view cleaned,
                      const std::vector<std::string>& roots);

}  // namespace controllers
