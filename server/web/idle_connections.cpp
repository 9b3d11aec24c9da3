#include "web/idle_connections.h"

#include <sys/socket.h>

#include "platform/gate.h"

namespace web::detail {

std::uint64_t IdleConnections::Enter(int fd) {
  std::lock_guard lock(mu_);
  std::uint64_t ticket = next_ticket_++;
  idle_.emplace(ticket, fd);
  return ticket;
}

void IdleConnections::Leave(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  idle_.erase(ticket);
}

bool IdleConnections::EvictOldest(std::chrono::milliseconds wait) {
  std::uint64_t closed_before = 0;
  {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return false;
    // Under the lock the owner cannot have left and closed the descriptor, so
    // it still names this connection and not a newer one.
    ::shutdown(idle_.begin()->second, SHUT_RDWR);
    idle_.erase(idle_.begin());
    closed_before = closed_;
  }
  platform::GateRelease waiting;
  std::unique_lock lock(mu_);
  closed_cv_.wait_for(lock, wait, [&] { return closed_ != closed_before; });
  return true;
}

void IdleConnections::NoteClosed() {
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  closed_cv_.notify_all();
}

std::size_t IdleConnections::size() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace web::detail
