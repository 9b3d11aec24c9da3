#pragma once
// The storage of every test seam: what tests may put in place of a default
// behaviour (a function, an object to use instead, a value), read by the code
// under test from any thread. A default-made value (an empty function, a null
// pointer, an empty optional) means "no stand-in": the production behaviour.
// The module keeps its slot in its .cpp and defines the setter that its
// *_test_hooks.h declares as `Exchange`; tests install through
// platform::ScopedTestHook (scoped_test_hook.h), which puts the previous
// value back.

#include <atomic>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class HookSlot {
 public:
  // A copy of the value in place, so a function in it can be called without
  // holding the slot's lock.
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Puts `value` in place and returns what was there, for a scoped installer
  // to put back.
  T Exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A pointer (to an object or a function) is read without a lock: the clock is
// asked on every wait and log line.
template <class T>
class HookSlot<T*> {
 public:
  T* Get() const { return value_.load(std::memory_order_acquire); }
  T* Exchange(T* value) {
    return value_.exchange(value, std::memory_order_acq_rel);
  }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace platform
