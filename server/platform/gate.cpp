#include "platform/gate.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/gate_test_hooks.h"

#if defined(__SANITIZE_THREAD__)
#define SKARVEL_GATE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKARVEL_GATE_TSAN 1
#endif
#endif
#ifdef SKARVEL_GATE_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

// A ticket queue. A thread draws the next ticket and runs once `serving` shows
// it; giving the gate up moves `serving` on by one. Only the holder writes
// `serving`, so the hand-over is strictly in drawing order.
//
// A waiter sleeps on the futex word of its ticket's slot, and a hand-over bumps
// and wakes only the slot of the next ticket: the one thread whose turn it is
// wakes up (a second one only when more than kSlots threads wait at once).
constexpr std::uint32_t kSlots = 1024;

struct Gate {
  alignas(64) std::atomic<std::uint32_t> next{0};
  alignas(64) std::atomic<std::uint32_t> serving{0};
  alignas(64) std::atomic<std::uint32_t> slots[kSlots] = {};
};

Gate gate;
std::atomic<bool> enabled{false};
thread_local bool held = false;

// Under ThreadSanitizer the gate is announced as a mutex: TSan then sees the
// hand-over as the ordering it is, and its lock-order check reports every
// place where a thread waits for the gate while holding another lock (the one
// rule of the gate) even when the test run happens not to deadlock.
#ifdef SKARVEL_GATE_TSAN
constexpr unsigned kTsanFlags = __tsan_mutex_linker_init;
void TsanPreLock() { __tsan_mutex_pre_lock(&gate, kTsanFlags); }
void TsanPostLock() { __tsan_mutex_post_lock(&gate, kTsanFlags, 0); }
void TsanPreUnlock() { __tsan_mutex_pre_unlock(&gate, kTsanFlags); }
void TsanPostUnlock() { __tsan_mutex_post_unlock(&gate, kTsanFlags); }
#else
void TsanPreLock() {}
void TsanPostLock() {}
void TsanPreUnlock() {}
void TsanPostUnlock() {}
#endif

std::atomic<std::uint32_t>& SlotOf(std::uint32_t ticket) {
  return gate.slots[ticket % kSlots];
}

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Acquire and Release keep errno: a seam reads the errno of its system call
// after the GateRelease around it has ended.
void Acquire() {
  const int saved_errno = errno;
  TsanPreLock();
  // seq_cst throughout: either Release sees this ticket drawn and wakes its
  // slot, or this thread sees `serving` at its ticket; and a slot bumped after
  // the look at `serving` makes the futex wait return at once.
  const std::uint32_t ticket = gate.next.fetch_add(1);
  std::atomic<std::uint32_t>& slot = SlotOf(ticket);
  for (;;) {
    const std::uint32_t generation = slot.load();
    if (gate.serving.load() == ticket) break;
    // Returns at once when the slot moved on since the load (EAGAIN), else on
    // a wake or a signal; every case looks again.
    ::syscall(SYS_futex, FutexWord(slot), FUTEX_WAIT_PRIVATE, generation,
              nullptr, nullptr, 0);
  }
  held = true;
  TsanPostLock();
  errno = saved_errno;
}

void Release() {
  const int saved_errno = errno;
  TsanPreUnlock();
  held = false;
  const std::uint32_t turn = gate.serving.load(std::memory_order_relaxed) + 1;
  gate.serving.store(turn);
  // Somebody has drawn the ticket that runs now and may be asleep.
  if (gate.next.load() != turn) {
    std::atomic<std::uint32_t>& slot = SlotOf(turn);
    slot.fetch_add(1);
    ::syscall(SYS_futex, FutexWord(slot), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
  }
  TsanPostUnlock();
  errno = saved_errno;
}

}  // namespace

GateRelease::GateRelease() {
  if (held) {
    Release();
    released_ = true;
  }
}

GateRelease::~GateRelease() {
  if (released_) Acquire();
}

GateHold::GateHold() {
  if (enabled.load(std::memory_order_acquire) && !held) {
    Acquire();
    acquired_ = true;
  }
}

GateHold::~GateHold() {
  if (acquired_ && held) Release();
}

void GateYield() {
  if (!held) return;
  // The holder's own ticket is one of the drawn ones; more means a waiter.
  if (gate.next.load(std::memory_order_relaxed) -
          gate.serving.load(std::memory_order_relaxed) >
      1) {
    Release();
    Acquire();
  }
}

bool GateHeldByThisThread() { return held; }

void EnableGate() {
  if (enabled.exchange(true)) return;
  Acquire();
}

void JoinThread(std::thread& t) {
  if (!t.joinable()) return;
  GateRelease idle;
  t.join();
}

namespace detail {

void DisableGateForTest() {
  if (held) Release();
  enabled.store(false);
}

std::uint32_t GateWaitersForTest() {
  std::uint32_t drawn = gate.next.load() - gate.serving.load();
  return drawn > 0 ? drawn - 1 : 0;
}

}  // namespace detail
}  // namespace platform
