#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/db/database.h"
#include "lib/db/schema.h"

// Whole tables as JSON rows and back, for the copies of a table that travel between databases
// (dumps across a database switch, snapshots between nodes). Table names come from the caller's
// own list; column names are checked against the receiving table, never taken on trust.
namespace keldra::db {

// How a column's values travel, from its declared type. Times are stored as integers by the
// database layer, so they travel as integers and stay UTC by construction.
enum class ValueKind { kInteger, kReal, kBool, kText };

ValueKind KindOf(std::string_view declared);

// The table's columns and how each stores values; empty when the table does not exist here.
Result<std::map<std::string, ValueKind>> ColumnKinds(Session& s, std::string_view table);

// Every row of the table, each a JSON object of column → value (null, integer, real, boolean or
// text). SOCI failures throw, for the lease to turn into an error.
nlohmann::json ReadRows(Session& s, const std::string& table,
                        const std::map<std::string, ValueKind>& kinds);

// Inserts the rows in multi-row statements of at most `batch` rows, in their order. A column the
// table does not have fails before anything is inserted ("unknown column x"); a value that does
// not fit its column fails too. SOCI failures throw.
Status InsertRows(Session& s, const std::string& table, const nlohmann::json& rows,
                  const std::map<std::string, ValueKind>& kinds, std::size_t batch);

// Explicit ids leave PostgreSQL's id sequence behind; the next row the server adds would then
// collide with an inserted one. Moves it past the table's largest id; nothing on SQLite.
void AdvanceIDSequence(Session& s, const std::string& table);

}  // namespace keldra::db
