#pragma once
// Template definitions of the record store operations (declared in db/store.h).
// The templates only turn a record into a row of values and back through its
// field table; the SQL is built and run by the non-template functions of
// store.cpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fields.h"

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

// `row` holds values of the kinds of TableOf<R>() (as read by store.cpp).
template <platform::Record R>
void FromRow(Row& row, R& record) {
  std::size_t i = 0;
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    if (f.column.empty()) return;
    Value& v = row[i++];
    if constexpr (KindOf<T>() == Kind::kBool) {
      f.Get(record) = std::get<bool>(v);
    } else if constexpr (KindOf<T>() == Kind::kInt) {
      f.Get(record) = static_cast<T>(std::get<std::int64_t>(v));
    } else {
      f.Get(record) = std::move(std::get<std::string>(v));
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
platform::Error SelectRows(const TableInfo& table, const Query& query, bool one,
                           std::vector<Row>& out);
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
  std::vector<detail::Row> rows;
  if (auto err =
          detail::SelectRows(detail::TableOf<R>(), query, /*one=*/true, rows);
      !err.ok())
    return err;
  if (rows.empty()) return detail::NoRowError();
  detail::FromRow(rows.front(), out);
  return {};
}

template <platform::Record R>
platform::Result<std::vector<R>> ReadRows(const Query& query) {
  std::vector<detail::Row> rows;
  if (auto err =
          detail::SelectRows(detail::TableOf<R>(), query, /*one=*/false, rows);
      !err.ok()) {
    return err;
  }
  std::vector<R> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    detail::FromRow(rows[i], out[i]);
  return out;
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
