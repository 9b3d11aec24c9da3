#pragma once
// The schema of the service's two tables, derived from the records' field
// tables (column names and order, SQL types from the field types), and its
// non-forced synchronisation.

#include <ostream>
#include <string>
#include <vector>

#include "platform/error.h"

namespace db::detail {

struct ColumnDef {
  std::string name;
  // Type and constraints, e.g. "varchar(255) NOT NULL DEFAULT ''".
  std::string definition;
};

struct IndexDef {
  std::string name;
  std::string column;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;  // in field order, "id" first
  std::vector<IndexDef> indexes;
};

// The declared tables, "event_report" first, then "issue". Fails with a text
// naming the record when a declaration is inconsistent (a constraint or index
// on a missing column).
platform::Result<std::vector<TableDef>> ServiceTables();

std::string CreateTableSql(const TableDef& table);
std::string AddColumnSql(const TableDef& table, const ColumnDef& column);
std::string CreateIndexSql(const TableDef& table, const IndexDef& index);

// Brings the database behind db::DB up to `tables` without forcing: a missing
// table is created with its indexes; an existing table keeps its rows and gets
// its missing columns and indexes; nothing is dropped or renamed. Writes a line
// per table created or found and each statement it runs to `listing`. Returns
// SQLite's message on failure.
platform::Error SyncSchema(const std::vector<TableDef>& tables,
                           std::ostream& listing);

}  // namespace db::detail
