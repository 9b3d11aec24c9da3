#pragma once
// The clock seam: every wait, timer and time stamp of the service asks
// GetClock(), so tests can move time instead of sleeping.

#include <chrono>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (local-time texts and UTC bounds are made from it).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time for measuring elapsed durations.
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
};

// The process clock (the real one unless a test replaced it through
// platform/clock_test_hooks.h). Any thread.
Clock& GetClock();

}  // namespace platform
