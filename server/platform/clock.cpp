#include "platform/clock.h"

#include <atomic>
#include <thread>

#include "platform/clock_test_hooks.h"

namespace platform {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(d);
  }
};

// Never destroyed: detached threads (the logger's midnight timer) may read the
// clock while the process exits, after static objects are gone.
Clock& RealClockInstance() {
  static RealClock* clock = new RealClock;
  return *clock;
}

std::atomic<Clock*> override_clock{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* c = override_clock.load(std::memory_order_acquire);
  return c ? *c : RealClockInstance();
}

Clock* SetClockForTest(Clock* clock) { return override_clock.exchange(clock); }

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
  std::lock_guard lock(mu_);
  if (d.count() <= 0) return;
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  offset_ += d;
  slept_ += d;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  offset_ += d;
}

void FakeClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(t - now_);
  now_ = t;
}

std::chrono::nanoseconds FakeClock::slept() {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace platform
