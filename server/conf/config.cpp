#include "conf/config.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/path.h"

namespace conf {
namespace {

std::shared_mutex store_mu;
std::map<std::string, std::string> store;
std::string program_path;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string ConfigValue(std::string_view key) {
  std::shared_lock lock(store_mu);
  auto it = store.find(Lower(key));
  return it == store.end() ? std::string() : it->second;
}

void SetConfigValue(std::string_view key, std::string value) {
  std::unique_lock lock(store_mu);
  store[Lower(key)] = std::move(value);
}

void SetProgramPath(const char* argv0) { program_path = argv0 ? argv0 : ""; }

std::string ExecutableDir() {
  std::string dir = platform::DirName(program_path);
  if (!platform::IsAbsolute(dir)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) dir = platform::JoinPath({cwd, dir});
  }
  return dir;
}

void InitConfig() {}

}  // namespace conf
