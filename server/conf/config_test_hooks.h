#pragma once
// Test seams of the process-wide configuration: its whole content and the
// workspace files InitConfig reads. Tests and benchmarks only; of the service
// only config.cpp includes this header, for the functions it defines. Use them
// while no other thread reads the configuration.

#include <map>
#include <string>
#include <utility>

#include "platform/scoped_test_hook.h"

namespace conf {

// The whole configuration, keys in lower case.
using ConfigStore = std::map<std::string, std::string>;

// The key=value files of the control and the operations workspace.
using WorkspaceFiles = std::pair<std::string, std::string>;

namespace detail {

// Replaces the whole configuration; returns what it held.
ConfigStore ReplaceConfigForTest(ConfigStore values);

// The configuration as it is now with the two workspace folders set to
// `tulm_ws` and `vandry_ws`.
ConfigStore ConfigWithWorkspaceFolders(std::string tulm_ws,
                                       std::string vandry_ws);

// The workspace files that InitConfig reads ("/etc/default/tulm",
// "/etc/default/vandry"); empty texts restore the real paths. Returns the
// previous pair.
WorkspaceFiles SetWorkspaceFilesForTest(WorkspaceFiles files);

}  // namespace detail

// RAII: the configuration is empty for the scope; what it held before is back
// afterwards.
class ScopedConfig
    : public platform::ScopedTestHook<ConfigStore,
                                      &detail::ReplaceConfigForTest> {
 public:
  ScopedConfig() : ScopedTestHook(ConfigStore()) {}
};

// RAII: the two workspace folders (TulmWsPath, VandryWsPath) are `tulm_ws` and
// `vandry_ws` for the scope, the rest of the configuration unchanged; the
// configuration as it was is back afterwards.
class ScopedWorkspaceFolders
    : public platform::ScopedTestHook<ConfigStore,
                                      &detail::ReplaceConfigForTest> {
 public:
  ScopedWorkspaceFolders(std::string tulm_ws, std::string vandry_ws)
      : ScopedTestHook(detail::ConfigWithWorkspaceFolders(
            std::move(tulm_ws), std::move(vandry_ws))) {}
};

// RAII: InitConfig reads `tulm_file` and `vandry_file` instead of the files
// under /etc/default for the scope; the previous choice is back afterwards.
class ScopedWorkspaceFiles
    : public platform::ScopedTestHook<WorkspaceFiles,
                                      &detail::SetWorkspaceFilesForTest> {
 public:
  ScopedWorkspaceFiles(std::string tulm_file, std::string vandry_file)
      : ScopedTestHook({std::move(tulm_file), std::move(vandry_file)}) {}
};

}  // namespace conf
