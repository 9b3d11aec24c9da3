#pragma once
// Test seam of the one-shot timer (platform/timer.h). Tests only; production
// code never includes this header apart from the timer itself.

namespace platform {

// The number of one-shot timers whose thread has not ended: those armed and
// those whose function still runs. Once it is 0 no timer is left to fire, so a
// test can tell that moving the clock on starts nothing. Any thread.
int LiveTimersForTest();

}  // namespace platform
