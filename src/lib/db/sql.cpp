/*
 * Assembles statement texts by concatenation: identifiers go through Quote, while values stay out
 * of the text and appear as placeholders named after their columns, so callers bind by column
 * name. UpsertSQL extends InsertSQL's text and therefore shares its placeholders.
 */
#include "lib/db/sql.h"

#include "lib/db/schema.h"

namespace keldra::db {

std::string InsertSQL(std::string_view table, const std::vector<std::string>& columns) {
  std::string names, values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      names += ",";
      values += ",";
    }
    names += Quote(columns[i]);
    // The name follows the colon bare, so a column name used here must also be valid as a
    // parameter name.
    values += ":" + columns[i];
  }
  return "INSERT INTO " + Quote(table) + " (" + names + ") VALUES (" + values + ")";
}

std::string UpsertSQL(std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& conflict,
                      const std::vector<std::string>& update) {
  std::string out = InsertSQL(table, columns) + " ON CONFLICT (";
  for (std::size_t i = 0; i < conflict.size(); ++i) {
    if (i > 0) out += ",";
    out += Quote(conflict[i]);
  }
  out += ")";
  if (update.empty()) return out + " DO NOTHING";
  out += " DO UPDATE SET ";
  for (std::size_t i = 0; i < update.size(); ++i) {
    if (i > 0) out += ",";
    // excluded is the row the insert proposed, so the update needs no placeholders of its own.
    out += Quote(update[i]) + " = excluded." + Quote(update[i]);
  }
  return out;
}

std::string UpdateSQL(std::string_view table, const std::vector<std::string>& columns,
                      std::string_view where) {
  std::string out = "UPDATE " + Quote(table) + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(columns[i]) + " = :" + columns[i];
  }
  return out + " WHERE " + std::string(where);
}

std::string_view RowIdentifier(Dialect dialect) {
  return dialect == Dialect::kPostgres ? "ctid" : "rowid";
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each special character gets one backslash in front: 5%_a becomes 5\%\_a.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace keldra::db
