#pragma once
// The connections that wait for the start of their next request (kept alive
// after a reply, or new and silent), oldest first. When the process runs out
// of descriptors or threads, the accept loop ends the oldest of them to make
// room for a new client: a client that sends nothing cannot keep others out
// until the idle timeout. Ending an idle connection is always allowed in
// HTTP/1.1; no request is cut.
//
// Shared by the accept loop and the connection threads; every member is
// thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace web::detail {

class IdleConnections {
 public:
  // Marks the connection on `fd` idle from now on. The caller keeps `fd` open
  // until it has called Leave with the ticket returned.
  std::uint64_t Enter(int fd);
  // The connection is busy again (its request began, or it is about to
  // close). Harmless after the connection was evicted.
  void Leave(std::uint64_t ticket);

  // Shuts the socket of the connection idle the longest down in both
  // directions, so its thread sees the end of the stream and closes it, and
  // then waits up to `wait` until some connection reports its close. False
  // (and no wait) when no connection is idle.
  bool EvictOldest(std::chrono::milliseconds wait);

  // A connection thread has closed its descriptor and is about to end.
  void NoteClosed();

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t closed_ = 0;
  // Ticket -> descriptor; tickets grow, so the first entry is the oldest.
  std::map<std::uint64_t, int> idle_;
};

// Enter for the scope of a wait, Leave at its end.
class IdleScope {
 public:
  IdleScope(IdleConnections& idle, int fd)
      : idle_(idle), ticket_(idle.Enter(fd)) {}
  ~IdleScope() { idle_.Leave(ticket_); }
  IdleScope(const IdleScope&) = delete;
  IdleScope& operator=(const IdleScope&) = delete;

 private:
  IdleConnections& idle_;
  std::uint64_t ticket_;
};

}  // namespace web::detail
