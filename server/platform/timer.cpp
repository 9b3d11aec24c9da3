#include "platform/timer.h"

#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/gate.h"

namespace platform {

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
  StartThread(
      [](std::shared_ptr<State> s, std::function<void()> f,
         std::chrono::steady_clock::time_point when) {
        // Only Stop notifies; a wait that ends at the deadline fires unless a
        // Stop got the lock first.
        s->wake.WaitUntil(when);
        {
          std::lock_guard lock(s->mu);
          if (s->stopped) return;
          s->fired = true;
        }
        f();
      },
      state, std::move(fn), deadline)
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
