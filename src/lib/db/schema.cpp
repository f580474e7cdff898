/*
 * Writes the SQL that creates and extends tables on SQLite and PostgreSQL, and asks each
 * database's catalogue what is already there. AutoMigrate joins the two: it creates a missing
 * table or adds the columns it lacks, then makes the indexes, which come last because they may
 * cover columns just added. It does not change or drop existing columns. The catalogue readers
 * bind the names they look up and turn exceptions into error values, while names placed in
 * statement text go through Quote.
 */
#include "lib/db/schema.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/db/sql.h"

namespace keldra::db {

namespace {

// Doubles each single quote so that it does not end the literal: it's becomes 'it''s'.
std::string QuoteLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string DefaultSQL(Dialect dialect, const DefaultValue& v) {
  return std::visit(
      [&](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          // PostgreSQL refuses a number as the default of a boolean column; on SQLite the column
          // is numeric and takes 1 or 0.
          if (dialect == Dialect::kPostgres) return value ? "true" : "false";
          return value ? "1" : "0";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return QuoteLiteral(value);
        } else {
          return fmt::format("{}", value);
        }
      },
      v);
}

std::string ColumnSQL(Dialect dialect, const Column& c, bool inline_pk) {
  std::string out = Quote(c.name) + " ";
  // Returns before type, NOT NULL and DEFAULT are looked at, so those settings have no effect on
  // such a column. The SQLite form already makes the column the primary key; bigserial does not,
  // and relies on the key clause that CreateTableSQL adds.
  if (c.auto_increment) {
    if (dialect == Dialect::kPostgres) return out + "bigserial";
    return out + "integer PRIMARY KEY AUTOINCREMENT";
  }
  out += ColumnTypeSQL(dialect, c.type);
  if (inline_pk) out += " PRIMARY KEY";
  if (c.not_null) out += " NOT NULL";
  std::string def = DefaultSQL(dialect, c.default_value);
  if (!def.empty()) out += " DEFAULT " + def;
  return out;
}

std::string QuotedList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += Quote(names[i]);
  }
  return out;
}

// A failing query throws instead of returning an error, so callers keep the call inside their try
// block and can use the result without checking it.
Result<long long> CountOf(Session& s, const std::string& query, std::string_view param) {
  long long n = 0;
  // soci::use keeps a reference to its argument, so the string has to outlive the statement.
  std::string p(param);
  s.Sql() << query, soci::use(p), soci::into(n);
  return n;
}

}  // namespace

const Column* Table::Find(std::string_view column) const {
  for (const Column& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

// Doubles embedded double quotes, so a"b becomes "a""b". On PostgreSQL a quoted name also keeps
// its letter case, so it must be spelled the same way everywhere.
std::string Quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string ColumnTypeSQL(Dialect dialect, ColumnType type) {
  bool pg = dialect == Dialect::kPostgres;
  switch (type) {
    // "bigint" in SQLite too: the driver reads declared "integer" columns as 32-bit values.
    case ColumnType::kInteger:
      return "bigint";
    case ColumnType::kReal:
      return pg ? "double precision" : "real";
    case ColumnType::kText:
      return "text";
    case ColumnType::kBool:
      return pg ? "boolean" : "numeric";
    case ColumnType::kTime:
      // Times are stored as integers; OptTime reads them back through the integer read.
      return "bigint";
    case ColumnType::kBlob:
      return pg ? "bytea" : "blob";
  }
  return "text";
}

// For a table t with an auto-increment key id and a NOT NULL text column name, PostgreSQL gets
// ("id" bigserial,"name" text NOT NULL,PRIMARY KEY ("id")) and SQLite gets ("id" integer PRIMARY
// KEY AUTOINCREMENT,"name" text NOT NULL). `name_override` replaces only the table's own name;
// foreign keys still point at their `ref_table`.
std::string CreateTableSQL(Dialect dialect, const Table& table, std::string_view name_override) {
  bool auto_pk = false;
  for (const Column& c : table.columns) auto_pk = auto_pk || c.auto_increment;
  std::string out =
      "CREATE TABLE " + Quote(name_override.empty() ? table.name : name_override) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) out += ",";
    out += ColumnSQL(dialect, table.columns[i], false);
  }
  // SQLite's AUTOINCREMENT must be declared on the column itself.
  bool pk_inline = auto_pk && dialect == Dialect::kSQLite;
  // With the key already on the column, this clause would be a second primary key, which SQLite
  // rejects.
  if (!table.primary_key.empty() && !pk_inline) {
    out += ",PRIMARY KEY (" + QuotedList(table.primary_key) + ")";
  }
  for (const ForeignKey& fk : table.foreign_keys) {
    out += ",FOREIGN KEY (" + QuotedList(fk.columns) + ") REFERENCES " + Quote(fk.ref_table) +
           " (" + QuotedList(fk.ref_columns) + ")";
  }
  out += ")";
  // SQLite allows WITHOUT ROWID only on a table with a primary key and without AUTOINCREMENT, so
  // `clustered` is ignored in the other cases.
  if (table.clustered && dialect == Dialect::kSQLite && !table.primary_key.empty() && !pk_inline) {
    out += " WITHOUT ROWID";
  }
  return out;
}

// Searches the CREATE statement that SQLite keeps for the table, in upper case so that its
// spelling does not matter. A table that does not exist gives false, not an error.
Result<bool> IsClustered(Session& s, std::string_view table) {
  if (s.IsPostgres()) return false;
  try {
    auto n = CountOf(s,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :t AND "
                     "upper(sql) LIKE '%WITHOUT ROWID%'",
                     table);
    return *n > 0;
  } catch (const std::exception& e) {
    return Fail(TranslateException(e));
  }
}

// Deletes a limited number of rows by picking them in a subquery, since PostgreSQL has no LIMIT on
// DELETE and SQLite has it only in some builds. `where` and `limit` go into the text as given, so
// they must be valid SQL expressions. A clustered table has no rowid and is addressed by its key:
// for key (a, b) the text reads WHERE ("a", "b") IN (SELECT "a", "b" FROM ...).
Result<std::string> BatchDeleteSQL(Session& s, std::string_view table, std::string_view where,
                                   std::string_view limit) {
  auto clustered = IsClustered(s, table);
  if (!clustered) return Fail(clustered.error());
  std::string key(RowIdentifier(s.GetDialect()));
  std::string outer = key;
  if (*clustered) {
    auto cols = Columns(s, table);
    if (!cols) return Fail(cols.error());
    std::vector<std::pair<int, std::string>> pk;
    for (const ColumnInfo& c : *cols) {
      if (c.pk > 0) pk.emplace_back(c.pk, c.name);
    }
    // Columns lists them in table order, while `pk` is the place within the key counted from 1;
    // sorting the pairs restores the key's order.
    std::sort(pk.begin(), pk.end());
    key.clear();
    for (const auto& [pos, name] : pk) key += (key.empty() ? "" : ", ") + Quote(name);
    // Several columns need parentheses to be compared as one row value.
    outer = pk.size() == 1 ? key : "(" + key + ")";
  }
  const std::string t = Quote(table);
  return "DELETE FROM " + t + " WHERE " + outer + " IN (SELECT " + key + " FROM " + t + " WHERE " +
         std::string(where) + " LIMIT " + std::string(limit) + ")";
}

// On PostgreSQL only the current schema counts, so a table of that name in another schema does not
// keep AutoMigrate from creating its own.
Result<bool> TableExists(Session& s, std::string_view table) {
  try {
    auto n = CountOf(s,
                     s.IsPostgres()
                         ? "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                           "current_schema() AND table_name = :t"
                         : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :t",
                     table);
    return *n > 0;
  } catch (const std::exception& e) {
    return Fail(TranslateException(e));
  }
}

Result<bool> IndexExists(Session& s, std::string_view index) {
  try {
    auto n = CountOf(s,
                     s.IsPostgres()
                         ? "SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() "
                           "AND indexname = :t"
                         : "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = :t",
                     index);
    return *n > 0;
  } catch (const std::exception& e) {
    return Fail(TranslateException(e));
  }
}

// Lists the columns in table order. A table that does not exist gives an empty list, not an error,
// so callers that must tell the difference ask TableExists first.
Result<std::vector<ColumnInfo>> Columns(Session& s, std::string_view table) {
  std::vector<ColumnInfo> out;
  try {
    std::string t(table);
    if (s.IsPostgres()) {
      soci::rowset<soci::row> rows =
          (s.Sql().prepare << "SELECT c.column_name, c.data_type, c.is_nullable, "
                              "COALESCE((SELECT k.ordinal_position FROM "
                              "information_schema.table_constraints tc JOIN "
                              "information_schema.key_column_usage k ON "
                              "k.constraint_name = tc.constraint_name AND "
                              "k.table_schema = tc.table_schema WHERE "
                              "tc.constraint_type = 'PRIMARY KEY' AND "
                              "tc.table_schema = c.table_schema AND tc.table_name "
                              "= c.table_name AND k.column_name = c.column_name), "
                              "0) FROM information_schema.columns c WHERE "
                              "c.table_schema = current_schema() AND c.table_name "
                              "= :t ORDER BY c.ordinal_position",
           soci::use(t));
      for (const soci::row& r : rows) {
        ColumnInfo info;
        info.name = r.get<std::string>(0);
        info.type = r.get<std::string>(1);
        info.not_null = r.get<std::string>(2) == "NO";
        info.pk = r.get_properties(3).get_data_type() == soci::dt_string
                      ? std::stoi(r.get<std::string>(3))
                      : static_cast<int>(r.get_properties(3).get_data_type() == soci::dt_long_long
                                             ? r.get<long long>(3)
                                             : r.get<int>(3));
        out.push_back(std::move(info));
      }
    } else {
      // The table-valued form of the pragma takes the table name as a bound value.
      soci::rowset<soci::row> rows =
          (s.Sql().prepare << "SELECT name, type, \"notnull\", pk FROM pragma_table_info(:t)",
           soci::use(t));
      for (const soci::row& r : rows) {
        ColumnInfo info;
        info.name = r.get<std::string>(0);
        info.type = r.get_indicator(1) == soci::i_null ? "" : r.get<std::string>(1);
        // SQLite hands pragma columns back as text or integers depending on the build.
        auto as_int = [&](std::size_t i) -> int {
          switch (r.get_properties(i).get_data_type()) {
            case soci::dt_string:
              return std::stoi(r.get<std::string>(i));
            case soci::dt_long_long:
              return static_cast<int>(r.get<long long>(i));
            case soci::dt_double:
              return static_cast<int>(r.get<double>(i));
            default:
              return r.get<int>(i);
          }
        };
        info.not_null = as_int(2) != 0;
        info.pk = as_int(3);
        out.push_back(std::move(info));
      }
    }
  } catch (const std::exception& e) {
    return Fail(TranslateException(e));
  }
  return out;
}

// The name must match exactly, letter case included; a missing table also gives false.
Result<bool> HasColumn(Session& s, std::string_view table, std::string_view column) {
  auto cols = Columns(s, table);
  if (!cols) return Fail(cols.error());
  for (const ColumnInfo& c : *cols) {
    if (c.name == column) return true;
  }
  return false;
}

// Can be run again at any time, because each step first looks at what exists. It opens no
// transaction itself and stops at the first failing step; a later run goes on with what is still
// absent.
Status AutoMigrate(Session& s, const Table& table) {
  auto exists = TableExists(s, table.name);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    if (auto st = s.Exec(CreateTableSQL(s.GetDialect(), table)); !st) {
      return Fail(Wrap(fmt::format("create table {}", table.name), st.error()));
    }
  } else {
    auto cols = Columns(s, table.name);
    if (!cols) return Fail(cols.error());
    for (const Column& c : table.columns) {
      bool present = false;
      for (const ColumnInfo& info : *cols) present = present || info.name == c.name;
      if (present) continue;
      Column added = c;
      // An added column cannot be NOT NULL without a default to fill the existing rows.
      if (std::holds_alternative<std::monostate>(added.default_value)) added.not_null = false;
      // Left set, it would make ColumnSQL write the PRIMARY KEY form, which SQLite does not accept
      // in ADD COLUMN.
      added.auto_increment = false;
      std::string stmt = "ALTER TABLE " + Quote(table.name) + " ADD COLUMN " +
                         ColumnSQL(s.GetDialect(), added, false);
      if (auto st = s.Exec(stmt); !st) {
        return Fail(Wrap(fmt::format("add column {}.{}", table.name, c.name), st.error()));
      }
    }
  }
  // IF NOT EXISTS goes by the name alone: an index whose columns or uniqueness change needs a new
  // name, or the old one stays. Running this for existing tables too brings back indexes lost in
  // RebuildSQLite.
  for (const Index& idx : table.indexes) {
    std::string stmt = std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") +
                       "INDEX IF NOT EXISTS " + Quote(idx.name) + " ON " + Quote(table.name) +
                       " (" + QuotedList(idx.columns) + ")";
    if (auto st = s.Exec(stmt); !st) {
      return Fail(Wrap(fmt::format("create index {}", idx.name), st.error()));
    }
  }
  return Ok();
}

// Runs all the steps on one session.
Status AutoMigrate(Database& db, const Table& table) {
  return db.With([&](Session& s) { return AutoMigrate(s, table); });
}

}  // namespace keldra::db
