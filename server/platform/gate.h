#pragma once
// The process-wide gate: the service shares the robot's control computer, so
// its own code runs on at most one processor at a time. A thread holds the gate
// while it computes and gives it up for every wait in the operating system, the
// database or a child program; waiting threads wait side by side. The gate is
// not tied to a processor: whichever processor runs the holder runs it.
//
// Hand-over is first come, first served (a ticket queue): a thread that asks
// for the gate gets it after every thread that asked before it, so nobody
// starves. Taking and giving it up without a waiter costs two atomic operations
// and no system call; a waiter sleeps in the kernel (no spinning), and only the
// thread whose turn it is gets woken.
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
// and a lock that is held around a seam that gives the gate up (a log line, a
// file write, a database statement) must itself be taken inside a GateRelease.
// Such a lock, which no thread ever waits for while holding the gate, may hold
// the gate again inside it (a GateHold after the lock is taken): its holder
// then waits for the gate, but no gate holder waits for it.
// The same holds for anything that behaves like a lock: a function-local static
// whose initialiser waits, std::call_once around a wait, a join.
//
// Every wait of the service goes through a seam that gives the gate up (the
// platform file, process and clock helpers, the database's turns, busy pauses
// and file syncs, the connection's socket calls, the logger's write); new
// waits use GateRelease. Work that the kernel does for the service without
// waiting (copying from the page cache, sending a file) holds the gate.
//
// While the gate is off (before EnableGate, and in unit tests that do not
// switch it on) every call below is a no-op.

#include <thread>
#include <utility>

namespace platform {

// Gives the gate up for the scope of a blocking call and takes it back (in
// arrival order) at the end. A no-op on a thread that does not hold the gate,
// so seams may use it whatever their caller; an inner GateRelease inside an
// outer one is therefore a no-op. Any thread.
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
// service starts takes it when it starts and gives it up when it ends. A no-op
// while the gate is off or when the thread holds it already. Never construct it
// while holding another lock, but for one that no gate holder waits for (see
// above).
class GateHold {
 public:
  GateHold();
  ~GateHold();
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  bool acquired_ = false;
};

// Lets a thread waiting for the gate run in between blocks of a long
// computation (a log scan, a large reply's encoding, a staging walk): when
// another thread waits, gives the gate up and queues for it again behind the
// waiters. A load of two counters when nobody waits. Call it only where no
// other lock is held, but for one that no gate holder waits for (as for
// GateHold above; a database read holds the writers' turn so).
void GateYield();

// True while the calling thread holds the gate.
bool GateHeldByThisThread();

// Switches the gate on for the whole process; the calling thread holds it from
// then on. The entry point does it once, first thing, before any other thread
// starts. Later calls change nothing.
void EnableGate();

// A std::thread whose body runs while holding the gate (taken in the new
// thread, so starting it never waits). Throws what std::thread throws.
template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(
      [](auto fn, auto... a) {
        GateHold hold;
        fn(std::move(a)...);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}

// Joins `t` with the gate given up, so that the thread can finish its own work
// under the gate meanwhile. Nothing when `t` is not joinable.
void JoinThread(std::thread& t);

}  // namespace platform
