#pragma once
// The process-wide gate: the service shares the robot's control computer, so
// its own code runs on at most one processor at a time. A thread holds the gate
// while it computes and gives it up for every wait in the operating system, the
// database or a child program; waiting threads wait side by side.
//
// Rule that keeps it free of deadlocks: a thread never waits for the gate while
// it holds another lock. So either
//   - take a lock while holding the gate and release it before giving the gate
//     up (a short stretch with no wait inside), or
//   - give the gate up first (GateRelease), then take the lock, wait, and
//     release the lock before the GateRelease ends.
// A condition-variable wait is therefore written as
//   { platform::GateRelease idle; std::unique_lock lock(mu); cv.wait(lock,
//   ...); }
//
// Every wait of the service goes through a seam that gives the gate up (the
// platform file, process and clock helpers, the database wrapper, the
// connection's socket calls, the logger's write); new waits use GateRelease.

#include <thread>
#include <utility>

namespace platform {

// Gives the gate up for the scope of a blocking call and takes it back (in
// arrival order) at the end. A no-op on a thread that does not hold the gate,
// so seams may use it whatever their caller. Nests.
class GateRelease {
 public:
  GateRelease();
  ~GateRelease();
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;

 private:
  bool released_ = false;
};

// Holds the gate for the scope of a thread's body: every thread that the
// service starts takes it when it starts and gives it up when it ends.
class GateHold {
 public:
  GateHold();
  ~GateHold();
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};

// Lets a thread waiting for the gate run in between blocks of a long
// computation (a log scan, a large reply's encoding, a staging walk). Cheap
// when nobody waits.
void GateYield();

// True while the calling thread holds the gate.
bool GateHeldByThisThread();

// Switches the gate on for the whole process (the entry point does it once,
// before it starts other threads). While it is off, every call above is a
// no-op, so unit tests and tools run unchanged.
void EnableGate();

// A std::thread whose body runs while holding the gate.
template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(
      [](auto fn, auto... a) {
        GateHold hold;
        fn(std::move(a)...);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace platform
