#pragma once
// The shared database handle db::DB: a pool of SQLite connections on the one
// database file.
//
// A caller leases a connection for the length of one statement; while leased,
// no other thread touches it, so the connection's last insert id and
// changed-row count belong to the caller's statement. Connections are made on
// demand (a caller never waits for another thread's lease) and kept for reuse.
// Every connection has SQLite's defaults and a busy timeout of 5 s.
//
// A statement runs holding the process-wide gate (platform/gate.h): stepping
// and reading rows are computation. The connections' file layer gives the gate
// up where SQLite waits for the disk or sleeps (db/gate_vfs.h), and the store
// where it waits for its turn or for another connection's lock.

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"

namespace db {

struct ConnectionCloser {
  void operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// How long a statement waits for another connection's lock before failing
// "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Opens one connection on `file` (created when missing; its folder never is)
// with the busy timeout set. On failure the error carries SQLite's message.
platform::Result<ConnectionPtr> OpenConnection(const std::string& file);

class Database {
 private:
  struct Pool;

 public:
  // One connection for the holder's sole use; given back to the pool when the
  // lease ends.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, ConnectionPtr conn);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();

    sqlite3* get() const { return conn_.get(); }

   private:
    std::shared_ptr<Pool> pool_;
    ConnectionPtr conn_;
  };

  // Points the handle at `file` and opens one connection at once to prove it
  // can be opened. Replaces an earlier file; leases of the earlier one stay
  // valid until they end. Returns SQLite's message on failure (the handle is
  // then left as it was).
  platform::Error Open(const std::string& file);

  // A connection for the calling thread: an idle one, or a new one. Fails when
  // the handle was never opened or a new connection cannot be made. Any thread.
  platform::Result<Lease> Acquire();

 private:
  std::mutex mu_;
  std::shared_ptr<Pool> pool_;
};

// The one database handle of the process; never closed.
extern Database DB;

}  // namespace db
