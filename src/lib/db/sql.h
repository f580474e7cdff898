#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/db/database.h"

namespace keldra::db {

// Statement texts built from the code's own table and column names (never from outside input);
// values are bound by name as ":column".

// INSERT INTO "t" ("a","b") VALUES (:a,:b)
std::string InsertSQL(std::string_view table, const std::vector<std::string>& columns);

// The insert followed by ON CONFLICT ("k",...) DO UPDATE SET "x" = excluded."x", ...; with no
// update columns, DO NOTHING. Both dialects speak this form.
std::string UpsertSQL(std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& conflict,
                      const std::vector<std::string>& update);

// UPDATE "t" SET "a" = :a, "b" = :b WHERE <where>
std::string UpdateSQL(std::string_view table, const std::vector<std::string>& columns,
                      std::string_view where);

// The engine's physical row identifier, for bounded deletes that need no key of their own:
// "ctid" on PostgreSQL, "rowid" on SQLite.
std::string_view RowIdentifier(Dialect dialect);

// Escapes LIKE wildcards ("%", "_") and the escape character itself so that text taken from a
// name matches only itself; use with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

}  // namespace keldra::db
