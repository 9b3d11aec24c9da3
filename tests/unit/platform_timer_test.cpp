// The clock-aware waits (platform::TimedEvent) and the one-shot timer on the
// fake clock: a wait ends exactly when the clock is moved to its deadline or
// when it is notified, and nothing is lost between the two.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/clock_test_hooks.h"
#include "platform/timer.h"
#include "platform/timer_test_hooks.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using platform::AwaitTimedWait;
using platform::OneShotTimer;
using platform::ScopedFakeClock;
using platform::TimedEvent;
using testing_support::Eventually;

const auto kStart =
    std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(TimedEventTest, NotifyBeforeTheWaitIsKept) {
  TimedEvent event;
  event.Notify();
  event.Notify();  // two count as one
  EXPECT_TRUE(event.WaitFor(0s));
  EXPECT_FALSE(event.WaitFor(0s));
}

TEST(TimedEventTest, FakeClockMovedToTheDeadlineEndsTheWait) {
  ScopedFakeClock clock(kStart);
  TimedEvent event;
  const auto deadline = clock.clock().SteadyNow() + 5s;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.WaitUntil(deadline) ? 1 : 0; });
  ASSERT_TRUE(AwaitTimedWait(deadline));
  clock.clock().Advance(4999ms);
  // The waiter looks at the clock again and goes back to waiting.
  ASSERT_TRUE(AwaitTimedWait(deadline));
  EXPECT_EQ(result, -1);
  clock.clock().Advance(1ms);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(TimedEventTest, WallDeadlineFollowsSetAndSleepFor) {
  ScopedFakeClock clock(kStart);
  TimedEvent event;
  const auto deadline = kStart + 2h;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.WaitUntil(deadline) ? 1 : 0; });
  ASSERT_TRUE(AwaitTimedWait(deadline));
  clock.clock().SleepFor(1h);  // another thread's pause moves time as well
  ASSERT_TRUE(AwaitTimedWait(deadline));
  EXPECT_EQ(result, -1);
  clock.clock().Set(deadline);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(TimedEventTest, NotifyEndsAWaitWithoutDeadline) {
  TimedEvent event;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    event.Wait();
    done = true;
  });
  // Inside the wait, and it does not end on its own.
  ASSERT_TRUE(platform::AwaitWaitWithoutDeadline());
  EXPECT_FALSE(done);
  event.Notify();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(TimedEventTest, InstallingAFakeClockWakesARealWait) {
  TimedEvent event;
  // A day of real time: only the switch of clocks can end this wait soon.
  const auto deadline = std::chrono::system_clock::now() + 24h;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = event.WaitUntil(deadline) ? 1 : 0; });
  ASSERT_TRUE(AwaitTimedWait(deadline));
  ScopedFakeClock clock(deadline);
  waiter.join();
  EXPECT_EQ(result, 0);
}

// What a timer's function saw.
struct Fired {
  std::mutex mu;
  int count = 0;
  std::chrono::steady_clock::time_point at;
};

TEST(OneShotTimerTest, FiresOnceAtItsDelay) {
  ScopedFakeClock clock(kStart);
  auto fired = std::make_shared<Fired>();
  const auto due = clock.clock().SteadyNow() + 2s;
  auto timer = OneShotTimer::Start(2s, [fired] {
    std::lock_guard lock(fired->mu);
    ++fired->count;
    fired->at = platform::GetClock().SteadyNow();
  });
  ASSERT_TRUE(AwaitTimedWait(due));
  clock.clock().Advance(1999ms);
  ASSERT_TRUE(AwaitTimedWait(due));
  clock.clock().Advance(1ms);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(fired->mu);
    return fired->count == 1;
  }));
  {
    std::lock_guard lock(fired->mu);
    EXPECT_EQ(fired->at, due);
  }
  EXPECT_FALSE(timer->Stop());  // fired already
  // Its thread has ended: nothing is left that a later move could fire.
  ASSERT_TRUE(Eventually([] { return platform::LiveTimersForTest() == 0; }));
  clock.clock().Advance(1h);
  std::lock_guard lock(fired->mu);
  EXPECT_EQ(fired->count, 1);
}

TEST(OneShotTimerTest, StopBeforeTheDelayKeepsItFromFiring) {
  ScopedFakeClock clock(kStart);
  auto fired = std::make_shared<std::atomic<int>>(0);
  const auto due = clock.clock().SteadyNow() + 2s;
  auto timer = OneShotTimer::Start(2s, [fired] { ++*fired; });
  ASSERT_TRUE(AwaitTimedWait(due));
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  // The timer's thread ends without firing: nobody waits for its deadline
  // any more, and nothing is left to fire when the clock passes it.
  ASSERT_TRUE(Eventually([] { return platform::LiveTimersForTest() == 0; }));
  EXPECT_FALSE(AwaitTimedWait(due, 0ms));
  clock.clock().Advance(10s);
  EXPECT_EQ(*fired, 0);
}

}  // namespace
