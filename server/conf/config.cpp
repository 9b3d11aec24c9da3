#include "conf/config.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "conf/ini.h"
#include "conf/log.h"
#include "conf/user_settings.h"
#include "platform/path.h"
#include "platform/text.h"

namespace conf {
namespace {

constexpr char kTulmFile[] = "/etc/default/tulm";
constexpr char kVandryFile[] = "/etc/default/vandry";
constexpr char kTulmDefault[] = "/root/tulm_ws";
constexpr char kVandryDefault[] = "/root/.vandry_ws";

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
std::string tulm_file_override;
std::string vandry_file_override;

void ReplaceStore(std::map<std::string, std::string> values) {
  std::unique_lock lock(store_mu);
  store = std::move(values);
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

void SetProgramPath(const char* argv0) { program_path = argv0 ? argv0 : ""; }

std::string ExecutableDir() {
  std::string dir = platform::DirName(program_path);
  if (!platform::IsAbsolute(dir)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr)
      dir = platform::JoinPath({cwd, dir});
  }
  return dir;
}

void InitConfig() {
  // A missing or malformed app.conf leaves the store empty; start-up goes on
  // without it.
  auto app =
      ReadIniFile(platform::JoinPath({ExecutableDir(), "conf", "app.conf"}));
  ReplaceStore(app.ok() ? std::move(app.value()) : IniValues());

  const std::string tulm_file =
      tulm_file_override.empty() ? kTulmFile : tulm_file_override;
  const std::string vandry_file =
      vandry_file_override.empty() ? kVandryFile : vandry_file_override;
  std::string tulm = detail::ReadWorkspace(tulm_file, "TULM_WS", kTulmDefault);
  std::string vandry =
      detail::ReadWorkspace(vandry_file, "WORKSPACE", kVandryDefault);
  // Put after app.conf so that a key of the same name there never takes effect.
  SetConfigValue("TulmWsPath", tulm);
  SetConfigValue("VandryWsPath", vandry);

  SetupFileOutput(
      platform::JoinPath({vandry, "/log", "/skarvel", "skarvel.log"}));

  LogInfo(std::string(108, '-'));
  LogInfo("start init server config");
  LogInfo("current os info:", kOsName, kArchName);
  LogInfo("current working space :", vandry);
  LogInfo("server config init over");

  LoadUserSettings();
}

namespace detail {

void SetWorkspaceFilesForTest(std::string tulm_file, std::string vandry_file) {
  tulm_file_override = std::move(tulm_file);
  vandry_file_override = std::move(vandry_file);
}

std::string ReadWorkspace(const std::string& file, std::string_view key,
                          const std::string& fallback) {
  auto values = ReadIniFile(file);
  if (!values.ok()) return fallback;
  std::string value = IniValue(values.value(), key);
  return value.empty() ? fallback : value;
}

void ClearConfigForTest() { ReplaceStore({}); }

}  // namespace detail

}  // namespace conf
