#pragma once
// Small helpers for tests that work on files: a private temp folder, a capture
// of log lines, and a way to make permission bits bind even for root.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conf/log.h"

namespace testing_support {

// A fresh folder from mkdtemp, removed with everything in it at the end of the
// scope.
class ScratchDir {
 public:
  ScratchDir();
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

// Every log call made during the scope, as "[I] message", "[W] message", ...
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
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
