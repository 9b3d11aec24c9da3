/*
 * Keeps the open count and the idle set behind one mutex. Enter and NoteClosed bump changes_ and
 * wake closed_cv_, which serves both EvictOldest's wait for reported closes and AwaitChange's wait
 * for any change.
 */
#include "web/idle_connections.h"

#include <sys/socket.h>

#include <algorithm>

#include "platform/gate.h"

namespace web::detail {

// Example: a limit of 1024 keeps 256 (a quarter); a limit of 100 would keep 96 but is capped at
// half, 50.
std::size_t DescriptorReserve(std::size_t limit) {
  return std::min(std::max(limit / 4, kMinDescriptorReserve), limit / 2);
}

std::size_t ConnectionAllowance(std::size_t limit) {
  return limit - DescriptorReserve(limit);
}

void IdleConnections::Opened() {
  std::lock_guard lock(mu_);
  ++open_;
}

std::uint64_t IdleConnections::Enter(int fd) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = next_ticket_++;
    idle_.emplace(ticket, fd);
    ++changes_;
  }
  // Wakes AwaitChange waiters, which see the grown changes_.
  closed_cv_.notify_all();
  return ticket;
}

bool IdleConnections::Leave(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  // The erase counts 0 when EvictOldest already removed the ticket, which is how the owner learns
  // its socket was shut down.
  return idle_.erase(ticket) == 1;
}

std::size_t IdleConnections::EvictOldest(std::chrono::milliseconds wait,
                                         std::size_t count) {
  std::uint64_t closed_before = 0;
  std::size_t evicted = 0;
  {
    std::lock_guard lock(mu_);
    // Under the lock an owner cannot have left and closed its descriptor, so
    // each still names its connection and not a newer one.
    while (evicted < count && !idle_.empty()) {
      ::shutdown(idle_.begin()->second, SHUT_RDWR);
      idle_.erase(idle_.begin());
      ++evicted;
    }
    closed_before = closed_;
  }
  if (evicted == 0) return 0;
  platform::GateRelease waiting;
  std::unique_lock lock(mu_);
  // Counts every close reported since the evictions, whether from the evicted connections or from
  // others, against the number shut down.
  closed_cv_.wait_for(lock, wait,
                      [&] { return closed_ - closed_before >= evicted; });
  return evicted;
}

void IdleConnections::NoteClosed() {
  {
    std::lock_guard lock(mu_);
    ++closed_;
    ++changes_;
    // Guarded so a close without a matching Opened cannot wrap the unsigned count.
    if (open_ > 0) --open_;
  }
  closed_cv_.notify_all();
}

std::uint64_t IdleConnections::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

bool IdleConnections::AwaitChange(std::uint64_t seen,
                                  std::chrono::milliseconds wait) {
  platform::GateRelease waiting;
  std::unique_lock lock(mu_);
  return closed_cv_.wait_for(lock, wait, [&] { return changes_ != seen; });
}

std::size_t IdleConnections::size() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t IdleConnections::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace web::detail
