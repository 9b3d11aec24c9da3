#pragma once
// The clock seam: every wait, timer and time stamp of the service asks
// GetClock(), so tests can move time instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (local-time texts and UTC bounds are made from it).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time for measuring elapsed durations.
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  // The real clock sleeps with the process-wide gate given up
  // (platform/gate.h).
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;

  // One step of a TimedEvent wait (below): blocks on `cv`, `lock` held on
  // entry and on return, until `cv` is notified or this clock may have
  // reached `deadline`. May return early; the caller looks at the clock again.
  // The real clock waits with a time limit; a clock whose time moves only
  // when told (FakeClock) waits for a notification alone, since moving it
  // wakes every TimedEvent.
  virtual void WaitStep(std::condition_variable& cv,
                        std::unique_lock<std::mutex>& lock,
                        std::chrono::system_clock::time_point deadline);
  virtual void WaitStep(std::condition_variable& cv,
                        std::unique_lock<std::mutex>& lock,
                        std::chrono::steady_clock::time_point deadline);
};

// The process clock (the real one unless a test replaced it through
// platform/clock_test_hooks.h). Any thread.
Clock& GetClock();

// A wake-up with a deadline on the process clock: a thread waits until another
// thread calls Notify or until GetClock() reaches the deadline, so a test that
// moves a FakeClock past the deadline ends the wait at once. A Notify that
// finds no thread waiting is kept for the next wait (nothing is lost); several
// Notify calls before a wait count as one. One waiting thread at a time;
// Notify from any thread. The waits give the process gate up (gate.h).
class TimedEvent {
 public:
  TimedEvent();
  ~TimedEvent();
  TimedEvent(const TimedEvent&) = delete;
  TimedEvent& operator=(const TimedEvent&) = delete;

  void Notify();
  // Each returns true when a notification ended the wait (and takes it),
  // false when the deadline came first.
  bool WaitUntil(std::chrono::system_clock::time_point deadline);
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // A steady deadline `d` from now.
  bool WaitFor(std::chrono::nanoseconds d);
  // Without a deadline.
  void Wait();

 private:
  friend struct TimedEventRegistry;
  template <class TimePoint>
  bool WaitImpl(const TimePoint* deadline);

  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
  // What the waiting thread waits for (the test helpers read it).
  bool waiting_ = false;
  std::optional<std::chrono::system_clock::time_point> wall_deadline_;
  std::optional<std::chrono::steady_clock::time_point> steady_deadline_;
  // The number of clock moves when the waiting thread last looked at the
  // clock, so the test helpers can tell that it has seen the latest one.
  std::uint64_t moves_seen_ = 0;
};

}  // namespace platform
