#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

// The hand migrations that carry the metric tables of older releases forward. Each works on one
// session, picks its dialect's form and is safe to repeat.
namespace keldra::metrics::registry {

// Gives the metric tables the key (host_id, timestamp), rows without host going to host 1.
Status MigrateMetricCompositePKs(db::Session& s);
// SQLite: rebuilds each table of `tables` marked clustered that still stores its rows by rowid
// as one stored in key order, keeping every row and column, and makes its indexes again.
Status ClusterMetricTables(db::Session& s, const std::vector<db::Table>& tables);

// The metric tables that may need the composite key, in order.
const std::vector<std::string>& CompositeKeyTables();

}  // namespace keldra::metrics::registry
