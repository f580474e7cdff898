#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/raft/command_registry.h"
#include "cluster/raft/submitter.h"
#include "gateway/model/entities.h"
#include "gateway/model/payloads.h"
#include "gateway/model/repository.h"
#include "lib/base/context.h"
#include "lib/db/database.h"

// The replicated commands that write the gateway's tables: their appliers, registered with the
// state machine where the process is composed, so that a route or block written on one node
// exists alike on every node (how they cross between clusters: federation.h). The gateway's
// writes report a
// failure of the leader's applier: the gateway must not show a route as saved that the leader
// could not store.
namespace keldra::gateway {

struct CommandsDeps {
  cluster::raft::ApplierEnv Env;
  // Built over the appliers' clock (Env.Clock). Without one, the commands of its table are
  // accepted without writing.
  Repository* Routes = nullptr;
  BlockRepository* Blocks = nullptr;
  // Where the exemption list is read when a block arrives from another cluster; without it such
  // blocks are only checked for being a range.
  db::Database* DB = nullptr;
  // This site's machine addresses (the host registry's), which a block from another cluster may
  // not cover; without it no machine is checked.
  std::function<Result<std::vector<std::string>>()> MachineAddresses;
};

Status RegisterCommands(cluster::raft::CommandRegistry& registry, const CommandsDeps& deps);

Status SubmitRouteUpsert(const Context& ctx, cluster::raft::Submitter& to, const Route& route);
Status SubmitRouteDelete(const Context& ctx, cluster::raft::Submitter& to,
                         std::string_view route_id);
Status SubmitBlockUpsert(const Context& ctx, cluster::raft::Submitter& to, const Block& block);
Status SubmitBlockDelete(const Context& ctx, cluster::raft::Submitter& to,
                         std::string_view block_id);
// A null state clears it.
Status SubmitRouteNetBirdState(const Context& ctx, cluster::raft::Submitter& to,
                               std::string_view route_id, const std::optional<NetBirdState>& state);

// The table holds at most this many rows once blocks of other sites arrive; only imported rows
// make room.
inline constexpr long long kBlockTableCap = 896;

// Why a block imported from another cluster must not be applied here (it would lock out an
// exempted address or one of this site's machines), or empty when it may.
std::string RemoteBlockRefusal(const Context& ctx, const CommandsDeps& deps,
                               std::string_view range);

// The payload that replicates a route (an applier reads the route straight from it).
GatewayRouteUpsertPayload RoutePayload(const Route& r);
GatewayBlockUpsertPayload BlockPayload(const Block& b);

}  // namespace keldra::gateway
