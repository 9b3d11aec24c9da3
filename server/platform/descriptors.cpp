#include "platform/descriptors.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex relief_mu;
DescriptorRelief installed_relief;

DescriptorRelief Exchange(DescriptorRelief relief) {
  std::lock_guard lock(relief_mu);
  return std::exchange(installed_relief, std::move(relief));
}

}  // namespace

bool IsDescriptorShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE;
}

ScopedDescriptorRelief::ScopedDescriptorRelief(DescriptorRelief relief)
    : previous_(Exchange(std::move(relief))) {}

ScopedDescriptorRelief::~ScopedDescriptorRelief() {
  (void)Exchange(std::move(previous_));
}

bool RelieveDescriptorShortage() {
  DescriptorRelief relief;
  {
    std::lock_guard lock(relief_mu);
    relief = installed_relief;
  }
  // Called without the lock: the relief waits.
  return relief && relief();
}

int OpenFd(const char* path, int flags, mode_t mode) {
  int fd = -1;
  int err = RetryAfterRelief([&] {
    fd = ::open(path, flags, mode);
    return fd < 0 ? errno : 0;
  });
  if (fd < 0) errno = err;
  return fd;
}

DIR* OpenDir(const char* path) {
  DIR* dir = nullptr;
  int err = RetryAfterRelief([&] {
    dir = ::opendir(path);
    return dir == nullptr ? errno : 0;
  });
  if (dir == nullptr) errno = err;
  return dir;
}

}  // namespace platform
