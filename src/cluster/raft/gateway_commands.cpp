/*
 * Registers the gateway's five commands in one call, each tied to its own payload type through an
 * applier that changes no state.
 */
#include "cluster/raft/gateway_commands.h"

#include "cluster/raft/command_types.h"
#include "cluster/raft/payloads.h"

namespace keldra::cluster::raft {

namespace {

// P selects the payload type Typed works with; the callback ignores its arguments and returns Ok,
// so nothing is written here.
template <typename P>
CommandApplier Pending(const ApplierEnv& env) {
  return Typed<P>(env,
                  [](const Context&, const Command&, const P&) -> keldra::Status { return Ok(); });
}

}  // namespace

keldra::Status RegisterGatewayCommands(CommandRegistry& registry, const ApplierEnv& env) {
  return registry.Register({
      {command::kGatewayRouteUpsert, Pending<GatewayRouteUpsertPayload>(env)},
      {command::kGatewayRouteDelete, Pending<GatewayRouteDeletePayload>(env)},
      {command::kGatewayRouteNetBirdState, Pending<GatewayRouteNetBirdStatePayload>(env)},
      {command::kGatewayBlockUpsert, Pending<GatewayBlockUpsertPayload>(env)},
      {command::kGatewayBlockDelete, Pending<GatewayBlockDeletePayload>(env)},
  });
}

}  // namespace keldra::cluster::raft
