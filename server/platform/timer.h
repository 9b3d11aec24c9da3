#pragma once
// A one-shot timer on the clock seam: runs a function once, on a thread of its
// own, when a delay has passed on platform::GetClock(), unless it is stopped
// first.

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class OneShotTimer {
 public:
  // Arms a timer that runs `fn` on a new thread (platform::StartThread) once
  // `delay` has passed on the process clock's steady time, counted from this
  // call. The thread owns the timer's state; dropping the handle does not stop
  // the timer. Any thread.
  static std::shared_ptr<OneShotTimer> Start(std::chrono::nanoseconds delay,
                                             std::function<void()> fn);

  // Keeps the timer from firing. True when this call stopped it; false when
  // it had fired already (its function goes on) or was stopped before. Never
  // waits for the function. Any thread.
  bool Stop();

  struct State;
  explicit OneShotTimer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
