#include "support/archive_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

void MakeSpecialFiles(const std::string& folder) {
  const std::string pipe = folder + "/pipe";
  if (::mkfifo(pipe.c_str(), 0644) != 0)
    ADD_FAILURE() << "mkfifo " << pipe << ": " << std::strerror(errno);
  const std::string zero = folder + "/zero";
  if (::mknod(zero.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) != 0) {
    const int mknod_errno = errno;
    if (mknod_errno != EPERM || ::symlink("/dev/zero", zero.c_str()) != 0)
      ADD_FAILURE() << "mknod " << zero << ": " << std::strerror(mknod_errno);
  }
  // A socket's file stays after the socket is closed.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = folder + "/sock";
  if (sock.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "socket path too long: " << sock;
    return;
  }
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "bind " << sock << ": " << std::strerror(errno);
  if (fd >= 0) ::close(fd);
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

std::string ExtractEntry(const std::string& archive, const std::string& entry) {
  platform::SpawnOptions extract;
  extract.argv = {"/usr/bin/7zz", "e", "-so", archive, entry};
  extract.capture_stdout = true;
  auto out = platform::Run(extract);
  return out.ok() ? out->out : std::string();
}

SwapAtArchiverStart::SwapAtArchiverStart(
    std::vector<std::pair<std::string, std::string>> from_to)
    : from_to_(std::move(from_to)),
      hook_([this](std::vector<std::string>& argv) {
        if (done_ || argv.size() != 3 ||
            argv[2].find("/env/7zip/7zzs a ") == std::string::npos)
          return;
        done_ = true;
        for (const auto& [from, to] : from_to_) {
          EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0)
              << to << ": " << std::strerror(errno);
        }
      }) {}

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
