#pragma once

#include <string>

#include "lib/base/result.h"
#include "lib/db/database.h"

// Carries the accounts and the cluster-wide configuration across a switch between SQLite and
// PostgreSQL: the switch endpoint exports them from the database in use into a gzip dump, and
// the next start imports the dump into the newly configured database and removes it. Metric
// history is not carried. The tables carried are those the listed subsystems declare
// (modules::CarriedTables()), in list order.
namespace keldra::app::configdump {

inline constexpr const char* kDumpFileName = "db-migrate.dump";

// The dump's place: the data directory as configured (KELDRA_DATA_DIR), or /app/data when that
// is empty, joined with the file name.
std::string DefaultDumpPath(const std::string& data_dir);

// Writes the rows of every carried table that exists, read in one consistent picture, to path.
// The file is readable by this user only (it holds password hashes and token hashes) and
// appears complete or not at all.
Status Export(db::Database* db, const std::string& path);

// Imports the dump at path when there is one: in one transaction, empties the dump's tables that
// exist here (last to first) and fills them with the dump's rows (first to last); a carried table
// the dump lacks that follows one it replaces is emptied too. Returns whether a dump was
// imported. A missing file is no error. A dump that cannot be read, names a table that is not
// carried or a column the table does not have, or fails to insert is refused: the database stays
// unchanged and the file stays for the next start. A dump is never imported twice: it is moved
// aside before the commit and removed after it.
Result<bool> ImportIfPresent(db::Database* db, const std::string& path);

}  // namespace keldra::app::configdump
