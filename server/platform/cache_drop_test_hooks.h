#pragma once
// Test seam of platform/cache_drop.h: tests never drop the machine's cache.

#include <functional>

#include "platform/error.h"

namespace platform {

// Replaces what DropPageCache does for the scope; the previous replacement
// (or the real drop) comes back at its end. Not nested across threads.
class ScopedCacheDropForTest {
 public:
  explicit ScopedCacheDropForTest(std::function<Error()> drop);
  ~ScopedCacheDropForTest();
  ScopedCacheDropForTest(const ScopedCacheDropForTest&) = delete;
  ScopedCacheDropForTest& operator=(const ScopedCacheDropForTest&) = delete;

 private:
  std::function<Error()> previous_;
};

}  // namespace platform
