#pragma once
// Test seam of the download route: what stands in for fstat(2) of the opened
// file, so a test can make the status read fail. Tests only.

#include <sys/stat.h>

namespace controllers::test_hooks {

// fstat(2)'s contract: 0 with `st` filled, or -1 with errno set.
using FstatFn = int (*)(int fd, struct stat* st);

// Installs `fn` for the scope and puts the previous one back at its end. Set
// it before the requests it is meant for; any thread may read it.
class ScopedDownloadFstat {
 public:
  explicit ScopedDownloadFstat(FstatFn fn);
  ~ScopedDownloadFstat();
  ScopedDownloadFstat(const ScopedDownloadFstat&) = delete;
  ScopedDownloadFstat& operator=(const ScopedDownloadFstat&) = delete;

 private:
  FstatFn previous_;
};

}  // namespace controllers::test_hooks
