#pragma once
// A process whose descriptor table is full, for tests of what the service does
// when an open fails with "too many open files": the soft limit is lowered and
// every free number below it is taken by a descriptor of /dev/null, which the
// test may give back one by one (as a relief would). The limit and the
// descriptors are put back when the object ends.
//
// While the table is full, UndefinedBehaviorSanitizer's check of a polymorphic
// object's type fails by itself (it tests memory through a pipe): keep such
// code, gtest's assertions included, out of that stretch.

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace testing_support {

class FullDescriptorTable {
 public:
  // Lowers the soft limit to `limit` (or leaves it when already below) and
  // fills the table. ok() tells whether that worked.
  explicit FullDescriptorTable(rlim_t limit = 256);
  ~FullDescriptorTable();
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  bool ok() const { return ok_; }
  // Closes up to `count` of the filling descriptors; how many it closed.
  std::size_t Free(std::size_t count);
  // Closes them all (the limit stays lowered until the object ends).
  void FreeAll() { Free(held_.size()); }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> held_;
};

}  // namespace testing_support
