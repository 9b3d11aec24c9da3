#include "db/database.h"

#include <utility>

#include "db/gate_vfs.h"
#include "platform/gate.h"

namespace db {

Database DB;

namespace {

// Idle connections kept beyond this are closed: the service has a handful of
// threads that touch the database at once, and each idle connection holds a
// file descriptor.
constexpr std::size_t kMaxIdle = 16;

}  // namespace

struct Database::Pool {
  explicit Pool(std::string f) : file(std::move(f)) {}

  const std::string file;
  std::mutex mu;
  std::vector<ConnectionPtr> idle;
};

platform::Result<ConnectionPtr> OpenConnection(const std::string& file) {
  sqlite3* raw = nullptr;
  const char* vfs = detail::GateVfsName();
  int rc;
  {
    // Opening the file is a wait in the file system.
    platform::GateRelease in_file_system;
    // NOMUTEX: a connection is only ever used by the thread that leased it.
    rc = sqlite3_open_v2(
        file.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  }
  ConnectionPtr conn(raw);
  if (rc != SQLITE_OK) {
    return platform::Error::Msg(conn ? sqlite3_errmsg(conn.get())
                                     : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
  return conn;
}

Database::Lease::Lease(std::shared_ptr<Pool> pool, ConnectionPtr conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Database::Lease::~Lease() {
  if (!pool_ || !conn_) return;
  // An idle connection keeps no page cache: after a burst of large lists a
  // pool of connections, each with its cache full, would hold tens of
  // megabytes. A statement re-reads the few pages it needs from the system's
  // page cache, and another connection's write empties a cache anyway.
  sqlite3_db_release_memory(conn_.get());
  std::lock_guard<std::mutex> lock(pool_->mu);
  if (pool_->idle.size() < kMaxIdle) pool_->idle.push_back(std::move(conn_));
  // Otherwise conn_ closes here.
}

platform::Error Database::Open(const std::string& file) {
  auto conn = OpenConnection(file);
  if (!conn.ok()) return conn.error();
  auto pool = std::make_shared<Pool>(file);
  pool->idle.push_back(std::move(*conn));
  std::lock_guard<std::mutex> lock(mu_);
  pool_ = std::move(pool);
  return {};
}

platform::Result<Database::Lease> Database::Acquire() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pool = pool_;
  }
  if (!pool) return platform::Error::Msg("database is not open");
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    if (!pool->idle.empty()) {
      ConnectionPtr conn = std::move(pool->idle.back());
      pool->idle.pop_back();
      return Lease(std::move(pool), std::move(conn));
    }
  }
  auto conn = OpenConnection(pool->file);
  if (!conn.ok()) return conn.error();
  return Lease(std::move(pool), std::move(*conn));
}

}  // namespace db
