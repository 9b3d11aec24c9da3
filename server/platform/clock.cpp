#include "platform/clock.h"

#include <algorithm>
#include <set>
#include <thread>
#include <type_traits>

#include "platform/clock_test_hooks.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"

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
    GateRelease idle;
    std::this_thread::sleep_for(d);
  }
};

// Never destroyed: detached threads (the logger's midnight timer) may read the
// clock while the process exits, after static objects are gone.
Clock& RealClockInstance() {
  static RealClock* clock = new RealClock;
  return *clock;
}

HookSlot<Clock*> override_clock;

// The longest single wait of the real clock: a wait with a far deadline wakes
// now and then and looks again, so no time conversion of its own can overflow.
constexpr auto kLongestRealWait = std::chrono::hours(1);

std::chrono::system_clock::time_point NowOf(
    Clock& clock, const std::chrono::system_clock::time_point*) {
  return clock.Now();
}
std::chrono::steady_clock::time_point NowOf(
    Clock& clock, const std::chrono::steady_clock::time_point*) {
  return clock.SteadyNow();
}

}  // namespace

// Every TimedEvent alive, so that a move of the clock can wake their waits.
// Lock order: the registry's lock, then an event's own.
struct TimedEventRegistry {
  std::mutex mu;
  std::set<TimedEvent*> events;
  // Counts the WakeAll calls (every move of a fake clock, every change of
  // clock).
  std::atomic<std::uint64_t> moves{0};

  // Never destroyed: detached threads may wait or notify while the process
  // exits.
  static TimedEventRegistry& Get() {
    static TimedEventRegistry* registry = new TimedEventRegistry;
    return *registry;
  }

  // Wakes every wait so it looks at the clock again. Taking each event's lock
  // before notifying means a waiter that has just read the old time is
  // already inside its wait when the notification comes.
  void WakeAll() {
    std::lock_guard lock(mu);
    moves.fetch_add(1);
    for (TimedEvent* e : events) {
      std::lock_guard event_lock(e->mu_);
      e->cv_.notify_all();
    }
  }

  // True when a thread waits for exactly `deadline` (nullptr: for no
  // deadline at all) and has looked at the clock since its last move.
  template <class TimePoint>
  bool AnyWaitsFor(const TimePoint* deadline) {
    std::lock_guard lock(mu);
    const std::uint64_t latest = moves.load();
    for (TimedEvent* e : events) {
      std::lock_guard event_lock(e->mu_);
      if (!e->waiting_ || e->moves_seen_ != latest) continue;
      if (deadline == nullptr) {
        if (!e->wall_deadline_ && !e->steady_deadline_) return true;
      } else if constexpr (std::is_same_v<
                               TimePoint,
                               std::chrono::system_clock::time_point>) {
        if (e->wall_deadline_ == *deadline) return true;
      } else {
        if (e->steady_deadline_ == *deadline) return true;
      }
    }
    return false;
  }
};

void Clock::WaitStep(std::condition_variable& cv,
                     std::unique_lock<std::mutex>& lock,
                     std::chrono::system_clock::time_point deadline) {
  cv.wait_until(lock, std::min(deadline, std::chrono::system_clock::now() +
                                             kLongestRealWait));
}

void Clock::WaitStep(std::condition_variable& cv,
                     std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point deadline) {
  cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                             kLongestRealWait));
}

TimedEvent::TimedEvent() {
  auto& registry = TimedEventRegistry::Get();
  std::lock_guard lock(registry.mu);
  registry.events.insert(this);
}

TimedEvent::~TimedEvent() {
  auto& registry = TimedEventRegistry::Get();
  std::lock_guard lock(registry.mu);
  registry.events.erase(this);
}

void TimedEvent::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

template <class TimePoint>
bool TimedEvent::WaitImpl(const TimePoint* deadline) {
  GateRelease idle;
  std::unique_lock lock(mu_);
  waiting_ = true;
  if constexpr (std::is_same_v<TimePoint,
                               std::chrono::system_clock::time_point>) {
    if (deadline) wall_deadline_ = *deadline;
  } else {
    if (deadline) steady_deadline_ = *deadline;
  }
  bool notified = false;
  auto& registry = TimedEventRegistry::Get();
  while (true) {
    // Read before the clock: a move counted here has already set the time
    // read below.
    moves_seen_ = registry.moves.load();
    if (notified_) {
      notified_ = false;
      notified = true;
      break;
    }
    if (deadline == nullptr) {
      cv_.wait(lock);
      continue;
    }
    // Asked afresh on every turn: a test may have put another clock in.
    Clock& clock = GetClock();
    if (NowOf(clock, deadline) >= *deadline) break;
    clock.WaitStep(cv_, lock, *deadline);
  }
  waiting_ = false;
  wall_deadline_.reset();
  steady_deadline_.reset();
  return notified;
}

bool TimedEvent::WaitUntil(std::chrono::system_clock::time_point deadline) {
  return WaitImpl(&deadline);
}

bool TimedEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  return WaitImpl(&deadline);
}

bool TimedEvent::WaitFor(std::chrono::nanoseconds d) {
  const auto deadline =
      GetClock().SteadyNow() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  return WaitImpl(&deadline);
}

void TimedEvent::Wait() {
  WaitImpl<std::chrono::steady_clock::time_point>(nullptr);
}

Clock& GetClock() {
  Clock* c = override_clock.Get();
  return c ? *c : RealClockInstance();
}

Clock* SetClockForTest(Clock* clock) {
  Clock* previous = override_clock.Exchange(clock);
  TimedEventRegistry::Get().WakeAll();
  return previous;
}

namespace detail {

void WakeTimedWaits() { TimedEventRegistry::Get().WakeAll(); }

bool TimedWaitPending(const std::chrono::steady_clock::time_point* deadline) {
  return TimedEventRegistry::Get().AnyWaitsFor(deadline);
}

bool TimedWaitPending(const std::chrono::system_clock::time_point* deadline) {
  return TimedEventRegistry::Get().AnyWaitsFor(deadline);
}

}  // namespace detail

}  // namespace platform
