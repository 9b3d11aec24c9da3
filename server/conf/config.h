#pragma once
// The process-wide configuration: one key/value store of texts shared by the
// whole process. Keys compare without regard to case. Filled on the main thread
// at start-up, then only read.

#include <string>
#include <string_view>

namespace conf {

// The value of `key`, or "" when absent. Any thread.
std::string ConfigValue(std::string_view key);

// Puts one key (start-up and tests only).
void SetConfigValue(std::string_view key, std::string value);

// Records argv[0] of the process; call first thing in main.
void SetProgramPath(const char* argv0);

// The executable's folder: the folder part of argv[0] made absolute against the
// working folder, without resolving links or searching PATH. Worked out afresh
// on every call.
std::string ExecutableDir();

// The configuration step of the start order: app.conf, the two workspaces, the
// logger with its file output and the five start-up lines, then the user
// settings load. Never stops the process. Main thread.
void InitConfig();

namespace detail {

// The workspace files that InitConfig reads ("/etc/default/tulm",
// "/etc/default/vandry"). Unit tests only, before InitConfig; empty texts
// restore the real paths.
void SetWorkspaceFilesForTest(std::string tulm_file, std::string vandry_file);

// The value of `key` in the key=value file `file`, or `fallback` when the file
// is missing, unreadable or malformed, the key is absent or its value is empty.
std::string ReadWorkspace(const std::string& file, std::string_view key,
                          const std::string& fallback);

// Empties the process-wide configuration (tests only).
void ClearConfigForTest();

}  // namespace detail

}  // namespace conf
