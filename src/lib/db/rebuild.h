#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/db/schema.h"

namespace keldra::db {

// Rebuilds an SQLite table under a new primary key, inside one transaction: a copy with the
// same columns, the rows copied over (duplicates of the new key dropped), the old table replaced.
// `select_of` gives the select expression of each column. A clustered copy stores its rows in
// key order (WITHOUT ROWID) and is filled in that order. The table's indexes go with the old
// table: the table's own migration makes them again.
Status RebuildSQLite(Session& s, const std::string& table, const std::vector<ColumnInfo>& cols,
                     const std::vector<std::string>& key,
                     const std::function<bool(const ColumnInfo&)>& not_null,
                     const std::function<std::string(const ColumnInfo&)>& select_of,
                     bool clustered = false);

}  // namespace keldra::db
