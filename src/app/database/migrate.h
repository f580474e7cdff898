#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "module/module.h"

namespace keldra::app::database {

// One step of the schema migration (a subsystem's tables, or a hand migration that carries an
// older database forward), as the module list's entries declare theirs.
using Step = module::SchemaStep;
using Schema = std::vector<Step>;

// A step that creates `tables` and adds what they lack.
Step TablesStep(const char* failure, std::vector<db::Table> tables);

// Brings the schema of a freshly opened database up to date, running `steps` in order in one
// session: the hand migrations expect the tables of the steps before them, and a later
// subsystem's tables may refer to earlier ones. Returns the first failing step's error; later
// steps do not run.
Status Migrate(db::Database& db, const Schema& steps);

// The hand migrations, exposed for their tests. Each works on one session and picks its
// dialect's form.
namespace hand {

// Drops a container table of the old shape (no host_id column); the automatic migration makes it
// anew.
Status DropLegacyDockerContainerEntities(db::Session& s);
// Gives the metric tables the key (host_id, timestamp), rows without host going to host 1.
Status MigrateMetricCompositePKs(db::Session& s);
// SQLite: rebuilds each table of `tables` marked clustered that still stores its rows by rowid
// as one stored in key order, keeping every row and column, and makes its indexes again.
Status ClusterMetricTables(db::Session& s, const std::vector<db::Table>& tables);
// Keeps the index idx_hosts_name on hosts(name) but makes it non-unique.
Status RelaxHostsNameUniqueIndex(db::Session& s);
// Fills NULL invitation e-mails with the empty text; the table may not exist yet.
void BackfillInvitationEmail(db::Session& s);
// Renames gateway_blocks.c_id_r to cidr where only the old name exists.
Status RenameGatewayBlockCIDR(db::Session& s);

// The metric tables that may need the composite key, in order.
const std::vector<std::string>& CompositeKeyTables();

}  // namespace hand

}  // namespace keldra::app::database
