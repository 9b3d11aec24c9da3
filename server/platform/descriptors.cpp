/*
 * Keeps one installed descriptor relief in a slot that a scoped object swaps in and puts back, and
 * wraps open and opendir so a descriptor shortage runs the relief and tries once more.
 */
#include "platform/descriptors.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "platform/hook_slot.h"

namespace platform {
namespace {

HookSlot<DescriptorRelief> installed_relief;

}  // namespace

bool IsDescriptorShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE;
}

ScopedDescriptorRelief::ScopedDescriptorRelief(DescriptorRelief relief)
    : previous_(installed_relief.Exchange(std::move(relief))) {}

ScopedDescriptorRelief::~ScopedDescriptorRelief() {
  (void)installed_relief.Exchange(std::move(previous_));
}

bool RelieveDescriptorShortage() {
  // A copy, called without the slot's lock: the relief waits.
  DescriptorRelief relief = installed_relief.Get();
  return relief && relief();
}

int OpenFd(const char* path, int flags, mode_t mode) {
  int fd = -1;
  int err = RetryAfterRelief([&] {
    fd = ::open(path, flags, mode);
    return fd < 0 ? errno : 0;
  });
  // When the relief freed nothing, it ran after the failed attempt and may have changed errno, so
  // errno is set again from the attempt's saved result.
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
