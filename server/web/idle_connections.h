#pragma once
// The open connections, and those of them that wait for their next request's
// header (kept alive after a reply, new and silent, or with a header begun but
// not ended), oldest first. When a new client would take descriptors reserved
// for the service's own work, or the process runs out of descriptors or
// threads, the oldest waiting connection is ended to make room: a client that
// sends nothing, or sends its header slowly, cannot keep others or the service
// out until the read timeout. Ending a connection between requests is always
// allowed in HTTP/1.1; a connection whose header is cut gets no reply, as if
// it had timed out.
//
// Shared by the accept loop, the connection threads and the service's own
// opens (through the relief they ask for); every member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace web::detail {

// How many descriptors of the soft limit `limit` are kept for the service's
// own work: a quarter of the limit, but at least kMinDescriptorReserve, and
// never more than half of it. The service's own work at once takes the
// database pool (up to 16 kept connections, a few more while statements run
// side by side, each with its journal while it writes), 7-Zip's and the
// snapshot's pipes, fuser's and the archive check's pipes, the log, the folder
// watch, the tracker's sockets and upload, the log checks (4 files) and the
// attachment copies (4 at once, two descriptors each).
inline constexpr std::size_t kMinDescriptorReserve = 96;
std::size_t DescriptorReserve(std::size_t limit);
// How many client connections may be open at the soft limit `limit`: the rest
// of the limit after the reserve.
std::size_t ConnectionAllowance(std::size_t limit);

class IdleConnections {
 public:
  // A connection was accepted and is counted as open until NoteClosed.
  void Opened();
  // Marks the connection on `fd` idle from now on. The caller keeps `fd` open
  // until it has called Leave with the ticket returned.
  std::uint64_t Enter(int fd);
  // The connection is busy again (its request's header has ended, or it is
  // about to close). False when it was ended by EvictOldest meanwhile (or had
  // left already): its socket is shut down, so a request read up to then must
  // not be served.
  bool Leave(std::uint64_t ticket);

  // Shuts the sockets of up to `count` connections idle the longest down in
  // both directions, so their threads see the end of the stream and close
  // them, and then waits (with the gate given up) up to `wait` until as many
  // connections have reported their close. Returns how many it shut down; 0
  // (and no wait) when no connection is idle.
  std::size_t EvictOldest(std::chrono::milliseconds wait,
                          std::size_t count = 1);

  // A connection has closed its descriptor (its thread is about to end, or it
  // never got one).
  void NoteClosed();

  // A count that grows whenever a connection begins to wait for a request or
  // closes, for AwaitChange.
  std::uint64_t changes() const;
  // Waits (with the gate given up) up to `wait` until changes() has grown past
  // `seen`. False when it has not.
  bool AwaitChange(std::uint64_t seen, std::chrono::milliseconds wait);

  // Connections idle now.
  std::size_t size() const;
  // Connections open now (Opened less NoteClosed).
  std::size_t open() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t closed_ = 0;
  std::size_t open_ = 0;
  std::uint64_t changes_ = 0;
  // Ticket -> descriptor; tickets grow, so the first entry is the oldest.
  std::map<std::uint64_t, int> idle_;
};

// Enter for the scope of a wait, Leave at its end or at Leave(), whichever
// comes first.
class IdleScope {
 public:
  IdleScope(IdleConnections& idle, int fd)
      : idle_(idle), ticket_(idle.Enter(fd)) {}
  ~IdleScope() { (void)Leave(); }
  IdleScope(const IdleScope&) = delete;
  IdleScope& operator=(const IdleScope&) = delete;

  // Leaves now; false when the connection was ended meanwhile, or on a
  // second call.
  bool Leave() {
    if (left_) return false;
    left_ = true;
    return idle_.Leave(ticket_);
  }

 private:
  IdleConnections& idle_;
  std::uint64_t ticket_;
  bool left_ = false;
};

}  // namespace web::detail
