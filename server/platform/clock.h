#pragma once
// The clock seam: every wait, timer and time stamp of the service asks GetClock(), so tests
// can move time instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>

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

// The process clock (the real one unless a test replaced it). Any thread.
Clock& GetClock();

// Replaces the process clock; nullptr restores the real one. Returns the previous override.
// Tests only, while no other thread uses the clock.
Clock* SetClockForTest(Clock* clock);

// A clock that stands still until moved. SleepFor moves it forward at once by the duration,
// so code that waits runs without delay and sees time pass as it would have.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start);
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  void SleepFor(std::chrono::nanoseconds d) override;
  void Advance(std::chrono::nanoseconds d);
  void Set(std::chrono::system_clock::time_point t);
  // Total time passed in SleepFor calls.
  std::chrono::nanoseconds slept();

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::chrono::nanoseconds offset_{0};
  std::chrono::nanoseconds slept_{0};
};

// RAII: installs a fake clock for the scope of a test.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(std::chrono::system_clock::time_point start)
      : clock_(start), previous_(SetClockForTest(&clock_)) {}
  ~ScopedFakeClock() { SetClockForTest(previous_); }
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
  Clock* previous_;
};

}  // namespace platform
