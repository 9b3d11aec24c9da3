#pragma once
// Template definitions of the record store operations (declared in db/store.h).
// The templates only turn a record into a row of values and back through its
// field table; the SQL is built and run by the non-template functions of
// store.cpp.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fields.h"

struct sqlite3_stmt;

namespace db::detail {

enum class Kind { kInt, kText, kBool };

struct ColumnInfo {
  std::string_view field;
  std::string_view column;
  Kind kind;
};

// The stored fields of a record, in declaration order.
struct TableInfo {
  std::string_view table;
  std::vector<ColumnInfo> columns;
  std::size_t id_index = 0;  // position of the "id" column
};

// One value per column of a TableInfo, of the column's kind (int64_t,
// std::string or bool).
using Row = std::vector<Value>;

// The current row of a running statement, column by column in the order of
// its TableInfo. Valid only while the callback that receives it runs.
class RowCells {
 public:
  explicit RowCells(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // The column's integer; NULL reads as 0.
  std::int64_t Int(std::size_t column) const;
  bool Bool(std::size_t column) const { return Int(column) != 0; }
  // The column's text, valid until the statement moves on; NULL reads as "".
  std::string_view Text(std::size_t column) const;

 private:
  sqlite3_stmt* stmt_;
};

using OnRow = std::function<void(const RowCells&)>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_integral_v<T>) {
    return Kind::kInt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Kind::kText;
  } else {
    static_assert(kAlwaysFalse<T>,
                  "stored fields are integers, texts or truth values");
    return Kind::kText;
  }
}

template <platform::Record R>
constexpr bool HasIntegerIdColumn() {
  bool found = false;
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    if (f.column == "id" && std::is_integral_v<T> && !std::is_same_v<T, bool>)
      found = true;
  });
  return found;
}

template <platform::Record R>
const TableInfo& TableOf() {
  static_assert(
      requires { R::TableName(); }, "a stored record names its table");
  static_assert(HasIntegerIdColumn<R>(),
                "a stored record has an integer \"id\" column");
  static const TableInfo info = [] {
    TableInfo t;
    t.table = R::TableName();
    platform::ForEachField<R>([&](const auto& f) {
      using T = typename std::decay_t<decltype(f)>::value_type;
      if (f.column.empty()) return;
      if (f.column == "id") t.id_index = t.columns.size();
      t.columns.push_back(ColumnInfo{f.name, f.column, KindOf<T>()});
    });
    return t;
  }();
  return info;
}

template <platform::Record R>
Row ToRow(const R& record) {
  Row row;
  row.reserve(platform::FieldCount<R>());
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    if (f.column.empty()) return;
    if constexpr (KindOf<T>() == Kind::kBool) {
      row.emplace_back(f.Get(record));
    } else if constexpr (KindOf<T>() == Kind::kInt) {
      row.emplace_back(static_cast<std::int64_t>(f.Get(record)));
    } else {
      row.emplace_back(f.Get(record));
    }
  });
  return row;
}

// The fields of R whose values come from one row (`f.column` set), read by
// position in TableOf<R>(), and how a value is converted on its way into the
// record. Both the records read and the list replies written straight from
// the rows (controllers/list_query.h) take their values from here, so the two
// never differ.
struct NotStored {};

// Calls on_field(f, v) for every field f of R in declaration order, with v
// the value that reading the row into a record gives the field: a T for an
// integer field of type T (the stored 64-bit value cast to T), a bool for a
// truth value (stored value not 0), a std::string_view for a text (NULL reads
// as 0, false or ""), or NotStored{} for a field that has no column.
template <platform::Record R, class OnField>
void ForEachRowValue(const RowCells& cells, OnField&& on_field) {
  std::size_t i = 0;
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    if (f.column.empty()) {
      on_field(f, NotStored{});
      return;
    }
    const std::size_t column = i++;
    if constexpr (KindOf<T>() == Kind::kBool) {
      on_field(f, cells.Bool(column));
    } else if constexpr (KindOf<T>() == Kind::kInt) {
      on_field(f, static_cast<T>(cells.Int(column)));
    } else {
      on_field(f, cells.Text(column));
    }
  });
}

// Fills the stored fields of `record` from the row; the others keep their
// values.
template <platform::Record R>
void FromCells(const RowCells& cells, R& record) {
  ForEachRowValue<R>(cells, [&](const auto& f, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, std::string_view>) {
      f.Get(record).assign(v);
    } else if constexpr (!std::is_same_v<V, NotStored>) {
      f.Get(record) = v;
    }
  });
}

template <platform::Record R>
std::int64_t IdOf(const R& record) {
  std::int64_t id = 0;
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (f.column == "id") id = static_cast<std::int64_t>(f.Get(record));
    }
  });
  return id;
}

template <platform::Record R>
void SetId(R& record, std::int64_t id) {
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (f.column == "id") f.Get(record) = static_cast<T>(id);
    }
  });
}

// The SQL side of the operations (store.cpp). Errors carry SQLite's message or
// a text of the store's own (unknown column, refused id); nothing is logged.
// Runs the select of `query` (LIMIT 1 when `one`), passing each row to
// `on_row` as it is stepped, with the process-wide gate held and the
// statement's read lock on the database; rows seen before a failure have been
// passed already. Returns the number of rows.
platform::Result<std::int64_t> SelectRows(const TableInfo& table,
                                          const Query& query, bool one,
                                          const OnRow& on_row);
platform::Result<std::int64_t> CountMatching(const TableInfo& table,
                                             const Query& query);
platform::Result<std::int64_t> InsertValues(const TableInfo& table,
                                            const Row& row);
platform::Result<std::int64_t> UpdateValues(
    const TableInfo& table, const Row& row,
    const std::vector<std::string>& columns);
platform::Result<std::int64_t> DeleteById(const TableInfo& table,
                                          std::int64_t id);
platform::Error NoRowError();

// The limit clause of a row read (with a leading blank), "" for none.
std::string LimitClause(std::int64_t limit, std::int64_t offset);

}  // namespace db::detail

namespace db {

template <platform::Record R>
platform::Error ReadOne(R& out, const Query& query) {
  // Filled aside, so that `out` changes only with a row read whole.
  R row = out;
  auto count = detail::SelectRows(
      detail::TableOf<R>(), query, /*one=*/true,
      [&](const detail::RowCells& cells) { detail::FromCells(cells, row); });
  if (!count.ok()) return count.error();
  if (*count == 0) return detail::NoRowError();
  out = std::move(row);
  return {};
}

template <platform::Record R>
platform::Result<std::vector<R>> ReadRows(const Query& query) {
  std::vector<R> out;
  auto count =
      detail::SelectRows(detail::TableOf<R>(), query, /*one=*/false,
                         [&](const detail::RowCells& cells) {
                           detail::FromCells(cells, out.emplace_back());
                         });
  if (!count.ok()) return count.error();
  return out;
}

template <platform::Record R>
platform::Result<std::int64_t> ScanRows(const Query& query,
                                        const detail::OnRow& on_row) {
  return detail::SelectRows(detail::TableOf<R>(), query, /*one=*/false, on_row);
}

template <platform::Record R>
platform::Result<std::int64_t> CountRows(const Query& query) {
  return detail::CountMatching(detail::TableOf<R>(), query);
}

template <platform::Record R>
platform::Result<std::int64_t> InsertRow(R& record) {
  auto id = detail::InsertValues(detail::TableOf<R>(), detail::ToRow(record));
  if (id.ok()) detail::SetId(record, *id);
  return id;
}

template <platform::Record R>
platform::Result<std::int64_t> UpdateRow(
    const R& record, const std::vector<std::string>& columns) {
  return detail::UpdateValues(detail::TableOf<R>(), detail::ToRow(record),
                              columns);
}

template <platform::Record R>
platform::Result<std::int64_t> DeleteRow(const R& record) {
  return detail::DeleteById(detail::TableOf<R>(), detail::IdOf(record));
}

}  // namespace db
