#include "gateway/model/payloads.h"

#include <tuple>

#include "lib/record/json.h"

namespace keldra::gateway {

namespace {

using cluster::raft::wire::F;
using record::kOmitEmpty;

Status Require(bool ok, const char* message) {
  if (ok) return Ok();
  return Fail(Error(message));
}

}  // namespace

// ---- the keys of each record, in the order they are written ----------------------------------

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

#define KELDRA_RECORD(T)                                                  \
  nlohmann::ordered_json ToJson(const T& r) { return record::ToJson(r); } \
  void FromJson(const nlohmann::ordered_json& j, T& r) { record::FromJson(j, r); }
KELDRA_RECORD(NetBirdTarget)
KELDRA_RECORD(NetBirdOptions)
KELDRA_RECORD(NetBirdState)
KELDRA_RECORD(GatewayRouteUpsertPayload)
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
  return Require(!p.BlockID.empty(), "raft: GatewayBlockUpsert requires block_id");
}
Status Check(const GatewayBlockDeletePayload& p) {
  return Require(!p.BlockID.empty(), "raft: GatewayBlockDelete requires block_id");
}
Status Check(const GatewayRouteNetBirdStatePayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteNetBirdState requires route_id");
}

}  // namespace keldra::gateway
