#pragma once
// A fake clock (platform/clock_test_hooks.h) that runs a test's action before
// each pause the code under test asks for, so a test can end a condition (a
// held database, a failing store) exactly between two tries, and counts those
// pauses. Install it with platform::ScopedClock.

#include <chrono>
#include <functional>
#include <utility>

#include "platform/clock_test_hooks.h"

namespace testing_support {

class PausingClock : public platform::FakeClock {
 public:
  explicit PausingClock(std::function<void()> on_sleep)
      : FakeClock(std::chrono::system_clock::now()),
        on_sleep_(std::move(on_sleep)) {}
  void SleepFor(std::chrono::nanoseconds d) override {
    ++sleeps_;
    on_sleep_();
    FakeClock::SleepFor(d);
  }
  // The pauses asked for so far. The thread that pauses, or after it.
  int sleeps() const { return sleeps_; }

 private:
  std::function<void()> on_sleep_;
  int sleeps_ = 0;
};

}  // namespace testing_support
