#pragma once
// Test seams of the clock: a fake clock and the scoped installers that make a
// clock the process clock. Tests and benchmarks only (the fake clock and
// AwaitTimedWait are in the library skarvel_test_hooks); of the service only
// clock.cpp includes this header, for the setter and the detail functions.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/clock.h"
#include "platform/scoped_test_hook.h"

namespace platform {

// Replaces the process clock; nullptr restores the real one. Returns the
// previous override. While no other thread uses the clock outside a
// TimedEvent wait: every TimedEvent wait is woken and goes on with the new
// clock. Prefer the scoped
// installers below: they put the previous clock back even when a test fails.
Clock* SetClockForTest(Clock* clock);

// RAII: `clock` (owned by the caller, outliving the scope) is the process
// clock for the scope; the previous one is back afterwards.
using ScopedClock = ScopedTestHook<Clock*, &SetClockForTest>;

namespace detail {

// Wakes every TimedEvent wait, so it looks at the clock again. Any thread.
void WakeTimedWaits();

// True when some thread waits in a TimedEvent for exactly `*deadline`
// (nullptr: for no deadline at all) and has looked at the clock since its
// last move. Any thread.
bool TimedWaitPending(const std::chrono::steady_clock::time_point* deadline);
bool TimedWaitPending(const std::chrono::system_clock::time_point* deadline);

}  // namespace detail

// A clock that stands still until moved. SleepFor moves it forward at once by
// the duration, so code that waits runs without delay and sees time pass as it
// would have. Every move (SleepFor, Advance, Set) wakes the TimedEvent waits,
// which then look at the new time. Any thread.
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

  void WaitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::system_clock::time_point deadline) override;
  void WaitStep(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::steady_clock::time_point deadline) override;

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
      : clock_(start), use_(&clock_) {}
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
  ScopedClock use_;  // after clock_: put back before clock_ goes
};

// True once some thread waits in a platform::TimedEvent for exactly
// `deadline` and has looked at the clock since its last move; false when none
// does within `timeout` of real time. Lets a test move a FakeClock only once
// the thread under test has begun its timed wait, so the wait's deadline is
// known and no move is missed; after a move short of the deadline, it tells
// that the thread has seen the move and waits on. Any thread.
bool AwaitTimedWait(
    std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool AwaitTimedWait(
    std::chrono::system_clock::time_point deadline,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The same for a wait without a deadline (TimedEvent::Wait): true once some
// thread is inside one, so a test can tell that it blocks there.
bool AwaitWaitWithoutDeadline(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace platform
