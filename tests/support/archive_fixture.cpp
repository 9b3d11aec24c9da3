#include "support/archive_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conf/config.h"
#include "db/schema.h"
#include "db/store.h"
#include "platform/process.h"

namespace testing_support {

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  MakeDirs(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void InstallArchiver(const std::string& root,
                     const std::string& archiver_script, bool real_archiver) {
  MakeDirs(root + "/server");
  conf::SetProgramPath((root + "/server/skarvel").c_str());
  std::string archiver = root + "/env/7zip/7zzs";
  MakeDirs(root + "/env/7zip");
  ::unlink(archiver.c_str());
  if (real_archiver) {
    std::filesystem::create_symlink("/usr/bin/7zz", archiver);
  } else if (!archiver_script.empty()) {
    WriteFile(archiver, archiver_script);
    ::chmod(archiver.c_str(), 0755);
  }
}

std::vector<std::string> ListArchive(const std::string& archive) {
  platform::SpawnOptions options;
  options.argv = {"/usr/bin/7zz", "l", "-slt", "-ba", archive};
  options.capture_stdout = true;
  auto run = platform::Run(options);
  std::vector<std::string> names;
  if (!run.ok() || run->exit_code != 0) return names;
  std::istringstream in(run->out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Path = ", 0) == 0) names.push_back(line.substr(7));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool OpenTestDb(const std::string& file) {
  if (!db::OpenDB(file).ok()) return false;
  auto tables = db::detail::ServiceTables();
  if (!tables.ok()) return false;
  std::ostringstream listing;
  return db::detail::SyncSchema(*tables, listing).ok();
}

}  // namespace testing_support
