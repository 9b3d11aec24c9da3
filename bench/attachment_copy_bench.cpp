// Copies a 1 GiB attachment the way report creation does (a file, and a folder
// holding it) and prints the time taken and how far resident memory rose above
// where it stood before.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "service/collection/file_copy.h"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

// "VmRSS" or "VmHWM" of this process in KiB.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Starts the peak-resident figure afresh from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool WriteInput(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 31 + 7);
  bool ok = true;
  for (std::size_t done = 0; ok && done < kSize; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    ok = ::write(fd, block.data(), block.size()) ==
         static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

void Measure(const char* label, const std::function<void()>& copy) {
  ResetPeak();
  long before = StatusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  copy();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  long peak = StatusKiB("VmHWM");
  std::printf("%s: %.2f s, peak RSS delta %.1f MiB\n", label, seconds,
              static_cast<double>(peak - before) / 1024.0);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string root =
      (fs::temp_directory_path() / "skarvel-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::create_directories(root + "/folder");
  std::string input = root + "/folder/big.bin";
  if (!WriteInput(input)) {
    std::fprintf(stderr, "cannot write %s\n", input.c_str());
    fs::remove_all(root);
    return 1;
  }
  Measure("attachment copy 1GiB", [&] {
    // A failed copy would make the figure meaningless: say so.
    if (auto err = service::copyFile(input, root + "/copy.bin"); !err.ok())
      std::fprintf(stderr, "copy failed: %s\n", err.text().c_str());
  });
  fs::remove(root + "/copy.bin");
  Measure("attachment folder copy 1GiB",
          [&] { service::copyDir(root + "/folder", root + "/copy-folder"); });
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
