// The fake clock and the wait for a timed wait: test code, kept out of the
// service's library.

#include "platform/clock_test_hooks.h"

#include <thread>

#include "platform/gate.h"

namespace platform {

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(start) {}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(offset_);
}

void FakeClock::SleepFor(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    if (d.count() <= 0) return;
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    offset_ += d;
    slept_ += d;
  }
  // Not under mu_: a waiter reads this clock while it holds its event's lock.
  detail::WakeTimedWaits();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    offset_ += d;
  }
  detail::WakeTimedWaits();
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  {
    std::lock_guard lock(mu_);
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(t - now_);
    now_ = t;
  }
  detail::WakeTimedWaits();
}

std::chrono::nanoseconds FakeClock::slept() {
  std::lock_guard lock(mu_);
  return slept_;
}

// Time moves only when told, and every move wakes the waits: a notification
// alone ends a step.
void FakeClock::WaitStep(std::condition_variable& cv,
                         std::unique_lock<std::mutex>& lock,
                         std::chrono::system_clock::time_point) {
  cv.wait(lock);
}

void FakeClock::WaitStep(std::condition_variable& cv,
                         std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point) {
  cv.wait(lock);
}

namespace {

template <class TimePoint>
bool AwaitTimedWaitFor(const TimePoint* deadline,
                       std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!detail::TimedWaitPending(deadline)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // The thread looked for may need the gate to reach its wait.
    GateRelease idle;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

bool AwaitTimedWait(std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds timeout) {
  return AwaitTimedWaitFor(&deadline, timeout);
}

bool AwaitTimedWait(std::chrono::system_clock::time_point deadline,
                    std::chrono::milliseconds timeout) {
  return AwaitTimedWaitFor(&deadline, timeout);
}

bool AwaitWaitWithoutDeadline(std::chrono::milliseconds timeout) {
  return AwaitTimedWaitFor<std::chrono::steady_clock::time_point>(nullptr,
                                                                  timeout);
}

}  // namespace platform
