#pragma once

#include "cluster/raft/fsm.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft {

// The applier of ConfigSet (50): writes the row of cluster_config with the command's time.
CommandApplier ConfigSetApplier(db::Database* db);

// The appliers the consensus core owns itself; other subsystems register theirs beside them.
void RegisterCoreAppliers(FSM& fsm, db::Database* db);

}  // namespace keldra::cluster::raft
