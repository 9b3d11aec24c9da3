#include "db/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "db/database.h"
#include "db/store_test_hooks.h"
#include "platform/gate.h"
#include "platform/hook_slot.h"
#include "platform/text.h"

namespace db {

Query& Query::Where(std::string key, Value value) {
  conditions_.push_back(Condition{false, std::move(key), {std::move(value)}});
  return *this;
}

Query& Query::WhereIn(std::string key, std::vector<Value> values) {
  if (!key.ends_with("__in")) key += "__in";
  conditions_.push_back(Condition{false, std::move(key), std::move(values)});
  return *this;
}

Query& Query::OrWhere(std::string key, Value value) {
  conditions_.push_back(Condition{true, std::move(key), {std::move(value)}});
  return *this;
}

Query& Query::OrderBy(std::string column) {
  order_by_ = std::move(column);
  return *this;
}

Query& Query::Limit(std::int64_t limit) {
  limit_ = limit;
  return *this;
}

Query& Query::Offset(std::int64_t offset) {
  offset_ = offset;
  return *this;
}

namespace {

constexpr std::string_view kNoRowText = "no row found";
constexpr std::string_view kIdZeroText = "refused: the record's id is 0";

struct Operator {
  std::string_view suffix;
  std::string_view sql;
};
constexpr std::array<Operator, 6> kOperators = {{{"__ne", "!="},
                                                 {"__gt", ">"},
                                                 {"__gte", ">="},
                                                 {"__lt", "<"},
                                                 {"__lte", "<="},
                                                 {"__in", "IN"}}};

std::string Quoted(std::string_view column) {
  std::string out;
  out.reserve(column.size() + 2);
  out += '`';
  out += column;
  out += '`';
  return out;
}

// The column a field or column name stands for; nullptr when the record has
// none of that name. Only names found here ever reach the SQL text.
const detail::ColumnInfo* FindColumn(const detail::TableInfo& table,
                                     std::string_view name) {
  for (const auto& c : table.columns) {
    if (c.field == name || c.column == name) return &c;
  }
  return nullptr;
}

platform::Error UnknownColumn(const detail::TableInfo& table,
                              std::string_view name) {
  return platform::Error::Msg("unknown column \"" + std::string(name) +
                              "\" of table " + std::string(table.table));
}

// Appends the conditions as one expression ("a = ? AND b > ? OR c = ?"),
// nothing when there are none.
platform::Error AppendConditions(const detail::TableInfo& table,
                                 const std::vector<Condition>& conds,
                                 std::string& sql, std::vector<Value>& binds) {
  bool first = true;
  for (const auto& cond : conds) {
    std::string_view name = cond.key;
    std::string_view op = "=";
    if (auto pos = name.rfind("__"); pos != std::string_view::npos) {
      for (const auto& o : kOperators) {
        if (name.substr(pos) == o.suffix) {
          op = o.sql;
          name = name.substr(0, pos);
          break;
        }
      }
    }
    const detail::ColumnInfo* col = FindColumn(table, name);
    if (col == nullptr) return UnknownColumn(table, cond.key);
    if (!first) sql += cond.is_or ? " OR " : " AND ";
    first = false;
    sql += Quoted(col->column);
    if (op == "IN") {
      sql += " IN (";
      for (std::size_t i = 0; i < cond.values.size(); ++i)
        sql += i == 0 ? "?" : ", ?";
      sql += ')';
    } else {
      if (cond.values.size() != 1) {
        return platform::Error::Msg("condition \"" + cond.key +
                                    "\" needs exactly one value");
      }
      sql += ' ';
      sql += op;
      sql += " ?";
    }
    binds.insert(binds.end(), cond.values.begin(), cond.values.end());
  }
  return {};
}

platform::Error AppendWhere(const detail::TableInfo& table,
                            const std::vector<Condition>& conds,
                            std::string& sql, std::vector<Value>& binds) {
  if (conds.empty()) return {};
  sql += " WHERE ";
  return AppendConditions(table, conds, sql, binds);
}

platform::Error SqliteError(sqlite3* conn) {
  return platform::Error::Msg(sqlite3_errmsg(conn));
}

platform::Error BindAll(sqlite3* conn, sqlite3_stmt* stmt,
                        const std::vector<Value>& values) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != values.size()) {
    return platform::Error::Msg("statement takes " + std::to_string(want) +
                                " values, " + std::to_string(values.size()) +
                                " given");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int64(stmt, idx, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // Stored times are texts; a point in time compares with them as its
            // UTC text.
            std::string text = platform::FormatUtcSeconds(v);
            return sqlite3_bind_text64(stmt, idx, text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        values[i]);
    if (rc != SQLITE_OK) return SqliteError(conn);
  }
  return {};
}

using Steady = std::chrono::steady_clock;

platform::HookSlot<StoreWaitObserver> wait_observer;

// Tells a test that the calling statement is about to wait.
void AboutToWait(StoreWait wait) {
  if (StoreWaitObserver observe = wait_observer.Get()) observe(wait);
}

// Long reads (those that let the threads waiting for the process-wide gate
// run part-way, see StepAll) step one at a time, in the order they came.
//
// The journal is SQLite's default, so a read holds a shared lock on the
// database from its first step to its last, and a writer's commit waits until
// no such lock is left. A long read that hands the gate on keeps its lock
// while every other busy thread works; with several of them stepping side by
// side, each lock would last as long as all of their work together, and a
// writer would wait for all of them. One at a time, a read's lock lasts about
// as long as its own work, and a writer waiting to commit (SQLite then lets no
// new read begin) waits for the rest of one read only. On one processor, more
// than one at a time would not finish them sooner anyway. A read in order of
// id goes further (ReadInParts): its lock ends with each part of about a
// thousand rows, and the writers that came meanwhile commit before its next
// part, so a writer waits a few milliseconds, not a whole list of 30,000 rows.
//
// A read waits for its turn before its first step, with the gate given up: a
// read that waited part-way would hold its lock while it waits. No thread
// waits for the turn while holding the gate, so its holder takes the gate back
// while holding it. The wait is not bounded by the busy timeout: the holder is
// always at work or within its own timeout, and fails no later than that.
class LongReadTurns {
 public:
  // Returns once the caller's turn has come and the writers of this process
  // that had come by then have ended.
  void Take() {
    platform::GateRelease idle;
    std::unique_lock<std::mutex> lock(mu_);
    const std::uint64_t ticket = next_++;
    if (serving_ != ticket || writers_ended_ != writers_came_) {
      lock.unlock();
      AboutToWait(StoreWait::kLongReadTurn);
      lock.lock();
      cv_.wait(lock, [&] { return serving_ == ticket; });
      // A writer queued for its turn does not keep reads out yet; once it
      // has the turn it would wait for this whole read. It goes first.
      const std::uint64_t before = writers_came_;
      cv_.wait(lock, [&] { return writers_ended_ >= before; });
    }
  }
  // A writing statement of this process from before its turn to its end.
  void WriterComes() {
    std::lock_guard<std::mutex> lock(mu_);
    ++writers_came_;
  }
  void WriterEnds() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++writers_ended_;
    }
    cv_.notify_all();
  }
  // Returns true when the read lock of the long read stepping now has ended
  // (between two of its parts, or at its end), or after `pause`; false at
  // once when none steps. The caller has given the gate up.
  bool WaitForLockEnd(Steady::duration pause) {
    std::unique_lock<std::mutex> lock(mu_);
    if (serving_ == next_) return false;
    const std::uint64_t stepping = serving_;
    const std::uint64_t locks = locks_ended_;
    cv_.wait_for(lock, pause,
                 [&] { return serving_ != stepping || locks_ended_ != locks; });
    return true;
  }
  // Called by the long read whose turn it is, between two of its parts, its
  // read lock given up: returns once the writers of this process that had come
  // by then have ended, so each gets in before the next part's lock. The gate
  // is given up only when there is one to wait for.
  void BetweenParts() {
    std::uint64_t before = 0;
    bool writers_waiting = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++locks_ended_;
      before = writers_came_;
      writers_waiting = writers_ended_ < before;
    }
    cv_.notify_all();
    if (!writers_waiting) return;
    AboutToWait(StoreWait::kWritersFirst);
    platform::GateRelease idle;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return writers_ended_ >= before; });
  }
  // Ends the turn; a short lock, so the gate may be held.
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::uint64_t writers_came_ = 0;
  std::uint64_t writers_ended_ = 0;
  // Read locks given up by long reads between two parts.
  std::uint64_t locks_ended_ = 0;
};

LongReadTurns long_read_turns;

// Writers of this process pausing for another connection's lock. While one
// does, the long read stepping keeps the gate to its end: its lock is most
// likely the one the writer waits for, and handing the gate on would only
// make it last longer.
std::atomic<int> writers_pausing{0};

// A long read's turn for the length of its statement.
class LongReadTurn {
 public:
  LongReadTurn() { long_read_turns.Take(); }
  ~LongReadTurn() { long_read_turns.Give(); }
  LongReadTurn(const LongReadTurn&) = delete;
  LongReadTurn& operator=(const LongReadTurn&) = delete;
};

// A writing statement counted among the writers that long reads let go first.
class WriterPresence {
 public:
  WriterPresence() { long_read_turns.WriterComes(); }
  ~WriterPresence() { long_read_turns.WriterEnds(); }
  WriterPresence(const WriterPresence&) = delete;
  WriterPresence& operator=(const WriterPresence&) = delete;
};

// Writers of this process take turns here instead of in SQLite's busy handler:
// its backoff can starve one writer past the busy timeout when several threads
// write at once, and a report must not be lost to "database is locked". The
// wait for the turn counts against the statement's busy timeout, so a queue of
// writers behind another process's lock fails within the timeout each instead
// of adding one timeout per writer ahead.
//
// A reader takes no turn to start with, so writers waiting for another
// process never hold it up. Only when its lock is refused does it ask for a
// shared turn, each time no longer than its backoff pause: once it has one, no
// writer of this process can begin a commit that refuses it again, so a stream
// of local writers cannot starve it. (The lock is reader-preferring: a reader
// asking gets the turn as soon as the writer holding it ends.)
std::shared_timed_mutex writers_turn;

// The busy handler of one statement, as its argument: SQLite's own backoff,
// but bounded by the statement's deadline instead of a fresh timeout at every
// lock it meets (preparing and stepping may each meet one). The lock belongs to
// another connection, often another process, so the wait is in real time and
// not on the service's clock seam. The connection's default busy timeout comes
// back when it ends, before the connection returns to the pool. Heap-held so
// that its address stays put.
class BusyDeadline {
 public:
  BusyDeadline(sqlite3* conn, Steady::time_point deadline, bool reader)
      : conn_(conn), deadline_(deadline), reader_(reader) {
    sqlite3_busy_handler(conn_, &BusyDeadline::Wait, this);
  }
  ~BusyDeadline() {
    if (pausing_) --writers_pausing;
    sqlite3_busy_timeout(conn_, kBusyTimeoutMs);
  }
  // Between two parts of a long read, its lock of the part before given up:
  // a shared turn taken for that part is given back (the writers of this
  // process are let in now), and the wait for the next part's lock counts
  // afresh from `deadline`.
  void EndPart() {
    if (read_turn_.owns_lock()) read_turn_.unlock();
  }
  void NextPart(Steady::time_point deadline) { deadline_ = deadline; }
  BusyDeadline(const BusyDeadline&) = delete;
  BusyDeadline& operator=(const BusyDeadline&) = delete;

 private:
  // 0 lets SQLite fail with "database is locked"; otherwise it tries again.
  static int Wait(void* self_arg, int attempts) {
    static constexpr int kDelaysMs[] = {1,  2,  5,  10, 15, 20,
                                        25, 25, 25, 50, 50, 100};
    constexpr int kLast = static_cast<int>(std::size(kDelaysMs)) - 1;
    auto* self = static_cast<BusyDeadline*>(self_arg);
    const auto now = Steady::now();
    if (now >= self->deadline_) return 0;
    const Steady::duration pause = std::min<Steady::duration>(
        std::chrono::milliseconds(kDelaysMs[std::min(attempts, kLast)]),
        self->deadline_ - now);
    AboutToWait(StoreWait::kBusyPause);
    platform::GateRelease idle;
    if (self->reader_ && !self->read_turn_.owns_lock()) {
      std::shared_lock<std::shared_timed_mutex> turn(writers_turn,
                                                     std::defer_lock);
      // The pause is spent waiting for the turn; without it the lock is tried
      // again all the same.
      if (turn.try_lock_for(pause)) self->read_turn_ = std::move(turn);
      return 1;
    }
    if (!self->reader_ && !self->pausing_) {
      self->pausing_ = true;
      ++writers_pausing;
    }
    // A long read's lock ends with each part of it: the writer tries again
    // as soon as one has, not a whole pause later. A wait of another kind (for
    // a short read, another process) is not told apart and ends with the pause.
    if (!long_read_turns.WaitForLockEnd(pause))
      std::this_thread::sleep_for(pause);
    return 1;
  }

  sqlite3* conn_;
  Steady::time_point deadline_;
  const bool reader_;
  // Counted among the writers pausing, from its first pause on.
  bool pausing_ = false;
  // Held from the reader's first refused lock to the end of its statement
  // (or of its part).
  std::shared_lock<std::shared_timed_mutex> read_turn_;
};

// A statement that only reads: it begins with SELECT (the store's own reads all
// do).
bool IsQuery(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' ||
                            sql[i] == '\r')) {
    ++i;
  }
  return platform::EqualsIgnoreCase(sql.substr(i, 6), "SELECT");
}

// A statement prepared and bound on a leased connection. Members are destroyed
// in reverse: the statement is finalized before the turn is given back, the
// connection's default busy timeout comes back, and the connection goes last.
struct Prepared {
  std::unique_ptr<LongReadTurn> long_turn;  // set for a long read only
  std::unique_ptr<WriterPresence> writer;   // set for a writing statement
  Database::Lease lease;
  std::unique_ptr<BusyDeadline> busy;
  std::unique_lock<std::shared_timed_mutex> write_turn;
  StatementPtr stmt;
};

// How a statement runs.
enum class Length {
  kShort,  // runs to its end holding the gate
  kLong,   // takes its turn among the long reads and hands the gate on
};

// Rows of a long read between two turns for the threads waiting for the
// process-wide gate.
constexpr int kRowsPerTurn = 256;

// The statement of `sql` on `conn` with `values` bound; `query` when it must
// only read.
platform::Result<StatementPtr> Compile(sqlite3* conn, std::string_view sql,
                                       const std::vector<Value>& values,
                                       bool query) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()),
                              &raw, &tail);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) return SqliteError(conn);
  if (!stmt) return platform::Error::Msg("empty statement");
  // A second statement in the text would silently not run; refuse it instead.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
      return platform::Error::Msg("more than one statement in the text");
    }
  }
  if (auto err = BindAll(conn, stmt.get(), values); !err.ok()) return err;
  if (query && !sqlite3_stmt_readonly(stmt.get())) {
    return platform::Error::Msg("a query that writes is not a query");
  }
  return stmt;
}

// Runs holding the process-wide gate, like the stepping after it: preparing is
// computation. The gate is given up only to wait for the long read's or the
// writers' turn (and in the busy handler's pauses): nobody waits for a turn
// while holding the gate, so its holder may take the gate back while holding
// it. A long statement must be a query.
platform::Result<Prepared> Prepare(std::string_view sql,
                                   const std::vector<Value>& values,
                                   Length length = Length::kShort) {
  const bool query = IsQuery(sql);
  std::unique_ptr<LongReadTurn> long_turn;
  if (length == Length::kLong) {
    if (!query) return platform::Error::Msg("a long statement must be a query");
    long_turn = std::make_unique<LongReadTurn>();
  }
  // Counted from the turn on: the busy timeout bounds the waits for locks.
  const Steady::time_point deadline =
      Steady::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  // The turn is taken before preparing: preparing on a fresh connection reads
  // the schema, which must not meet another writer's commit either. It is held
  // for the statement.
  std::unique_lock<std::shared_timed_mutex> write_turn(writers_turn,
                                                       std::defer_lock);
  std::unique_ptr<WriterPresence> writer;
  if (!query) writer = std::make_unique<WriterPresence>();
  if (!query && !write_turn.try_lock()) {
    AboutToWait(StoreWait::kWritersTurn);
    platform::GateRelease idle;
    if (!write_turn.try_lock_until(deadline)) {
      return platform::Error::Msg(sqlite3_errstr(SQLITE_BUSY));
    }
  }
  auto lease = DB.Acquire();
  if (!lease.ok()) return lease.error();
  sqlite3* conn = lease->get();
  auto busy = std::make_unique<BusyDeadline>(conn, deadline, query);
  auto stmt = Compile(conn, sql, values, query);
  if (!stmt.ok()) return stmt.error();
  return Prepared{std::move(long_turn),  std::move(writer),
                  std::move(*lease),     std::move(busy),
                  std::move(write_turn), std::move(*stmt)};
}

// Steps the statement to its end; `on_row` sees every row. SQLite's message on
// failure.
//
// A long read lets the threads that wait for the gate run every few hundred
// rows. The statement then keeps its read lock, its long read's turn, and
// perhaps its shared writers' turn: none is waited for by a thread that holds
// the gate (a writer meeting the lock waits in the busy handler, a long read
// for the turn, both with the gate given up). Other statements run to their
// end holding the gate.
template <class OnRow>
platform::Error StepAll(Prepared& p, OnRow&& on_row) {
  const bool hands_on = p.long_turn != nullptr;
  for (int rows = 1;; ++rows) {
    int rc = sqlite3_step(p.stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SqliteError(p.lease.get());
    on_row(p.stmt.get());
    if (hands_on && rows % kRowsPerTurn == 0 && writers_pausing.load() == 0)
      platform::GateYield();
  }
}

platform::Result<std::int64_t> RunForChanges(std::string_view sql,
                                             const std::vector<Value>& values) {
  auto p = Prepare(sql, values);
  if (!p.ok()) return p.error();
  if (auto err = StepAll(*p, [](sqlite3_stmt*) {}); !err.ok()) return err;
  // Read on the connection that ran the statement, before it goes back to the
  // pool.
  return static_cast<std::int64_t>(sqlite3_changes64(p->lease.get()));
}

std::string ColumnList(const detail::TableInfo& table) {
  std::string out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quoted(table.columns[i].column);
  }
  return out;
}

// The library throws only on exhausted memory; no exception leaves the store.
template <class Fn>
auto Guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return platform::Error::Msg(e.what());
  }
}

// Rows of a long read under one read lock. Stepping them takes a few
// milliseconds, which is then the longest a writer waits for a long read.
constexpr std::int64_t kRowsPerPart = 1024;

// A long read in order of id, in parts of kRowsPerPart rows: each part is a
// statement of its own that starts after the last id of the part before, so
// its read lock ends with it, and the writers of this process that came
// meanwhile commit before the next part begins. The turn among long reads is
// kept from the first part to the last. The offset applies to the first part
// and the limit to all of them together. A row written between two parts
// shows if its id lies ahead; each row is passed at most once.
// `conditions` is the expression of the query's conditions ("" for none)
// and `binds` their values.
platform::Result<std::int64_t> ReadInParts(const detail::TableInfo& table,
                                           const std::string& select,
                                           const std::string& conditions,
                                           const std::vector<Value>& binds,
                                           bool desc, const Query& query,
                                           const detail::OnRow& on_row) {
  const std::size_t id_index = table.id_index;
  const std::string id = Quoted(table.columns[id_index].column);
  const std::string order = " ORDER BY " + id + (desc ? " DESC" : " ASC");
  // Rows still to pass; -1: no limit.
  std::int64_t left = query.limit() > 0 ? query.limit() : -1;
  auto part_rows = [&] {
    return left < 0 ? kRowsPerPart : std::min(left, kRowsPerPart);
  };

  std::string sql = select;
  if (!conditions.empty()) sql += " WHERE " + conditions;
  sql += order + detail::LimitClause(part_rows(), query.offset());
  auto p = Prepare(sql, binds, Length::kLong);
  if (!p.ok()) return p.error();

  std::string next_sql = select + " WHERE ";
  if (!conditions.empty()) next_sql += "(" + conditions + ") AND ";
  next_sql += id + (desc ? " < ?" : " > ?") + order + " LIMIT ?";
  std::vector<Value> next_binds = binds;
  next_binds.emplace_back(std::in_place_type<std::int64_t>, 0);
  next_binds.emplace_back(std::in_place_type<std::int64_t>, 0);
  bool next_compiled = false;

  std::int64_t count = 0;
  std::int64_t last_id = 0;
  for (;;) {
    const std::int64_t asked = part_rows();
    std::int64_t got = 0;
    if (auto err = StepAll(*p,
                           [&](sqlite3_stmt* stmt) {
                             ++got;
                             on_row(detail::RowCells(stmt));
                             last_id = sqlite3_column_int64(
                                 stmt, static_cast<int>(id_index));
                           });
        !err.ok()) {
      return err;
    }
    count += got;
    if (left > 0) left -= got;
    if (got < asked || left == 0) return count;
    // Ends the part's read lock: no other statement of this connection is
    // open. Its result repeats the last step's, which was the part's end.
    static_cast<void>(sqlite3_reset(p->stmt.get()));
    p->busy->EndPart();
    long_read_turns.BetweenParts();
    p->busy->NextPart(Steady::now() +
                      std::chrono::milliseconds(kBusyTimeoutMs));
    next_binds[next_binds.size() - 2] = Value{last_id};
    next_binds.back() = Value{part_rows()};
    sqlite3* conn = p->lease.get();
    if (!next_compiled) {
      auto next = Compile(conn, next_sql, next_binds, /*query=*/true);
      if (!next.ok()) return next.error();
      p->stmt = std::move(*next);
      next_compiled = true;
    } else if (auto err = BindAll(conn, p->stmt.get(), next_binds); !err.ok()) {
      return err;
    }
  }
}

}  // namespace

StoreWaitObserver SetStoreWaitObserverForTest(StoreWaitObserver observer) {
  return wait_observer.Exchange(std::move(observer));
}

bool IsNoRow(const platform::Error& err) {
  return err.code() == platform::ErrorCode::kNotFound;
}

platform::Error OpenDB(const std::string& file) { return DB.Open(file); }

platform::Result<std::int64_t> RunStatement(std::string_view sql,
                                            const std::vector<Value>& values) {
  return Guarded([&]() -> platform::Result<std::int64_t> {
    return RunForChanges(sql, values);
  });
}

namespace detail {

platform::Error NoRowError() {
  return platform::Error::NotFound(std::string(kNoRowText));
}

std::string LimitClause(std::int64_t limit, std::int64_t offset) {
  if (limit > 0 && offset > 0) {
    return " LIMIT " + std::to_string(limit) + " OFFSET " +
           std::to_string(offset);
  }
  if (limit > 0) return " LIMIT " + std::to_string(limit);
  if (offset > 0) {
    return " LIMIT " +
           std::to_string(std::numeric_limits<std::int64_t>::max()) +
           " OFFSET " + std::to_string(offset);
  }
  return "";
}

std::int64_t RowCells::Int(std::size_t column) const {
  return sqlite3_column_int64(stmt_, static_cast<int>(column));
}

std::string_view RowCells::Text(std::size_t column) const {
  // The text first, then its length: that order gives the length of the text
  // form of a value stored as a number.
  const auto* text = reinterpret_cast<const char*>(
      sqlite3_column_text(stmt_, static_cast<int>(column)));
  if (text == nullptr) return std::string_view("", 0);
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(
                                    stmt_, static_cast<int>(column))));
}

platform::Result<std::int64_t> SelectRows(const TableInfo& table,
                                          const Query& query, bool one,
                                          const OnRow& on_row) {
  return Guarded([&]() -> platform::Result<std::int64_t> {
    const std::string select =
        "SELECT " + ColumnList(table) + " FROM " + Quoted(table.table);
    std::string conditions;
    std::vector<Value> binds;
    if (auto err =
            AppendConditions(table, query.conditions(), conditions, binds);
        !err.ok())
      return err;
    const ColumnInfo* order = nullptr;
    bool desc = false;
    if (!one && !query.order_by().empty()) {
      std::string_view name = query.order_by();
      desc = name.starts_with('-');
      if (desc) name.remove_prefix(1);
      order = FindColumn(table, name);
      if (order == nullptr) return UnknownColumn(table, name);
    }
    // A read that can pass kRowsPerTurn rows is a long one; a read of one
    // row or of a few runs to its end without handing the gate on.
    const bool few =
        one || (query.limit() > 0 && query.limit() <= kRowsPerTurn);
    const ColumnInfo& id = table.columns[table.id_index];
    if (!few && (order == nullptr || order == &id)) {
      return ReadInParts(table, select, conditions, binds, desc, query, on_row);
    }
    std::string sql = select;
    if (!conditions.empty()) sql += " WHERE " + conditions;
    if (one) {
      sql += " LIMIT 1";
    } else {
      if (order != nullptr) {
        sql += " ORDER BY " + Quoted(order->column) + (desc ? " DESC" : " ASC");
      }
      sql += LimitClause(query.limit(), query.offset());
    }
    auto p = Prepare(sql, binds, few ? Length::kShort : Length::kLong);
    if (!p.ok()) return p.error();
    std::int64_t count = 0;
    if (auto err = StepAll(*p,
                           [&](sqlite3_stmt* stmt) {
                             ++count;
                             on_row(RowCells(stmt));
                           });
        !err.ok()) {
      return err;
    }
    return count;
  });
}

platform::Result<std::int64_t> CountMatching(const TableInfo& table,
                                             const Query& query) {
  return Guarded([&]() -> platform::Result<std::int64_t> {
    std::string sql = "SELECT COUNT(*) FROM " + Quoted(table.table);
    std::vector<Value> binds;
    if (auto err = AppendWhere(table, query.conditions(), sql, binds);
        !err.ok())
      return err;
    auto p = Prepare(sql, binds);
    if (!p.ok()) return p.error();
    std::int64_t count = 0;
    if (auto err = StepAll(
            *p, [&](sqlite3_stmt* s) { count = sqlite3_column_int64(s, 0); });
        !err.ok()) {
      return err;
    }
    return count;
  });
}

platform::Result<std::int64_t> InsertValues(const TableInfo& table,
                                            const Row& row) {
  return Guarded([&]() -> platform::Result<std::int64_t> {
    // The id is written only when set (an issue row takes its report's id); 0
    // lets SQLite assign the next one.
    bool with_id = std::get<std::int64_t>(row[table.id_index]) != 0;
    std::string cols;
    std::string marks;
    std::vector<Value> binds;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (i == table.id_index && !with_id) continue;
      if (!binds.empty()) {
        cols += ", ";
        marks += ", ";
      }
      cols += Quoted(table.columns[i].column);
      marks += '?';
      binds.push_back(row[i]);
    }
    std::string sql = "INSERT INTO " + Quoted(table.table) + " (" + cols +
                      ") VALUES (" + marks + ")";
    auto p = Prepare(sql, binds);
    if (!p.ok()) return p.error();
    if (auto err = StepAll(*p, [](sqlite3_stmt*) {}); !err.ok()) return err;
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(p->lease.get()));
  });
}

platform::Result<std::int64_t> UpdateValues(
    const TableInfo& table, const Row& row,
    const std::vector<std::string>& columns) {
  return Guarded([&]() -> platform::Result<std::int64_t> {
    std::int64_t id = std::get<std::int64_t>(row[table.id_index]);
    if (id == 0) return platform::Error::Msg(std::string(kIdZeroText));
    std::vector<bool> chosen(table.columns.size(), columns.empty());
    for (const auto& name : columns) {
      const ColumnInfo* col = FindColumn(table, name);
      if (col == nullptr) return UnknownColumn(table, name);
      chosen[static_cast<std::size_t>(col - table.columns.data())] = true;
    }
    chosen[table.id_index] = false;
    std::string sql = "UPDATE " + Quoted(table.table) + " SET ";
    std::vector<Value> binds;
    binds.reserve(table.columns.size() + 1);
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (!chosen[i]) continue;
      if (!binds.empty()) sql += ", ";
      sql += Quoted(table.columns[i].column) + " = ?";
      binds.emplace_back(row[i]);
    }
    if (binds.empty()) return platform::Error::Msg("no column to update");
    sql += " WHERE " + Quoted(table.columns[table.id_index].column) + " = ?";
    binds.emplace_back(std::in_place_type<std::int64_t>, id);
    return RunForChanges(sql, binds);
  });
}

platform::Result<std::int64_t> DeleteById(const TableInfo& table,
                                          std::int64_t id) {
  return Guarded([&]() -> platform::Result<std::int64_t> {
    if (id == 0) return platform::Error::Msg(std::string(kIdZeroText));
    std::string sql = "DELETE FROM " + Quoted(table.table) + " WHERE " +
                      Quoted(table.columns[table.id_index].column) + " = ?";
    return RunForChanges(sql, {Value{id}});
  });
}

}  // namespace detail

}  // namespace db
