#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/command_types.h"
#include "cluster/raft/wire.h"
#include "lib/base/result.h"
#include "lib/record/json.h"

// The payload records of the gateway's replicated commands, and the NetBird publishing options
// and state a route carries in them. Their JSON is a wire format between nodes and between
// clusters of different releases: readers ignore unknown keys and leave absent ones at zero;
// writers leave out the keys marked optional when they hold a zero value.
namespace keldra::gateway {

using TimePoint = std::chrono::system_clock::time_point;

struct NetBirdTarget {
  std::string Type, ID, Label;
};
struct NetBirdOptions {
  std::string Mode, Auth;
  std::vector<std::string> SSOGroups;
  std::string CrowdSec;
  bool PassHostHeader = false;
  std::string ProxyCluster;
  std::optional<NetBirdTarget> TargetOverride;
};
struct NetBirdState {
  std::string ServiceID, Name;
  std::optional<NetBirdTarget> Target;
  std::int64_t ListenPort = 0;
  std::string Status, Error;
  std::optional<TimePoint> SyncedAt, NamedAt;
  std::string DesiredRev, ServiceRev, Creating;
  std::int64_t AdoptGroup = 0;
  bool HasPassword = false, HasPin = false;
};
// The route upsert's payload is the route's own wire form (entities.h).
struct GatewayRouteUpsertPayload;
struct GatewayRouteDeletePayload {
  std::string RouteID;
};
struct GatewayBlockUpsertPayload {
  std::string BlockID, CIDR, Reason, Source, CreatedBy;
  std::optional<TimePoint> ExpiresAt;
};
struct GatewayBlockDeletePayload {
  std::string BlockID;
};
struct GatewayRouteNetBirdStatePayload {
  std::string RouteID;
  std::optional<NetBirdState> State;  // null clears it
};

// One pair per record: the JSON it is written as, and its reading (which throws on values of the
// wrong JSON type; DecodePayload turns that into an error).
#define KELDRA_PAYLOAD(T)                         \
  nlohmann::ordered_json ToJson(const T& record); \
  void FromJson(const nlohmann::ordered_json& j, T& record);
KELDRA_PAYLOAD(NetBirdTarget)
KELDRA_PAYLOAD(NetBirdOptions)
KELDRA_PAYLOAD(NetBirdState)
KELDRA_PAYLOAD(GatewayRouteDeletePayload)
KELDRA_PAYLOAD(GatewayBlockUpsertPayload)
KELDRA_PAYLOAD(GatewayBlockDeletePayload)
KELDRA_PAYLOAD(GatewayRouteNetBirdStatePayload)
#undef KELDRA_PAYLOAD

// What an applier requires of a record before it changes anything.
Status Check(const GatewayRouteUpsertPayload& p);
Status Check(const GatewayRouteDeletePayload& p);
Status Check(const GatewayBlockUpsertPayload& p);
Status Check(const GatewayBlockDeletePayload& p);
Status Check(const GatewayRouteNetBirdStatePayload& p);

}  // namespace keldra::gateway

// The codes of the gateway's commands.
namespace keldra::gateway::command {

using cluster::raft::CommandCode;
inline constexpr CommandCode kGatewayRouteUpsert{90, "GatewayRouteUpsert"};
inline constexpr CommandCode kGatewayRouteDelete{91, "GatewayRouteDelete"};
inline constexpr CommandCode kGatewayBlockUpsert{92, "GatewayBlockUpsert"};
inline constexpr CommandCode kGatewayBlockDelete{93, "GatewayBlockDelete"};
inline constexpr CommandCode kGatewayRouteNetBirdState{94, "GatewayRouteNetBirdState"};

}  // namespace keldra::gateway::command
