#include "conf/config.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "conf/config_test_hooks.h"
#include "conf/ini.h"
#include "conf/log.h"
#include "conf/user_settings.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/hook_slot.h"
#include "platform/path.h"
#include "platform/text.h"

namespace conf {
namespace {

constexpr char kTulmFile[] = "/etc/default/tulm";
constexpr char kVandryFile[] = "/etc/default/vandry";
constexpr char kTulmDefault[] = "/root/tulm_ws";
constexpr char kVandryDefault[] = "/root/.vandry_ws";

// The keys of the two workspace folders; only this file spells them.
constexpr char kTulmWsPathKey[] = "TulmWsPath";
constexpr char kVandryWsPathKey[] = "VandryWsPath";

// The operating system and processor names of the build, as the start-up line
// names them.
constexpr char kOsName[] = "linux";
#if defined(__x86_64__)
constexpr char kArchName[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArchName[] = "arm64";
#elif defined(__i386__)
constexpr char kArchName[] = "386";
#else
constexpr char kArchName[] = "unknown";
#endif

std::shared_mutex store_mu;
std::map<std::string, std::string> store;
std::string program_path;
platform::HookSlot<WorkspaceFiles> workspace_files_override;

ConfigStore ReplaceStore(ConfigStore values) {
  std::unique_lock lock(store_mu);
  return std::exchange(store, std::move(values));
}

// The keys of app.conf at `path`, or none when the file is missing, cannot be
// read or cannot be parsed; the last two add a warning to `warnings`. A bad
// line is named by its number only: it may be the tracker token's.
IniValues ReadAppConf(const std::string& path,
                      std::vector<std::string>* warnings) {
  platform::Result<std::string> text =
      platform::ReadFile(path, platform::FileErrorText::kReason);
  if (!text.ok()) {
    if (text.error().code() != platform::ErrorCode::kNotFound) {
      warnings->push_back(platform::FormatMessage(
          "config file %s ignored: %v", platform::EscapeControlChars(path),
          platform::LoggedValueText(text.error())));
    }
    return {};
  }
  int bad_line = 0;
  platform::Result<IniValues> values = ParseIni(*text, &bad_line);
  if (!values.ok()) {
    warnings->push_back(platform::FormatMessage(
        "config file %s ignored: line %d cannot be parsed",
        platform::EscapeControlChars(path), bad_line));
    return {};
  }
  return std::move(*values);
}

// `text` as a port from 1 to 65535, or nullopt. A number too large for a long
// comes back clamped, so out of range too.
std::optional<int> ParsePort(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n < 1 || n > 65535)
    return std::nullopt;
  return static_cast<int>(n);
}

}  // namespace

std::string ConfigValue(std::string_view key) {
  std::shared_lock lock(store_mu);
  auto it = store.find(platform::AsciiLower(key));
  return it == store.end() ? std::string() : it->second;
}

void SetConfigValue(std::string_view key, std::string value) {
  std::unique_lock lock(store_mu);
  store[platform::AsciiLower(key)] = std::move(value);
}

std::string TulmWsPath() { return ConfigValue(kTulmWsPathKey); }

std::string VandryWsPath() { return ConfigValue(kVandryWsPathKey); }

std::string ReportFolder() {
  return platform::JoinPath({TulmWsPath(), "/reports"});
}

std::string AppName() { return ConfigValue("appname"); }

std::string TrackerBaseUrl() { return ConfigValue("tracker_base_url"); }

std::string TrackerToken() { return ConfigValue("tracker_token"); }

HttpSettings LoadHttpSettings() {
  HttpSettings settings;
  std::string file =
      platform::JoinPath({platform::CurrentFolder(), "conf", "app.conf"});
  if (::access(file.c_str(), F_OK) != 0) {
    file = platform::JoinPath({ExecutableDir(), "conf", "app.conf"});
  }
  const IniValues values = ReadAppConf(file, &settings.warnings);
  settings.addr = IniValue(values, "httpaddr");
  const std::string port = IniValue(values, "httpport");
  if (port.empty()) return settings;
  if (std::optional<int> n = ParsePort(port)) {
    settings.port = *n;
  } else {
    // Port 0 would listen on a port the kernel picks, which no line names.
    settings.warnings.push_back(platform::FormatMessage(
        "httpport %s in %s is not a port from 1 to 65535; using 8080",
        platform::EscapeControlChars(port),
        platform::EscapeControlChars(file)));
  }
  return settings;
}

void SetProgramPath(const char* argv0) { program_path = argv0 ? argv0 : ""; }

std::string ExecutableDir() {
  std::string dir = platform::DirName(program_path);
  if (!platform::IsAbsolute(dir))
    dir = platform::JoinPath({platform::CurrentFolder(), dir});
  return dir;
}

void InitConfig(const std::vector<std::string>& early_warnings) {
  // A missing or malformed app.conf leaves the store empty; start-up goes on
  // without it.
  std::vector<std::string> warnings;
  ReplaceStore(ReadAppConf(
      platform::JoinPath({ExecutableDir(), "conf", "app.conf"}), &warnings));

  const auto [tulm_override, vandry_override] = workspace_files_override.Get();
  const std::string tulm_file =
      tulm_override.empty() ? kTulmFile : tulm_override;
  const std::string vandry_file =
      vandry_override.empty() ? kVandryFile : vandry_override;
  std::string tulm = detail::ReadWorkspace(tulm_file, "TULM_WS", kTulmDefault);
  std::string vandry =
      detail::ReadWorkspace(vandry_file, "WORKSPACE", kVandryDefault);
  // Put after app.conf so that a key of the same name there never takes effect.
  SetConfigValue(kTulmWsPathKey, tulm);
  SetConfigValue(kVandryWsPathKey, vandry);

  SetupFileOutput(
      platform::JoinPath({vandry, "/log", "/skarvel", "skarvel.log"}));

  LogInfo(std::string(108, '-'));
  LogInfo("start init server config");
  LogInfo("current os info:", kOsName, kArchName);
  LogInfo("current working space :", vandry);
  LogInfo("server config init over");

  // Only now do the warnings reach the log file as well as the console.
  warnings.insert(warnings.end(), early_warnings.begin(), early_warnings.end());
  std::set<std::string_view> logged;
  for (const std::string& warning : warnings) {
    if (logged.insert(warning).second) LogWarn{warning};
  }

  LoadUserSettings();
}

namespace detail {

ConfigStore ReplaceConfigForTest(ConfigStore values) {
  return ReplaceStore(std::move(values));
}

WorkspaceFiles SetWorkspaceFilesForTest(WorkspaceFiles files) {
  return workspace_files_override.Exchange(std::move(files));
}

ConfigStore ConfigWithWorkspaceFolders(std::string tulm_ws,
                                       std::string vandry_ws) {
  ConfigStore values;
  {
    std::shared_lock lock(store_mu);
    values = store;
  }
  values[platform::AsciiLower(kTulmWsPathKey)] = std::move(tulm_ws);
  values[platform::AsciiLower(kVandryWsPathKey)] = std::move(vandry_ws);
  return values;
}

std::string ReadWorkspace(const std::string& file, std::string_view key,
                          const std::string& fallback) {
  auto values = ReadIniFile(file);
  if (!values.ok()) return fallback;
  std::string value = IniValue(values.value(), key);
  return value.empty() ? fallback : value;
}

}  // namespace detail

}  // namespace conf
