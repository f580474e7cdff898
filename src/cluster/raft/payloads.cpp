#include "cluster/raft/payloads.h"

#include <tuple>

#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "lib/record/json.h"

namespace keldra::cluster::raft {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::ordered_json;

using record::kOmitEmpty;
using wire::F;

keldra::Status Require(bool ok, const char* message) {
  if (ok) return Ok();
  return Fail(Error(message));
}

}  // namespace

// ---- the keys of each record, in the order they are written ----------------------------------

constexpr auto Fields(record::Of<PeerNodeAdvertisePayload>) {
  return std::tuple{
      F("cluster_id", &PeerNodeAdvertisePayload::ClusterID),
      F("node_id", &PeerNodeAdvertisePayload::NodeID),
      F("url", &PeerNodeAdvertisePayload::URL),
      F("capabilities", &PeerNodeAdvertisePayload::Capabilities, kOmitEmpty),
  };
}
constexpr auto Fields(record::Of<PeerNodeRemovePayload>) {
  return std::tuple{F("cluster_id", &PeerNodeRemovePayload::ClusterID),
                    F("node_id", &PeerNodeRemovePayload::NodeID)};
}
constexpr auto Fields(record::Of<AuthSecretSetPayload>) {
  return std::tuple{F("jwt_secret", &AuthSecretSetPayload::JWTSecret),
                    F("refresh_secret", &AuthSecretSetPayload::RefreshSecret)};
}
constexpr auto Fields(record::Of<ConfigSetPayload>) {
  return std::tuple{F("key", &ConfigSetPayload::Key), F("value", &ConfigSetPayload::Value)};
}
constexpr auto Fields(record::Of<BridgeAckPayload>) {
  return std::tuple{F("peer_cluster_id", &BridgeAckPayload::PeerClusterID),
                    F("last_origin_index", &BridgeAckPayload::LastOriginIndex)};
}
constexpr auto Fields(record::Of<BridgeEnvelope>) {
  return std::tuple{
      F("type", &BridgeEnvelope::Type),
      F("origin_cluster_id", &BridgeEnvelope::OriginClusterID),
      F("origin_node_id", &BridgeEnvelope::OriginNodeID),
      F("origin_index", &BridgeEnvelope::OriginIndex),
      F("ts", &BridgeEnvelope::Ts),
      F("payload", &BridgeEnvelope::Payload),
  };
}
constexpr auto Fields(record::Of<BridgeEnvelopeBatchPayload>) {
  return std::tuple{F("entries", &BridgeEnvelopeBatchPayload::Entries)};
}
constexpr auto Fields(record::Of<MirrorSnapshotEntry>) {
  return std::tuple{F("type", &MirrorSnapshotEntry::Type),
                    F("payload", &MirrorSnapshotEntry::Payload)};
}
constexpr auto Fields(record::Of<MirrorSnapshotPayload>) {
  return std::tuple{F("site_id", &MirrorSnapshotPayload::SiteID),
                    F("entries", &MirrorSnapshotPayload::Entries)};
}
constexpr auto Fields(record::Of<JoinTokenIssuePayload>) {
  return std::tuple{
      F("token_hash", &JoinTokenIssuePayload::TokenHash),
      F("expires_at", &JoinTokenIssuePayload::ExpiresAt),
      F("created_by", &JoinTokenIssuePayload::CreatedBy, kOmitEmpty),
  };
}
constexpr auto Fields(record::Of<JoinTokenConsumePayload>) {
  return std::tuple{
      F("token_hash", &JoinTokenConsumePayload::TokenHash),
      F("by_node_id", &JoinTokenConsumePayload::ByNodeID),
      F("by_node_addr", &JoinTokenConsumePayload::ByNodeAddr),
  };
}
constexpr auto Fields(record::Of<NetBirdTarget>) {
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
constexpr auto Fields(record::Of<GatewayRouteUpsertPayload>) {
  using Route = GatewayRouteUpsertPayload;
  return std::tuple{
      F("route_id", &Route::RouteID),
      F("name", &Route::Name),
      F("domain", &Route::Domain),
      F("path_prefix", &Route::PathPrefix, kOmitEmpty),
      F("target_scheme", &Route::TargetScheme),
      F("target_host", &Route::TargetHost),
      F("target_port", &Route::TargetPort),
      F("target_host_mac", &Route::TargetHostMAC, kOmitEmpty),
      F("target_label", &Route::TargetLabel, kOmitEmpty),
      F("target_insecure_skip_verify", &Route::TargetInsecureSkipVerify),
      F("mode", &Route::Mode, kOmitEmpty),
      F("target_https_port", &Route::TargetHTTPSPort, kOmitEmpty),
      F("tls", &Route::TLS),
      F("basic_auth_users", &Route::BasicAuthUsers, kOmitEmpty),
      F("ip_allow_list", &Route::IPAllowList, kOmitEmpty),
      F("max_conns_per_ip", &Route::MaxConnsPerIP, kOmitEmpty),
      F("rate_limit_rps", &Route::RateLimitRPS, kOmitEmpty),
      F("read_only", &Route::ReadOnly, kOmitEmpty),
      F("upstream_timeout_seconds", &Route::UpstreamTimeoutSeconds, kOmitEmpty),
      F("max_body_bytes", &Route::MaxBodyBytes, kOmitEmpty),
      F("enabled", &Route::Enabled),
      F("aliases", &Route::Aliases, kOmitEmpty),
      F("strip_prefix", &Route::StripPrefix, kOmitEmpty),
      F("add_prefix", &Route::AddPrefix, kOmitEmpty),
      F("host_header_mode", &Route::HostHeaderMode, kOmitEmpty),
      F("host_header_value", &Route::HostHeaderValue, kOmitEmpty),
      F("target_server_name", &Route::TargetServerName, kOmitEmpty),
      F("extra_targets", &Route::ExtraTargets, kOmitEmpty),
      F("health_check_path", &Route::HealthCheckPath, kOmitEmpty),
      F("health_check_interval_seconds", &Route::HealthCheckIntervalSeconds, kOmitEmpty),
      F("sticky", &Route::Sticky, kOmitEmpty),
      F("retry_attempts", &Route::RetryAttempts, kOmitEmpty),
      F("request_headers", &Route::RequestHeaders, kOmitEmpty),
      F("response_headers", &Route::ResponseHeaders, kOmitEmpty),
      F("forward_auth_url", &Route::ForwardAuthURL, kOmitEmpty),
      F("forward_auth_response_headers", &Route::ForwardAuthResponseHeaders, kOmitEmpty),
      F("forward_auth_trust_forward_header", &Route::ForwardAuthTrustForwardHeader, kOmitEmpty),
      F("security_headers", &Route::SecurityHeaders, kOmitEmpty),
      F("hsts", &Route::HSTS, kOmitEmpty),
      F("hsts_include_subdomains", &Route::HSTSIncludeSubdomains, kOmitEmpty),
      F("compress", &Route::Compress, kOmitEmpty),
      F("redirect_url", &Route::RedirectURL, kOmitEmpty),
      F("redirect_permanent", &Route::RedirectPermanent, kOmitEmpty),
      F("redirect_preserve_path", &Route::RedirectPreservePath, kOmitEmpty),
      F("protocol", &Route::Protocol, kOmitEmpty),
      F("listen_port", &Route::ListenPort, kOmitEmpty),
      F("exposure", &Route::Exposure, kOmitEmpty),
      F("netbird", &Route::NetBird, kOmitEmpty),
      F("netbird_password_enc", &Route::NetBirdPasswordEnc, kOmitEmpty),
      F("netbird_pin_enc", &Route::NetBirdPinEnc, kOmitEmpty),
      F("netbird_deleting", &Route::NetBirdDeleting, kOmitEmpty),
      F("netbird_state", &Route::NetBirdStateRecord, kOmitEmpty),
  };
}
constexpr auto Fields(record::Of<GatewayRouteDeletePayload>) {
  return std::tuple{F("route_id", &GatewayRouteDeletePayload::RouteID)};
}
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
constexpr auto Fields(record::Of<GatewayRouteNetBirdStatePayload>) {
  return std::tuple{F("route_id", &GatewayRouteNetBirdStatePayload::RouteID),
                    // null when absent
                    F("state", &GatewayRouteNetBirdStatePayload::State)};
}

Result<nlohmann::ordered_json> ParsePayload(std::string_view payload) {
  if (payload.empty()) return Failf("raft: empty payload");
  try {
    auto j = nlohmann::ordered_json::parse(payload);
    if (!j.is_object() && !j.is_null()) return Failf("raft: payload is not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

#define KELDRA_RECORD(T, fields)                      \
  OJ ToJson(const T& r) { return record::ToJson(r); } \
  void FromJson(const J& j, T& r) { record::FromJson(j, r); }

KELDRA_RECORD(PeerNodeAdvertisePayload, kPeerNodeAdvertise)
KELDRA_RECORD(PeerNodeRemovePayload, kPeerNodeRemove)
KELDRA_RECORD(AuthSecretSetPayload, kAuthSecretSet)
KELDRA_RECORD(ConfigSetPayload, kConfigSet)
KELDRA_RECORD(BridgeAckPayload, kBridgeAck)
KELDRA_RECORD(BridgeEnvelope, kBridgeEnvelope)
KELDRA_RECORD(BridgeEnvelopeBatchPayload, kBridgeEnvelopeBatch)
KELDRA_RECORD(MirrorSnapshotEntry, kMirrorSnapshotEntry)
KELDRA_RECORD(MirrorSnapshotPayload, kMirrorSnapshot)
KELDRA_RECORD(JoinTokenIssuePayload, kJoinTokenIssue)
KELDRA_RECORD(JoinTokenConsumePayload, kJoinTokenConsume)
KELDRA_RECORD(NetBirdTarget, kNetBirdTarget)
KELDRA_RECORD(NetBirdOptions, kNetBirdOptions)
KELDRA_RECORD(NetBirdState, kNetBirdState)
KELDRA_RECORD(GatewayRouteUpsertPayload, kGatewayRouteUpsert)
KELDRA_RECORD(GatewayRouteDeletePayload, kGatewayRouteDelete)
KELDRA_RECORD(GatewayBlockUpsertPayload, kGatewayBlockUpsert)
KELDRA_RECORD(GatewayBlockDeletePayload, kGatewayBlockDelete)
KELDRA_RECORD(GatewayRouteNetBirdStatePayload, kGatewayRouteNetBirdState)
#undef KELDRA_RECORD

keldra::Status Check(const PeerNodeAdvertisePayload& p) {
  return Require(!p.ClusterID.empty() && !p.NodeID.empty(),
                 "raft: PeerNodeAdvertise requires cluster_id and node_id");
}
keldra::Status Check(const BridgeAckPayload& p) {
  return Require(!p.PeerClusterID.empty(), "raft: BridgeAck requires peer_cluster_id");
}
keldra::Status Check(const JoinTokenIssuePayload& p) {
  return Require(!p.TokenHash.empty(), "raft: JoinTokenIssue requires token_hash");
}
keldra::Status Check(const JoinTokenConsumePayload& p) {
  return Require(!p.TokenHash.empty(), "raft: JoinTokenConsume requires token_hash");
}
keldra::Status Check(const GatewayRouteUpsertPayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteUpsert requires route_id");
}
keldra::Status Check(const GatewayRouteDeletePayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteDelete requires route_id");
}
keldra::Status Check(const GatewayBlockUpsertPayload& p) {
  return Require(!p.BlockID.empty(), "raft: GatewayBlockUpsert requires block_id");
}
keldra::Status Check(const GatewayBlockDeletePayload& p) {
  return Require(!p.BlockID.empty(), "raft: GatewayBlockDelete requires block_id");
}
keldra::Status Check(const GatewayRouteNetBirdStatePayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteNetBirdState requires route_id");
}

}  // namespace keldra::cluster::raft

namespace keldra::cluster::raft::command {

std::string_view Name(CommandType type) {
  switch (type) {
    case kHostUpsert:
      return "HostUpsert";
    case kHostDelete:
      return "HostDelete";
    case kHostLastSeen:
      return "HostLastSeen";
    case kConnectorHostUpsert:
      return "ConnectorHostUpsert";
    case kHostPendingUpsert:
      return "HostPendingUpsert";
    case kHostPendingDelete:
      return "HostPendingDelete";
    case kHostPendingApply:
      return "HostPendingApply";
    case kMetricBatch:
      return "MetricBatch";
    case kPeerNodeAdvertise:
      return "PeerNodeAdvertise";
    case kPeerNodeRemove:
      return "PeerNodeRemove";
    case kUserUpsert:
      return "UserUpsert";
    case kUserDelete:
      return "UserDelete";
    case kRefreshTokenIssue:
      return "RefreshTokenIssue";
    case kRefreshTokenRevoke:
      return "RefreshTokenRevoke";
    case kAuthSecretSet:
      return "AuthSecretSet";
    case kUserPasswordChange:
      return "UserPasswordChange";
    case kPasskeyUpsert:
      return "PasskeyUpsert";
    case kPasskeyDelete:
      return "PasskeyDelete";
    case kAccessTokenRevoke:
      return "AccessTokenRevoke";
    case kConfigSet:
      return "ConfigSet";
    case kBridgeAck:
      return "BridgeAck";
    case kBridgeEnvelopeBatch:
      return "BridgeEnvelopeBatch";
    case kMirrorSnapshot:
      return "MirrorSnapshot";
    case kJoinTokenIssue:
      return "JoinTokenIssue";
    case kJoinTokenConsume:
      return "JoinTokenConsume";
    case kConnectorUpsert:
      return "ConnectorUpsert";
    case kConnectorDelete:
      return "ConnectorDelete";
    case kGatewayRouteUpsert:
      return "GatewayRouteUpsert";
    case kGatewayRouteDelete:
      return "GatewayRouteDelete";
    case kGatewayBlockUpsert:
      return "GatewayBlockUpsert";
    case kGatewayBlockDelete:
      return "GatewayBlockDelete";
    case kGatewayRouteNetBirdState:
      return "GatewayRouteNetBirdState";
    default:
      return {};
  }
}

}  // namespace keldra::cluster::raft::command
