#pragma once
// The process-wide configuration: one key/value store of texts shared by the whole process.
// Keys compare without regard to case. Filled on the main thread at start-up, then only read.

#include <string>
#include <string_view>

namespace conf {

// The value of `key`, or "" when absent. Any thread.
std::string ConfigValue(std::string_view key);

// Puts one key (start-up and tests only).
void SetConfigValue(std::string_view key, std::string value);

// Records argv[0] of the process; call first thing in main.
void SetProgramPath(const char* argv0);

// The executable's folder: the folder part of argv[0] made absolute against the working
// folder, without resolving links or searching PATH. Worked out afresh on every call.
std::string ExecutableDir();

// The configuration step of the start order: app.conf, the two workspaces, the logger with its
// file output and the five start-up lines, then the user settings load. Never stops the
// process. Main thread.
void InitConfig();

}  // namespace conf
