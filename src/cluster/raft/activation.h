#pragma once

#include <memory>

#include "cluster/raft/appliers.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/node.h"
#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "cluster/raft/snapshot.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

struct ActivateDeps {
  log::Logger Logger;
  db::Database* DB = nullptr;  // may be absent
  AppliersDeps Appliers;
  RaftConfig Config;
  // What the subsystems keep of their own in shared tables when a snapshot replaces them.
  RestoreRewrites Restore;
};

// The started node and its state machine (whose apply events feed the bridge sender).
struct Activation {
  std::shared_ptr<raft::Node> Node;
  std::shared_ptr<raft::FSM> FSM;
};

// Turns the consensus layer on in a running process: builds the state machine with every
// applier and the table snapshots, starts the node, waits briefly for leadership when it
// bootstraps a new cluster, and only then swaps it into the holder, so no user of the holder
// sees a half-built layer. On failure the holder is unchanged and nothing stays started.
Result<Activation> Activate(const Context& ctx, SwappableService* holder, ActivateDeps deps);

}  // namespace keldra::cluster::raft
