#include "platform/timer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/gate.h"
#include "platform/timer_test_hooks.h"

namespace platform {
namespace {

std::atomic<int> live_timers{0};

// Counts a timer's thread from the timer's start to the thread's end.
struct LiveTimer {
  LiveTimer() { live_timers.fetch_add(1); }
  ~LiveTimer() { live_timers.fetch_sub(1); }
  LiveTimer(const LiveTimer&) = delete;
  LiveTimer& operator=(const LiveTimer&) = delete;
};

}  // namespace

int LiveTimersForTest() { return live_timers.load(); }

struct OneShotTimer::State {
  std::mutex mu;
  bool stopped = false;
  bool fired = false;
  TimedEvent wake;
};

OneShotTimer::OneShotTimer(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

std::shared_ptr<OneShotTimer> OneShotTimer::Start(
    std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto state = std::make_shared<State>();
  // The deadline is fixed here, on the caller's thread, so the delay counts
  // from the call and not from the moment the new thread first runs.
  const auto deadline =
      GetClock().SteadyNow() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  auto live = std::make_unique<LiveTimer>();
  StartThread(
      [](std::shared_ptr<State> s, std::function<void()> f,
         std::chrono::steady_clock::time_point when,
         std::unique_ptr<LiveTimer> counted) {
        // Only Stop notifies; a wait that ends at the deadline fires unless a
        // Stop got the lock first.
        s->wake.WaitUntil(when);
        bool fire = false;
        {
          std::lock_guard lock(s->mu);
          fire = !s->stopped;
          s->fired = fire;
        }
        if (fire) f();
        // The function's captures go before the count does.
        f = nullptr;
        counted.reset();
      },
      state, std::move(fn), deadline, std::move(live))
      .detach();
  return std::make_shared<OneShotTimer>(std::move(state));
}

bool OneShotTimer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped || state_->fired) return false;
    state_->stopped = true;
  }
  state_->wake.Notify();
  return true;
}

}  // namespace platform
