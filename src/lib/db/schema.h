#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/db/database.h"

namespace keldra::db {

enum class ColumnType {
  kInteger,  // 64-bit
  kReal,     // double precision
  kText,
  kBool,
  kTime,  // microseconds since the epoch, see StoredTime
  kBlob,
};

// A column default, written in each dialect's own way.
using DefaultValue = std::variant<std::monostate, long long, double, bool, std::string>;

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  bool not_null = false;
  // A single integer primary key that the database numbers (SQLite AUTOINCREMENT, PostgreSQL
  // bigserial): numbers are never reused.
  bool auto_increment = false;
  DefaultValue default_value;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// Columns that must name an existing row of another table. Declared when the table is created;
// migration does not add one to a table that exists already.
struct ForeignKey {
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
};

// What the code says a table looks like; automatic migration makes the database agree.
struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  std::vector<Index> indexes;
  std::vector<ForeignKey> foreign_keys;
  // SQLite: rows stored in primary-key order (WITHOUT ROWID), so that a range of the key (one
  // host's samples) lies on few pages and is read without a second lookup per row. Its key
  // columns cannot hold NULL, and the table has no rowid. PostgreSQL keeps its heap.
  bool clustered = false;

  const Column* Find(std::string_view column) const;
};

// What the database says a column looks like.
struct ColumnInfo {
  std::string name;
  std::string type;  // as declared (SQLite) or the data type (PostgreSQL)
  bool not_null = false;
  int pk = 0;  // position in the primary key, 0 when not part of it
};

// Creates the table when it is missing; otherwise adds the columns it lacks. Then creates the
// indexes it lacks. Never drops or changes what exists, so it is safe to repeat.
Status AutoMigrate(Session& s, const Table& table);
Status AutoMigrate(Database& db, const Table& table);

// The CREATE TABLE statement for a table in a dialect.
std::string CreateTableSQL(Dialect dialect, const Table& table,
                           std::string_view name_override = "");
std::string ColumnTypeSQL(Dialect dialect, ColumnType type);

Result<bool> TableExists(Session& s, std::string_view table);
// True when an SQLite table stores its rows by key (WITHOUT ROWID); false on PostgreSQL.
Result<bool> IsClustered(Session& s, std::string_view table);
// DELETE FROM table WHERE <key> IN (SELECT <key> FROM table WHERE <where> LIMIT <limit>): a
// bounded delete, by the primary key for a clustered table, which has no rowid, else by the
// engine's row identifier (RowIdentifier).
Result<std::string> BatchDeleteSQL(Session& s, std::string_view table, std::string_view where,
                                   std::string_view limit);
Result<bool> IndexExists(Session& s, std::string_view index);
// Columns in table order; empty when the table does not exist.
Result<std::vector<ColumnInfo>> Columns(Session& s, std::string_view table);
Result<bool> HasColumn(Session& s, std::string_view table, std::string_view column);

// A double-quoted identifier. Only names from the code's own table descriptions go through here.
std::string Quote(std::string_view identifier);

}  // namespace keldra::db
