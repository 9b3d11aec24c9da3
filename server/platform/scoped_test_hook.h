#pragma once
// The scoped installer of every test seam (the *_test_hooks.h headers): it
// installs a replacement through the seam's setter and puts the previous state
// back when the scope ends, so a failing assertion cannot leak a hook into the
// next test. Tests and benchmarks only.

#include <utility>

namespace platform {

// `Install` sets the seam's state and returns the state it replaced.
template <class T, T (*Install)(T)>
class ScopedTestHook {
 public:
  explicit ScopedTestHook(T replacement)
      : previous_(Install(std::move(replacement))) {}
  ScopedTestHook(const ScopedTestHook&) = delete;
  ScopedTestHook& operator=(const ScopedTestHook&) = delete;
  ~ScopedTestHook() { Install(std::move(previous_)); }

 private:
  T previous_;
};

}  // namespace platform
