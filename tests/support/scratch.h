#pragma once
// Small helpers for tests that work on files: a private temp folder, the one
// capture of log lines, and a way to make permission bits bind even for root.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conf/log.h"
#include "conf/log_test_hooks.h"

namespace testing_support {

// A fresh folder from mkdtemp, removed with everything in it at the end of the
// scope.
class ScratchDir {
 public:
  ScratchDir();
  // The same inside `parent` (for instance another file system than /tmp).
  explicit ScratchDir(const std::string& parent);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string operator/(std::string_view rel) const;
  // Writes `content` into path()/rel, creating missing folders.
  std::string Write(std::string_view rel, std::string_view content) const;
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Every entry under `root` (links not followed), as paths relative to it,
// sorted; what cannot be read is left out (nothing when `root` is missing).
std::vector<std::string> FolderTree(const std::string& root);

struct LoggedLine {
  conf::LogLevel level;
  std::string message;
};

// Every log call made during the scope (of any thread). The sink it installs
// is removed, and the previous one put back, when it ends.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each call as "[I] message", "[W] message", "[E] message", "[C] message".
  std::vector<std::string> lines() const;
  std::vector<LoggedLine> Lines() const;
  // Messages of one level, in order.
  std::vector<std::string> Messages(conf::LogLevel level) const;
  bool Has(conf::LogLevel level, const std::string& message) const;
  // How many calls of one level had exactly this message.
  std::size_t Count(conf::LogLevel level, const std::string& message) const;
  // Messages of one level that begin with `prefix`.
  std::vector<std::string> WithPrefix(conf::LogLevel level,
                                      const std::string& prefix) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<conf::ScopedLogSink> sink_;
};

// For the calling thread (and threads it starts meanwhile): root loses the
// right to read, list and search past permission bits, so a file or folder with
// mode 0 is really unreadable. Restored at the end of the scope. Has no effect
// on a process that is not root.
class ScopedNoReadOverride {
 public:
  ScopedNoReadOverride();
  ~ScopedNoReadOverride();
  ScopedNoReadOverride(const ScopedNoReadOverride&) = delete;
  ScopedNoReadOverride& operator=(const ScopedNoReadOverride&) = delete;

 private:
  bool dropped_ = false;
};

}  // namespace testing_support
