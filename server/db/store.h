#pragma once
// The record store: the seven operations every database access of the service
// goes through, on the shared handle db::DB (db/database.h). Any thread; each
// operation is one statement in its own implicit transaction, on a connection
// of the calling thread's own, so the last insert id and the changed-row count
// belong to that statement. No lock of the service's own is held between a
// read and a later update. Errors carry SQLite's message; nothing is logged.
//
// Conditions name a field ("EventTime") or a column ("event_time"), optionally
// with an operator suffix: "__ne", "__gt", "__gte", "__lt", "__lte", "__in" (a
// list). A point in time is bound as its UTC text "YYYY-MM-DD HH:MM:SS". Every
// value is a bound parameter; only column names of the record's field table
// reach the SQL text (a key naming no field or column is an error).
//
// A statement runs holding the caller's process-wide gate (platform/gate.h):
// preparing, stepping and building rows are computation. It gives the gate up
// only to wait (for a turn, another connection's lock, the disk), so no
// operation may be called while the caller holds another lock, unless it gave
// the gate up first. A statement locked out by another connection fails with
// "database is locked" no later than the busy timeout (5 s) after it was
// issued. Writers of this process take turns, the wait counting against those
// 5 s. A long read (ReadRows, ScanRows, unless limited to a few hundred rows)
// lets waiting threads have the gate every few hundred rows. Long reads step
// one at a time, each waiting for its turn before its first step (its 5 s
// count from there). One ordered by id (or not ordered, which then means by
// id) reads in parts of about a thousand rows, each under a read lock of its
// own, and lets the writers of this process that came meanwhile commit between
// two parts: a writer waits for the rest of one part only, and a row written
// meanwhile shows in the read's later parts (no row shows twice). A long read
// in another order keeps writers out until its last row. Other reads take no
// turn.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/fields.h"
#include "platform/timefmt.h"

namespace db::detail {
class RowCells;
}  // namespace db::detail

namespace db {

using Value =
    std::variant<std::int64_t, std::string, bool, platform::TimePoint>;

struct Condition {
  // Joined to the condition before it with OR instead of AND.
  bool is_or = false;
  std::string key;  // field or column name, with an optional operator suffix
  std::vector<Value> values;  // one value, or the list of "__in"
};

class Query {
 public:
  // Adds a condition joined with AND.
  Query& Where(std::string key, Value value);
  // Adds a membership condition joined with AND; the "__in" suffix may be left
  // out.
  Query& WhereIn(std::string key, std::vector<Value> values);
  // Adds a condition joined with OR to the one before it (AND binds tighter, in
  // SQL's order).
  Query& OrWhere(std::string key, Value value);
  // "Id" ascending, "-Id" descending (field or column name); "" for none.
  Query& OrderBy(std::string column);
  // 0 or negative: none.
  Query& Limit(std::int64_t limit);
  Query& Offset(std::int64_t offset);

  const std::vector<Condition>& conditions() const { return conditions_; }
  const std::string& order_by() const { return order_by_; }
  std::int64_t limit() const { return limit_; }
  std::int64_t offset() const { return offset_; }

 private:
  std::vector<Condition> conditions_;
  std::string order_by_;
  std::int64_t limit_ = 0;
  std::int64_t offset_ = 0;
};

// True when `err` is the distinct "no row" outcome of ReadOne.
bool IsNoRow(const platform::Error& err);

// Opens the database file as the shared handle db::DB (busy timeout 5 s). Used
// by the database set-up and by tests; replaces an earlier handle.
platform::Error OpenDB(const std::string& file);

// Read one row: the first matching row (LIMIT 1) into `out`. No match gives the
// no-row error and leaves `out` unchanged.
template <platform::Record R>
platform::Error ReadOne(R& out, const Query& query);

// Read rows, with the query's ordering, limit and offset. Without an ordering
// a long read comes in ascending id.
template <platform::Record R>
platform::Result<std::vector<R>> ReadRows(const Query& query);

// Read rows as ReadRows does, one at a time: `on_row` gets each row while the
// statement runs (db::detail::ForEachRowValue reads its values as ReadRows
// would store them), so nothing of the rows is kept unless `on_row` keeps it.
// A read lock (a part's or the whole read's) and the long read's turn are held
// while `on_row` runs: it must not wait nor run a statement (a reply is sent
// afterwards).
// Returns the rows' number; on a failure the rows before it are passed already.
template <platform::Record R>
platform::Result<std::int64_t> ScanRows(
    const Query& query,
    const std::function<void(const detail::RowCells&)>& on_row);

// Count rows.
template <platform::Record R>
platform::Result<std::int64_t> CountRows(const Query& query);

// Insert row: every column; the id only when it is not 0. Sets and returns the
// new id.
template <platform::Record R>
platform::Result<std::int64_t> InsertRow(R& record);

// Update row by id: every column but the id, or only the named `columns` (field
// or column names) when given. Id 0 is refused. Returns the number of rows
// changed (0 when none has it).
template <platform::Record R>
platform::Result<std::int64_t> UpdateRow(
    const R& record, const std::vector<std::string>& columns = {});

// Delete row by id. Id 0 is refused. Returns the number of rows removed.
template <platform::Record R>
platform::Result<std::int64_t> DeleteRow(const R& record);

// Run statement: the SQL text unchanged with the values bound in order. Returns
// the number of rows changed.
platform::Result<std::int64_t> RunStatement(std::string_view sql,
                                            const std::vector<Value>& values);

}  // namespace db

#include "db/store_impl.h"  // IWYU pragma: keep
