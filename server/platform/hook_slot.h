#pragma once
// The storage of one test seam: a function that tests may put in place of a
// default behaviour (see the *_test_hooks.h headers), read by the code under
// test from any thread.

#include <mutex>
#include <utility>

namespace platform {

template <class Fn>
class HookSlot {
 public:
  // A copy of the function in place (empty when none), so it can be called
  // without holding the slot's lock.
  Fn Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }
  // Puts `fn` in place and returns what was there, for a scoped installer to
  // put back.
  Fn Exchange(Fn fn) {
    std::lock_guard lock(mu_);
    return std::exchange(fn_, std::move(fn));
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

}  // namespace platform
