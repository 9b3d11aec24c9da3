#include "conf/config.h"

#include <unistd.h>

#include <algorithm>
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

// The INI file at `path`, or nullopt when it is missing, cannot be read or
// cannot be parsed. The last two add the warning
//   <kind> file <path> ignored: <reason><tail>
//   <kind> file <path> ignored: line <n> cannot be parsed<tail>
// to `warnings`. A bad line is named by its number only: it may be the tracker
// token's.
std::optional<IniFile> ReadConfFile(const std::string& path,
                                    std::string_view kind,
                                    std::string_view tail,
                                    std::vector<std::string>* warnings) {
  int bad_line = 0;
  platform::Result<IniFile> values = ReadIniFile(path, &bad_line);
  if (values.ok()) return std::move(*values);
  if (bad_line == 0 &&
      values.error().code() == platform::ErrorCode::kNotFound) {
    return std::nullopt;
  }
  const std::string cause =
      bad_line != 0
          ? platform::FormatMessage("line %d cannot be parsed", bad_line)
          : platform::LoggedValueText(values.error());
  warnings->push_back(
      platform::FormatMessage("%s file %s ignored: %s%s", kind,
                              platform::EscapeControlChars(path), cause, tail));
  return std::nullopt;
}

// The app.conf at `path`, or an empty one, warned about as ReadConfFile says.
IniFile ReadAppConf(const std::string& path,
                    std::vector<std::string>* warnings) {
  return ReadConfFile(path, "config", "", warnings).value_or(IniFile());
}

// The tracker settings' keys whose values are secrets, or may carry them.
constexpr std::string_view kTrackerTokenKey = "tracker_token";
constexpr std::string_view kTrackerBaseUrlKey = "tracker_base_url";

// Takes the variables that the tracker settings of `app_conf` named out of the
// process's environment: the system snapshot lists the environment into every
// archive, and every child inherits it. The values are read already.
void RemoveTrackerVariables(const IniFile& app_conf) {
  for (std::string_view key : {kTrackerTokenKey, kTrackerBaseUrlKey}) {
    const std::string variable = IniVariable(app_conf, key);
    // The reader gives only names unsetenv takes (not empty, no "="), the
    // one way it can fail.
    if (!variable.empty()) ::unsetenv(variable.c_str());
  }
}

// True for 1 to 10 decimal digits after at most one "+" or "-": a value that
// a warning may show. Any other text may be a line joined by hand or a
// variable's value, the tracker token with it.
bool IsShortNumber(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), platform::IsDigit);
}

// `text` as a port from 1 to 65535, or nullopt.
std::optional<int> ParsePort(const std::string& text) {
  if (!IsShortNumber(text)) return std::nullopt;
  // Ten digits always fit.
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n < 1 || n > 65535) return std::nullopt;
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

std::string TrackerBaseUrl() { return ConfigValue(kTrackerBaseUrlKey); }

std::string TrackerToken() { return ConfigValue(kTrackerTokenKey); }

HttpSettings LoadHttpSettings() {
  HttpSettings settings;
  std::string file =
      platform::JoinPath({platform::CurrentFolder(), "conf", "app.conf"});
  if (::access(file.c_str(), F_OK) != 0) {
    file = platform::JoinPath({ExecutableDir(), "conf", "app.conf"});
  }
  const IniValues values = ReadAppConf(file, &settings.warnings).values;
  settings.addr = IniValue(values, "httpaddr");
  // Keys are stored in lower case. Given but empty (or a variable that is
  // unset or empty) is warned about below, as any other value that is no port.
  if (!values.contains("httpport")) return settings;
  const std::string port = IniValue(values, "httpport");
  if (std::optional<int> n = ParsePort(port)) {
    settings.port = *n;
  } else if (IsShortNumber(port)) {
    // Port 0 would listen on a port the kernel picks, which no line names.
    settings.warnings.push_back(platform::FormatMessage(
        "httpport %s in %s is not a port from 1 to 65535; using 8080", port,
        platform::EscapeControlChars(file)));
  } else {
    settings.warnings.push_back(
        platform::FormatMessage("httpport in %s is not a port; using 8080",
                                platform::EscapeControlChars(file)));
  }
  return settings;
}

void SetProgramPath(const char* argv0) { program_path = argv0 ? argv0 : ""; }

std::string ExecutableDir() {
  return platform::AbsolutePath(platform::DirName(program_path));
}

void InitConfig(const std::vector<std::string>& early_warnings) {
  // A missing or malformed app.conf leaves the store empty; start-up goes on
  // without it.
  std::vector<std::string> warnings;
  IniFile app_conf = ReadAppConf(
      platform::JoinPath({ExecutableDir(), "conf", "app.conf"}), &warnings);
  // Before the first thread or child: the log's rotation timer below is the
  // first, and no other thread may read the environment while it changes.
  RemoveTrackerVariables(app_conf);
  ReplaceStore(std::move(app_conf.values));

  const auto [tulm_override, vandry_override] = workspace_files_override.Get();
  const std::string tulm_file =
      tulm_override.empty() ? kTulmFile : tulm_override;
  const std::string vandry_file =
      vandry_override.empty() ? kVandryFile : vandry_override;
  std::string tulm =
      detail::ReadWorkspace(tulm_file, "TULM_WS", kTulmDefault, &warnings);
  std::string vandry = detail::ReadWorkspace(vandry_file, "WORKSPACE",
                                             kVandryDefault, &warnings);
  if (std::optional<std::string> nested =
          detail::NestedWorkspacesWarning(tulm, vandry)) {
    warnings.push_back(std::move(*nested));
  }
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
                          const std::string& fallback,
                          std::vector<std::string>* warnings) {
  const std::string escaped_fallback = platform::EscapeControlChars(fallback);
  std::optional<IniFile> ini =
      ReadConfFile(file, "workspace", "; using " + escaped_fallback, warnings);
  if (!ini.has_value()) return fallback;
  std::string value = IniValue(ini->values, key);
  // Made absolute here, once: the download test and the archive names work on
  // the text of absolute paths, which a relative folder never matches.
  if (!value.empty()) return platform::AbsolutePath(value);
  // The file names the folder through a variable: what to fix is where that
  // is set, not in the file.
  const std::string variable = IniVariable(*ini, key);
  std::string why;
  if (!variable.empty()) {
    why = ": variable " + platform::EscapeControlChars(variable) +
          " is unset or empty";
  }
  warnings->push_back(platform::FormatMessage(
      "workspace file %s gives no %s%s; using %s",
      platform::EscapeControlChars(file), key, why, escaped_fallback));
  return fallback;
}

std::optional<std::string> NestedWorkspacesWarning(const std::string& tulm,
                                                   const std::string& vandry) {
  if (!platform::IsWithin(tulm, vandry) && !platform::IsWithin(vandry, tulm))
    return std::nullopt;
  return platform::FormatMessage(
      "control workspace %s and operations workspace %s lie inside each "
      "other; archives place their files under other names",
      platform::EscapeControlChars(tulm), platform::EscapeControlChars(vandry));
}

}  // namespace detail

}  // namespace conf
