#include "support/descriptor_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testing_support {

FullDescriptorTable::FullDescriptorTable(rlim_t limit) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  rlimit lowered = saved_;
  lowered.rlim_cur = std::min(saved_.rlim_cur, limit);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ok_ = errno == EMFILE;
      return;
    }
    held_.push_back(fd);
  }
}

FullDescriptorTable::~FullDescriptorTable() {
  FreeAll();
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

std::size_t FullDescriptorTable::Free(std::size_t count) {
  std::size_t freed = 0;
  for (; freed < count && !held_.empty(); ++freed) {
    ::close(held_.back());
    held_.pop_back();
  }
  return freed;
}

}  // namespace testing_support
