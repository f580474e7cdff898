#pragma once

#include <string>
#include <string_view>

#include "cluster/raft/command_registry.h"
#include "cluster/raft/payloads.h"
#include "gateway/model/entities.h"
#include "gateway/model/repository.h"
#include "lib/base/context.h"
#include "lib/db/database.h"

// The replicated commands that write the gateway's tables: their appliers, registered with the
// state machine where the process is composed, so that a route or block written on one node
// exists alike on every node. Their payload records stay with the consensus core, whose
// federation reads them (cluster/raft/payloads.h); the gateway's writes go through the
// replicator's gateway submits, which report a failure of the leader's applier.
namespace keldra::gateway {

struct CommandsDeps {
  cluster::raft::ApplierEnv Env;
  // Built over the appliers' clock (Env.Clock). Without one, the commands of its table are
  // accepted without writing.
  Repository* Routes = nullptr;
  BlockRepository* Blocks = nullptr;
  // Where the exemption list and this site's machines are read when a block arrives from another
  // cluster; without it such blocks are only checked for being a range.
  db::Database* DB = nullptr;
};

Status RegisterCommands(cluster::raft::CommandRegistry& registry, const CommandsDeps& deps);

// The table holds at most this many rows once blocks of other sites arrive; only imported rows
// make room.
inline constexpr long long kBlockTableCap = 896;

// Why a block imported from another cluster must not be applied here (it would lock out an
// exempted address or one of this site's machines), or empty when it may.
std::string RemoteBlockRefusal(const Context& ctx, db::Database* db, std::string_view range);

// The payload that replicates a route, and the route an applier builds from one.
cluster::raft::GatewayRouteUpsertPayload RoutePayload(const Route& r);
Route RouteFromPayload(const cluster::raft::GatewayRouteUpsertPayload& p);
cluster::raft::GatewayBlockUpsertPayload BlockPayload(const Block& b);

}  // namespace keldra::gateway
