#pragma once
// The process-wide configuration: one key/value store of texts shared by the
// whole process. Keys compare without regard to case. Filled on the main thread
// at start-up, then only read. The keys the service itself reads have typed
// accessors below, so a misspelt key cannot compile; test seams are in
// conf/config_test_hooks.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conf {

// The value of `key`, or "" when absent. Any thread.
std::string ConfigValue(std::string_view key);

// The control workspace folder (the key `TulmWsPath`: database, reports,
// control software logs), as InitConfig put it (an absolute path); "" before.
// Read at each call. Any thread.
std::string TulmWsPath();

// The operations workspace folder (the key `VandryWsPath`: the service's
// settings file and log), as InitConfig put it (an absolute path); "" before.
// Read at each call. Any thread.
std::string VandryWsPath();

// The report folder: TulmWsPath() joined with "/reports" and cleaned. Read at
// each call. Any thread.
std::string ReportFolder();

// The application name `appname` of conf/app.conf; "" when absent. Any thread.
std::string AppName();

// The issue tracker's base address `tracker_base_url` and access token
// `tracker_token` of conf/app.conf, as loaded at start-up; "" when absent.
// Given as "${NAME}", the value is read before InitConfig takes NAME out of
// the environment. The token is a secret: never log or return it. Any thread.
std::string TrackerBaseUrl();
std::string TrackerToken();

// Where the HTTP server listens.
struct HttpSettings {
  std::string addr;  // "" for all interfaces
  int port = 8080;
  // Why a default was taken, as finished log messages (outside text escaped),
  // for InitConfig to log once the log file is open.
  std::vector<std::string> warnings;
};

// Reads `httpaddr` and `httpport` from "conf/app.conf" under the working
// folder, or, when there is none there, beside the executable (ExecutableDir).
// Absent keys and an empty `httpaddr` keep the defaults (all interfaces, 8080)
// silently. A file that exists but cannot be read or parsed keeps both
// defaults, and an `httpport` that is given but is not a whole number from 1
// to 65535 (an empty value, or a "${NAME}" whose variable is unset or empty,
// among them) keeps 8080; each adds a warning to `warnings`:
//   config file <path> ignored: <reason>
//   config file <path> ignored: line <n> cannot be parsed
//   httpport <value> in <path> is not a port from 1 to 65535; using 8080
//   httpport in <path> is not a port; using 8080
// The value is shown only when it is 1 to 10 digits after at most one sign:
// anything else may be a line joined by hand or a variable's value, a secret
// with it.
// Logs nothing. Main thread, at start-up (it may run before InitConfig).
HttpSettings LoadHttpSettings();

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
// settings load. Never stops the process. Main thread, before any other
// thread or child exists: the variables that app.conf's `tracker_token` and
// `tracker_base_url` name as "${NAME}" (or "${NAME||fallback}") are taken out
// of the process's environment before the logger starts its timer thread, so
// that neither the system snapshot nor a child sees them.
//
// The workspace folders come from detail::ReadWorkspace, so a relative one is
// made absolute against the working folder before it is stored, before the
// log file's place is worked out and before the "current working space" line.
//
// An app.conf beside the executable that exists but cannot be read or parsed
// leaves the configuration empty and is warned about after the five lines
// (texts as under LoadHttpSettings; a bad line by its number, never its
// content); so is a workspace file that exists but gives no folder (texts
// under detail::ReadWorkspace), and then two workspace folders that lie inside
// each other (text under detail::NestedWorkspacesWarning). `early_warnings`,
// those gathered before the log file was open (HttpSettings::warnings), are
// logged at warning level right after; a text already logged (the same file
// read by both) is logged once.
void InitConfig(const std::vector<std::string>& early_warnings = {});

namespace detail {

// The value of `key` in the key=value file `file`, or `fallback` when the file
// is missing, unreadable or malformed, the key is absent or its value is empty.
// Each of these but a missing file adds a warning to `warnings`:
//   workspace file <file> ignored: line <n> cannot be parsed; using <fallback>
//   workspace file <file> ignored: <reason>; using <fallback>
//   workspace file <file> gives no <key>; using <fallback>
//   workspace file <file> gives no <key>: variable <name> is unset or empty;
//       using <fallback>
// (one line), the last when the value is a reference "${<name>}" that gives
// nothing; control characters of <name> are escaped. Never the line's
// content: the file is read like app.conf, which holds the tracker token. A
// relative value is made absolute with platform::AbsolutePath: the working
// folder joined with it and cleaned lexically ("ws/../other" gives
// "<working folder>/other"); an absolute one is returned as written.
std::string ReadWorkspace(const std::string& file, std::string_view key,
                          const std::string& fallback,
                          std::vector<std::string>* warnings);

// The warning for a control workspace `tulm` and an operations workspace
// `vandry` of which one is the other, lies inside it, or is "/" (compared as
// platform::IsWithin does, on the text alone); nullopt when they lie apart,
// "/root/ws" and "/root/ws2" included. An archive names each file by the first
// rule of its naming table that matches the file's path, so with nested
// workspaces files land under other names. Paths with their control characters
// escaped:
//   control workspace <tulm> and operations workspace <vandry> lie inside
//   each other; archives place their files under other names
// (one line).
std::optional<std::string> NestedWorkspacesWarning(const std::string& tulm,
                                                   const std::string& vandry);

}  // namespace detail

}  // namespace conf
