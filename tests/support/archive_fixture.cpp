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
  if (db::OpenDB(file)) return false;
  auto tables = db::detail::ServiceTables();
  if (!tables.ok()) return false;
  std::ostringstream listing;
  return !db::detail::SyncSchema(*tables, listing);
}

LogRecorder::LogRecorder() {
  conf::SetLogSinkForTest([this](conf::LogLevel level, std::string_view, int,
                                 std::string_view message) {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message)});
  });
}

LogRecorder::~LogRecorder() { conf::SetLogSinkForTest({}); }

std::vector<LoggedLine> LogRecorder::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogRecorder::Messages(conf::LogLevel level) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

bool LogRecorder::Has(conf::LogLevel level, const std::string& message) {
  auto m = Messages(level);
  return std::find(m.begin(), m.end(), message) != m.end();
}

std::vector<std::string> LogRecorder::WithPrefix(conf::LogLevel level,
                                                 const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& m : Messages(level)) {
    if (m.rfind(prefix, 0) == 0) out.push_back(m);
  }
  return out;
}

}  // namespace testing_support
