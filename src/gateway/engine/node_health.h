#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/engine/config.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// Whether the machine the gateway configuration names is still there to run the proxy. Nothing
// moves the gateway by itself: a node that left or went quiet is reported on every node, with
// what an administrator does about it.
namespace keldra::gateway::engine {

// How long another node counts as alive after its last metric batch refreshed its host row.
inline constexpr std::chrono::seconds kGatewayNodeAliveWindow{120};

struct GatewayNodeHealth {
  // "ok"; "gone": no machine of the cluster is the named node (it left, or none is named);
  // "unseen": its machine has sent nothing for longer than the liveness window.
  std::string State;
  std::string Name;
  std::string MAC;
  std::optional<std::chrono::system_clock::time_point> LastSeen;
  // What is wrong and what to do, for the page and the checks; empty when all is well.
  std::string Message;
};

nlohmann::ordered_json ToJson(const GatewayNodeHealth& h);

// The named gateway node as this node sees it at `now`; none while the gateway is off or
// without a host registry.
std::optional<GatewayNodeHealth> CheckGatewayNode(const Context& ctx, const Config& cfg,
                                                  const HostSource* hosts,
                                                  std::chrono::system_clock::time_point now);

// Drops the gateway node from the cluster's configuration when its machine belongs to none of
// the cluster's members (`member_hosts`, the host rows of every member as the leader knows them):
// the configuration then says plainly that no node runs the gateway, and keeps the departed
// node's name for the page. A machine that cannot be found is left alone (it may not have
// reported yet). Answers whether it dropped it.
Result<bool> DropDepartedGatewayNode(const Context& ctx, const ConfigStore& store,
                                     const HostSource& hosts,
                                     const std::vector<std::uint64_t>& member_hosts,
                                     const log::Logger& logger);

}  // namespace keldra::gateway::engine
