/*
 * Creates and removes private temp folders, reads files and lists folder trees, captures log
 * calls, and lowers root's permission override for a scope. ScratchDir makes its folder with
 * mkdtemp on construction. On destruction it first gives owner permissions back to every folder
 * inside, then removes everything. LogCapture installs a sink that appends each call to a list
 * guarded by a mutex; every query copies that list under the lock and filters the copy.
 * ScopedNoReadOverride clears two capability bits on construction and sets them again on
 * destruction, only when clearing worked.
 */
#include "support/scratch.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() : ScratchDir(fs::temp_directory_path().string()) {}

ScratchDir::ScratchDir(const std::string& parent) {
  std::string tmpl = (fs::path(parent) / "skarvel-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path. The constructor
  // throws rather than leave path_ empty.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Folders a test made unreadable must be opened again before they can be
  // removed.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because fs::permissions follows them and would change targets outside
    // the folder. Errors go to ec, so the destructor never throws, and remove_all is still tried.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

std::string ScratchDir::Write(std::string_view rel,
                              std::string_view content) const {
  std::string p = *this / rel;
  // Write returns the full path, and open or write errors are not reported.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string ScratchDir::Mkdir(std::string_view rel) const {
  std::string p = *this / rel;
  fs::create_directories(p);
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FolderTree(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(fs::relative(it->path(), root).string());
  }
  // Sorting makes the result independent of the order in which the directory is listed.
  std::sort(names.begin(), names.end());
  return names;
}

struct LogCapture::State {
  // Guards `lines`, which sinks on any thread append to while the test reads.
  mutable std::mutex mu;
  std::vector<LoggedLine> lines;
};

// The sink holds the state by a shared pointer: a thread that logs while the
// capture ends still writes into live memory.
LogCapture::LogCapture()
    : state_(std::make_shared<State>()),
      sink_(std::make_unique<conf::ScopedLogSink>(
          [state = state_](conf::LogLevel level, std::string_view, int,
                           std::string_view message) {
            std::lock_guard lock(state->mu);
            state->lines.push_back({level, std::string(message)});
          })) {}

LogCapture::~LogCapture() = default;

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so callers filter it without holding the lock.
  return state_->lines;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const LoggedLine& l : Lines()) {
    // Every level other than the three named below, kInfo among them, gets the "[I] " tag.
    const char* tag = "[I] ";
    if (l.level == conf::LogLevel::kWarning) tag = "[W] ";
    if (l.level == conf::LogLevel::kError) tag = "[E] ";
    if (l.level == conf::LogLevel::kCritical) tag = "[C] ";
    out.push_back(tag + l.message);
  }
  return out;
}

std::vector<std::string> LogCapture::Messages(conf::LogLevel level) const {
  std::vector<std::string> out;
  for (const LoggedLine& l : Lines()) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

bool LogCapture::Has(conf::LogLevel level, const std::string& message) const {
  auto m = Messages(level);
  return std::find(m.begin(), m.end(), message) != m.end();
}

std::size_t LogCapture::Count(conf::LogLevel level,
                              const std::string& message) const {
  auto m = Messages(level);
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
}

std::vector<std::string> LogCapture::WithPrefix(
    conf::LogLevel level, const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& m : Messages(level)) {
    // rfind at position 0 tests for a prefix only. An empty prefix matches every message.
    if (m.rfind(prefix, 0) == 0) out.push_back(m);
  }
  return out;
}

namespace {

// Version 3 uses two data blocks, and both capabilities have numbers below 32, so only data[0]
// changes. Turning them on restores only bits that are still permitted. Returns false when either
// call fails.
bool SetReadOverride(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if (on) {
    data[0].effective |= bits & data[0].permitted;
  } else {
    data[0].effective &= ~bits;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ScopedNoReadOverride::ScopedNoReadOverride() {
  // Only an effective root is changed. dropped_ records success, so the destructor raises only
  // what was lowered.
  if (::geteuid() == 0) dropped_ = SetReadOverride(false);
}

ScopedNoReadOverride::~ScopedNoReadOverride() {
  if (dropped_) SetReadOverride(true);
}

}  // namespace testing_support
