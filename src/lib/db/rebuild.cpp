/*
 * Gives an existing SQLite table a new primary key by filling a copy and swapping it in, as SQLite
 * has no statement that changes a key in place. All SQL text is put together before the
 * transaction opens. An exception before the commit rolls everything back and comes out as an
 * error value, with the old table still there.
 */
#include "lib/db/rebuild.h"

#include "lib/db/database.h"

namespace keldra::db {

namespace {

std::string ColumnList(const std::vector<ColumnInfo>& cols) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(cols[i].name);
  }
  return out;
}

}  // namespace

Status RebuildSQLite(Session& s, const std::string& table, const std::vector<ColumnInfo>& cols,
                     const std::vector<std::string>& key,
                     const std::function<bool(const ColumnInfo&)>& not_null,
                     const std::function<std::string(const ColumnInfo&)>& select_of,
                     bool clustered) {
  std::string fresh = table + "_pkmig_new";
  std::string create = "CREATE TABLE " + Quote(fresh) + " (";
  std::string selects;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) {
      create += ", ";
      selects += ", ";
    }
    create += Quote(cols[i].name) + " " + cols[i].type;
    if (not_null(cols[i])) create += " NOT NULL";
    selects += select_of(cols[i]);
  }
  // `key` must name at least one column, as SQLite rejects an empty PRIMARY KEY list.
  create += ", PRIMARY KEY (";
  for (std::size_t i = 0; i < key.size(); ++i) create += (i ? ", " : "") + Quote(key[i]);
  create += "))";
  std::string order;
  if (clustered) {
    create += " WITHOUT ROWID";
    for (std::size_t i = 0; i < key.size(); ++i) order += (i ? ", " : " ORDER BY ") + Quote(key[i]);
  }
  try {
    soci::transaction tx(s.Sql());
    s.Sql() << "DROP TABLE IF EXISTS " + Quote(fresh);
    s.Sql() << create;
    // OR IGNORE skips rows that break NOT NULL as well as those that repeat a key, so `select_of`
    // has to yield a value for each such column or the row is dropped.
    s.Sql() << "INSERT OR IGNORE INTO " + Quote(fresh) + " (" + ColumnList(cols) + ") SELECT " +
                   selects + " FROM " + Quote(table) + order;
    s.Sql() << "DROP TABLE " + Quote(table);
    s.Sql() << "ALTER TABLE " + Quote(fresh) + " RENAME TO " + Quote(table);
    tx.commit();
    return Ok();
  } catch (const std::exception& e) {
    return Fail(TranslateException(e));
  }
}

}  // namespace keldra::db
