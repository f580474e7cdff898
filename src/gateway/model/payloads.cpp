/*
 * Defines how the gateway's raft payloads and the NetBird records inside them become JSON and come
 * back, and what a command must carry at the least. A Fields overload per type pairs each key with
 * its member, and KELDRA_RECORD then gives the type a ToJson and a FromJson that hand over to the
 * generic record code. The Check overloads stand apart from decoding: each takes a decoded payload
 * and tests its identifying member.
 */
#include "gateway/model/payloads.h"

#include <tuple>

#include "gateway/model/entities.h"
#include "lib/record/json.h"

namespace keldra::gateway {

namespace {

using cluster::raft::wire::F;
using record::kOmitEmpty;

// The message is made into an Error only on failure.
Status Require(bool ok, const char* message) {
  if (ok) return Ok();
  return Fail(Error(message));
}

}  // namespace

// ---- the keys of each record, in the order they are written ----------------------------------

constexpr auto Fields(record::Of<NetBirdTarget>) {
  // An empty label leaves no key behind, while type and id are written even when empty.
  return std::tuple{F("type", &NetBirdTarget::Type), F("id", &NetBirdTarget::ID),
                    F("label", &NetBirdTarget::Label, kOmitEmpty)};
}
constexpr auto Fields(record::Of<NetBirdOptions>) {
  return std::tuple{
      F("mode", &NetBirdOptions::Mode),
      F("auth", &NetBirdOptions::Auth),
      F("sso_groups", &NetBirdOptions::SSOGroups, kOmitEmpty),
      F("crowdsec", &NetBirdOptions::CrowdSec),
      F("pass_host_header", &NetBirdOptions::PassHostHeader),
      F("proxy_cluster", &NetBirdOptions::ProxyCluster, kOmitEmpty),
      F("target_override", &NetBirdOptions::TargetOverride, kOmitEmpty),
  };
}
// Members without kOmitEmpty keep their key in every state, so a reader can count on finding it.
// Those with kOmitEmpty vanish when empty, so a reader must take a missing key as the empty value.
constexpr auto Fields(record::Of<NetBirdState>) {
  return std::tuple{
      F("service_id", &NetBirdState::ServiceID),
      F("name", &NetBirdState::Name),
      F("target", &NetBirdState::Target),  // null when absent
      F("listen_port", &NetBirdState::ListenPort),
      F("status", &NetBirdState::Status),
      F("error", &NetBirdState::Error),
      F("synced_at", &NetBirdState::SyncedAt),  // null when absent
      F("named_at", &NetBirdState::NamedAt, kOmitEmpty),
      F("desired_rev", &NetBirdState::DesiredRev, kOmitEmpty),
      F("service_rev", &NetBirdState::ServiceRev, kOmitEmpty),
      F("creating", &NetBirdState::Creating, kOmitEmpty),
      F("adopt_group", &NetBirdState::AdoptGroup, kOmitEmpty),
      F("has_password", &NetBirdState::HasPassword),
      F("has_pin", &NetBirdState::HasPin),
  };
}
constexpr auto Fields(record::Of<GatewayRouteDeletePayload>) {
  return std::tuple{F("route_id", &GatewayRouteDeletePayload::RouteID)};
}
// A block without an expiry has no expires_at key at all, rather than a null one.
constexpr auto Fields(record::Of<GatewayBlockUpsertPayload>) {
  return std::tuple{
      F("block_id", &GatewayBlockUpsertPayload::BlockID),
      F("cidr", &GatewayBlockUpsertPayload::CIDR),
      F("reason", &GatewayBlockUpsertPayload::Reason, kOmitEmpty),
      F("source", &GatewayBlockUpsertPayload::Source, kOmitEmpty),
      F("created_by", &GatewayBlockUpsertPayload::CreatedBy, kOmitEmpty),
      F("expires_at", &GatewayBlockUpsertPayload::ExpiresAt, kOmitEmpty),
  };
}
constexpr auto Fields(record::Of<GatewayBlockDeletePayload>) {
  return std::tuple{F("block_id", &GatewayBlockDeletePayload::BlockID)};
}
// The state has no kOmitEmpty, so a payload without one still says so openly with a null.
constexpr auto Fields(record::Of<GatewayRouteNetBirdStatePayload>) {
  return std::tuple{F("route_id", &GatewayRouteNetBirdStatePayload::RouteID),
                    // null when absent
                    F("state", &GatewayRouteNetBirdStatePayload::State)};
}

// Has to follow the tables above: their return types are deduced, so each Fields must be defined
// before code that uses it. A new record needs both a table and a line below.
#define KELDRA_RECORD(T)                                                  \
  nlohmann::ordered_json ToJson(const T& r) { return record::ToJson(r); } \
  void FromJson(const nlohmann::ordered_json& j, T& r) { record::FromJson(j, r); }
KELDRA_RECORD(NetBirdTarget)
KELDRA_RECORD(NetBirdOptions)
KELDRA_RECORD(NetBirdState)
KELDRA_RECORD(GatewayRouteDeletePayload)
KELDRA_RECORD(GatewayBlockUpsertPayload)
KELDRA_RECORD(GatewayBlockDeletePayload)
KELDRA_RECORD(GatewayRouteNetBirdStatePayload)
#undef KELDRA_RECORD

Status Check(const GatewayRouteUpsertPayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteUpsert requires route_id");
}
Status Check(const GatewayRouteDeletePayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteDelete requires route_id");
}
Status Check(const GatewayBlockUpsertPayload& p) {
  // Looks at the id alone, so an empty or malformed cidr is not noticed at this step.
  return Require(!p.BlockID.empty(), "raft: GatewayBlockUpsert requires block_id");
}
Status Check(const GatewayBlockDeletePayload& p) {
  return Require(!p.BlockID.empty(), "raft: GatewayBlockDelete requires block_id");
}
Status Check(const GatewayRouteNetBirdStatePayload& p) {
  // An absent state passes, since null is a valid value for it.
  return Require(!p.RouteID.empty(), "raft: GatewayRouteNetBirdState requires route_id");
}

}  // namespace keldra::gateway
