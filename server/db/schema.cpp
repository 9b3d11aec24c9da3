#include "db/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>

#include "db/database.h"
#include "platform/fields.h"
#include "type_def/models.h"

namespace db::detail {

namespace {

// What the field table does not say: which columns refuse NULL, and the
// secondary indexes. A NOT NULL column defaults to the zero value of its type.
struct TableOptions {
  // Column names to match against the record's columns; each must exist, and "id" listed here is
  // reported missing because the id branch never erases it.
  std::initializer_list<std::string_view> not_null;
  std::initializer_list<IndexDef> indexes;
};

template <class T>
std::string SqlType() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else {
    static_assert(std::is_same_v<T, std::string>,
                  "stored fields are integers, texts or bools");
    return "varchar(255)";
  }
}

// SQLite refuses ALTER TABLE ADD COLUMN of a NOT NULL column without a non-NULL default, so these
// defaults also let such a column be added to a table that already has rows.
template <class T>
std::string ZeroDefault() {
  if constexpr (std::is_same_v<T, bool>) {
    return "FALSE";
  } else if constexpr (std::is_integral_v<T>) {
    return "0";
  } else {
    return "''";
  }
}

// The checks run in a fixed order and only the first problem is reported: no integer id, then a
// repeated column, then an unknown NOT NULL name, then an index on a missing column. Example: a
// bool field listed in not_null becomes "bool NOT NULL DEFAULT FALSE", a text one "varchar(255)
// NOT NULL DEFAULT ''".
template <platform::Record R>
platform::Result<TableDef> Declare(std::string_view record,
                                   const TableOptions& options) {
  TableDef table;
  table.name = std::string(R::TableName());
  std::set<std::string_view> not_null(options.not_null.begin(),
                                      options.not_null.end());
  std::set<std::string> seen;
  bool has_id = false;
  bool duplicate = false;
  platform::ForEachField<R>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::value_type;
    // Fields without a column are not stored.
    if (f.column.empty()) return;
    std::string name(f.column);
    if (!seen.insert(name).second) duplicate = true;
    std::string def;
    if (name == "id") {
      // The id column's definition is fixed whatever its field type; a bool or text id is only
      // caught afterwards through has_id.
      has_id = std::is_integral_v<T> && !std::is_same_v<T, bool>;
      def = "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
    } else if (not_null.erase(f.column) > 0) {
      def = SqlType<T>() + " NOT NULL DEFAULT " + ZeroDefault<T>();
    } else {
      def = SqlType<T>();
    }
    table.columns.push_back(ColumnDef{std::move(name), std::move(def)});
  });
  auto fail = [&](const std::string& why) {
    return platform::Error::Msg("invalid record " + std::string(record) + ": " +
                                why);
  };
  if (!has_id) return fail("no integer id column");
  if (duplicate) return fail("a column name appears twice");
  if (!not_null.empty())
    return fail("no column " + std::string(*not_null.begin()));
  for (const auto& index : options.indexes) {
    if (!seen.contains(index.column))
      return fail("index on a missing column " + index.column);
    table.indexes.push_back(index);
  }
  return table;
}

std::string Quoted(std::string_view name) {
  return "`" + std::string(name) + "`";
}

platform::Error Exec(sqlite3* conn, const std::string& sql,
                     std::ostream& listing) {
  // Each statement is listed before it runs, so a failing one is the last line of the listing.
  listing << "    " << sql << ";\n";
  char* msg = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg);
  // Frees SQLite's error message on every path, once the returned error has been built from it.
  std::unique_ptr<char, decltype(&sqlite3_free)> owned(msg, &sqlite3_free);
  if (rc != SQLITE_OK)
    return platform::Error::Msg(msg ? msg : sqlite3_errstr(rc));
  return {};
}

// The first column of every row of `sql` run with one text parameter (or none).
platform::Result<std::set<std::string>> Names(sqlite3* conn,
                                              const std::string& sql,
                                              int column,
                                              const std::string* param) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return platform::Error::Msg(sqlite3_errmsg(conn));
  }
  StatementPtr stmt(raw);
  if (param) {
    sqlite3_bind_text(stmt.get(), 1, param->c_str(), -1, SQLITE_TRANSIENT);
  }
  // A set, so repeats merge and later lookups are by name only.
  std::set<std::string> names;
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return names;
    if (rc != SQLITE_ROW) return platform::Error::Msg(sqlite3_errmsg(conn));
    const auto* text =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
    if (text) names.insert(text);
  }
}

platform::Error SyncTable(sqlite3* conn, const TableDef& table,
                          std::ostream& listing) {
  // Column 0 of sqlite_master is the table name; for table_info and index_list, column 1 is the
  // column or index name.
  auto tables = Names(
      conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
      0, &table.name);
  if (!tables.ok()) return tables.error();
  // A missing table gets its full definition, then its indexes, each one listed; the first failure
  // stops the rest.
  if (tables->empty()) {
    listing << "create table " << Quoted(table.name) << "\n";
    if (auto err = Exec(conn, CreateTableSql(table), listing); !err.ok())
      return err;
    for (const auto& index : table.indexes) {
      if (auto err = Exec(conn, CreateIndexSql(table, index), listing);
          !err.ok())
        return err;
    }
    return {};
  }
  listing << "table " << Quoted(table.name) << " already exists\n";
  // PRAGMA arguments cannot be bound; the table name comes from the record,
  // never from input.
  auto columns =
      Names(conn, "PRAGMA table_info(" + Quoted(table.name) + ")", 1, nullptr);
  if (!columns.ok()) return columns.error();
  for (const auto& column : table.columns) {
    // Columns match by name only, so an existing column with another type or constraint is left as
    // it is.
    if (columns->contains(column.name)) continue;
    if (auto err = Exec(conn, AddColumnSql(table, column), listing); !err.ok())
      return err;
  }
  auto indexes =
      Names(conn, "PRAGMA index_list(" + Quoted(table.name) + ")", 1, nullptr);
  if (!indexes.ok()) return indexes.error();
  for (const auto& index : table.indexes) {
    // Indexes also match by name only, so an index of that name on another column counts as
    // present.
    if (indexes->contains(index.name)) continue;
    if (auto err = Exec(conn, CreateIndexSql(table, index), listing); !err.ok())
      return err;
  }
  return {};
}

}  // namespace

// Both record declarations are checked before anything touches the database, and the first
// inconsistent one ends the call.
platform::Result<std::vector<TableDef>> ServiceTables() {
  std::vector<TableDef> tables;
  auto report = Declare<type_def::ReportModel>(
      "ReportModel", {{"type", "name", "event_id", "source", "overdue",
                       "status", "event_time", "created_time"},
                      {IndexDef{"event_report_status", "status"}}});
  if (!report.ok()) return report.error();
  tables.push_back(std::move(*report));
  auto issue = Declare<type_def::IssueModel>(
      "IssueModel", {{"event_id", "event_time", "status", "auto_upload"}, {}});
  if (!issue.ok()) return issue.error();
  tables.push_back(std::move(*issue));
  return tables;
}

std::string CreateTableSql(const TableDef& table) {
  // For columns id and a NOT NULL text "name", this yields CREATE TABLE IF NOT EXISTS `t` (`id`
  // integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` varchar(255) NOT NULL DEFAULT '').
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Quoted(table.name) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += Quoted(table.columns[i].name) + " " + table.columns[i].definition;
  }
  return sql + ")";
}

std::string AddColumnSql(const TableDef& table, const ColumnDef& column) {
  return "ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " +
         Quoted(column.name) + " " + column.definition;
}

std::string CreateIndexSql(const TableDef& table, const IndexDef& index) {
  return "CREATE INDEX IF NOT EXISTS " + Quoted(index.name) + " ON " +
         Quoted(table.name) + " (" + Quoted(index.column) + ")";
}

platform::Error SyncSchema(const std::vector<TableDef>& tables,
                           std::ostream& listing) {
  // One connection serves every table, and the statements run one by one without a transaction, so
  // tables synced before a failure keep their changes.
  auto lease = DB.Acquire();
  if (!lease.ok()) return lease.error();
  for (const auto& table : tables) {
    if (auto err = SyncTable(lease->get(), table, listing); !err.ok())
      return err;
  }
  return {};
}

}  // namespace db::detail
