#include "cluster/raft/payloads.h"

#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "lib/crypto/base64.h"

namespace keldra::cluster::raft {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::ordered_json;

enum Presence { kAlways, kOmitEmpty };

// Writing: one helper per JSON type, each knowing what "empty" means for it.
void Put(OJ& j, const char* key, const std::string& v, Presence p = kAlways) {
  if (p == kAlways || !v.empty()) j[key] = v;
}
void PutNumber(OJ& j, const char* key, std::int64_t v, Presence p = kAlways) {
  if (p == kAlways || v != 0) j[key] = v;
}
void PutUnsigned(OJ& j, const char* key, std::uint64_t v, Presence p = kAlways) {
  if (p == kAlways || v != 0) j[key] = v;
}
void PutBool(OJ& j, const char* key, bool v, Presence p = kAlways) {
  if (p == kAlways || v) j[key] = v;
}
void PutTime(OJ& j, const char* key, TimePoint t) { j[key] = FormatTimestamp(t); }
void PutOptionalTime(OJ& j, const char* key, const std::optional<TimePoint>& t) {
  if (t) j[key] = FormatTimestamp(*t);
}
void PutRaw(OJ& j, const char* key, const RawJSON& v, Presence p = kAlways) {
  if (p == kAlways || !v.is_null()) j[key] = v;
}
void PutList(OJ& j, const char* key, const std::vector<std::string>& v, Presence p = kAlways) {
  if (p == kAlways || !v.empty()) j[key] = v;
}
template <typename T>
void PutRecord(OJ& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = ToJson(*v);
}
template <typename T>
void PutRecords(OJ& j, const char* key, const std::vector<T>& v) {
  auto& list = j[key] = OJ::array();
  for (const auto& r : v) list.push_back(ToJson(r));
}

// Reading: an absent key or null leaves the zero value.
const J* Find(const J& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
template <typename T>
void Get(const J& j, const char* key, T& out) {
  if (const J* v = Find(j, key)) out = v->get<T>();
}
void GetTime(const J& j, const char* key, TimePoint& out) {
  if (const J* v = Find(j, key)) {
    auto t = ParseTimestamp(v->get<std::string>());
    if (!t) throw std::invalid_argument(t.error().Message());
    out = *t;
  }
}
void GetOptionalTime(const J& j, const char* key, std::optional<TimePoint>& out) {
  if (const J* v = Find(j, key)) {
    TimePoint t{};
    GetTime(j, key, t);
    out = t;
    (void)v;
  }
}
void GetRaw(const J& j, const char* key, RawJSON& out) {
  if (const J* v = Find(j, key)) out = *v;
}
template <typename T>
void GetRecord(const J& j, const char* key, std::optional<T>& out) {
  if (const J* v = Find(j, key)) {
    T r{};
    FromJson(*v, r);
    out = std::move(r);
  }
}
template <typename T>
void GetRecords(const J& j, const char* key, std::vector<T>& out) {
  if (const J* v = Find(j, key)) {
    for (const auto& item : *v) {
      T r{};
      if (!item.is_null()) FromJson(item, r);
      out.push_back(std::move(r));
    }
  }
}

keldra::Status Require(bool ok, const char* message) {
  if (ok) return Ok();
  return Fail(Error(message));
}

}  // namespace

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

// ---- hosts (10 to 16) -------------------------------------------------------------------------

OJ ToJson(const struct HostUpsertPayload& p) {
  OJ j;
  Put(j, "name", p.Name);
  Put(j, "mac_address", p.MacAddress);
  Put(j, "ipv4", p.IPv4);
  Put(j, "os", p.OS);
  Put(j, "platform", p.Platform);
  Put(j, "platform_family", p.PlatformFamily);
  Put(j, "platform_version", p.PlatformVersion);
  Put(j, "kernel_version", p.KernelVersion);
  Put(j, "virtualization_system", p.VirtualizationSystem);
  Put(j, "virtualization_role", p.VirtualizationRole);
  Put(j, "host_id", p.HostID);
  Put(j, "hardware_uuid", p.HardwareUUID, kOmitEmpty);
  PutNumber(j, "boot_time", p.BootTime, kOmitEmpty);
  return j;
}
void FromJson(const J& j, struct HostUpsertPayload& p) {
  Get(j, "name", p.Name);
  Get(j, "mac_address", p.MacAddress);
  Get(j, "ipv4", p.IPv4);
  Get(j, "os", p.OS);
  Get(j, "platform", p.Platform);
  Get(j, "platform_family", p.PlatformFamily);
  Get(j, "platform_version", p.PlatformVersion);
  Get(j, "kernel_version", p.KernelVersion);
  Get(j, "virtualization_system", p.VirtualizationSystem);
  Get(j, "virtualization_role", p.VirtualizationRole);
  Get(j, "host_id", p.HostID);
  Get(j, "hardware_uuid", p.HardwareUUID);
  Get(j, "boot_time", p.BootTime);
}

OJ ToJson(const HostDeletePayload& p) { return OJ{{"host_mac", p.HostMAC}}; }
void FromJson(const J& j, HostDeletePayload& p) { Get(j, "host_mac", p.HostMAC); }

OJ ToJson(const HostLastSeenPayload& p) {
  OJ j;
  PutUnsigned(j, "host_id", p.HostID);
  PutTime(j, "last_seen", p.LastSeen);
  PutOptionalTime(j, "agent_session_started_at", p.AgentSessionStartedAt);
  Put(j, "name", p.Name, kOmitEmpty);
  Put(j, "ipv4", p.IPv4, kOmitEmpty);
  return j;
}
void FromJson(const J& j, HostLastSeenPayload& p) {
  Get(j, "host_id", p.HostID);
  GetTime(j, "last_seen", p.LastSeen);
  GetOptionalTime(j, "agent_session_started_at", p.AgentSessionStartedAt);
  Get(j, "name", p.Name);
  Get(j, "ipv4", p.IPv4);
}

OJ ToJson(const ConnectorHostUpsertPayload& p) {
  OJ j = ToJson(p.Host);
  Put(j, "host_type", p.HostType, kOmitEmpty);
  Put(j, "parent_mac", p.ParentMAC, kOmitEmpty);
  Put(j, "external_id", p.ExternalID, kOmitEmpty);
  Put(j, "guest_status", p.GuestStatus, kOmitEmpty);
  return j;
}
void FromJson(const J& j, ConnectorHostUpsertPayload& p) {
  FromJson(j, p.Host);
  Get(j, "host_type", p.HostType);
  Get(j, "parent_mac", p.ParentMAC);
  Get(j, "external_id", p.ExternalID);
  Get(j, "guest_status", p.GuestStatus);
}

OJ ToJson(const struct HostPendingUpsertPayload& p) {
  OJ j;
  Put(j, "change_id", p.ChangeID);
  Put(j, "host_mac", p.HostMAC);
  Put(j, "host_name", p.HostName, kOmitEmpty);
  Put(j, "source", p.Source, kOmitEmpty);
  PutRaw(j, "changes", p.Changes, kOmitEmpty);
  Put(j, "fingerprint", p.Fingerprint, kOmitEmpty);
  Put(j, "status", p.Status, kOmitEmpty);
  return j;
}
void FromJson(const J& j, struct HostPendingUpsertPayload& p) {
  Get(j, "change_id", p.ChangeID);
  Get(j, "host_mac", p.HostMAC);
  Get(j, "host_name", p.HostName);
  Get(j, "source", p.Source);
  GetRaw(j, "changes", p.Changes);
  Get(j, "fingerprint", p.Fingerprint);
  Get(j, "status", p.Status);
}
keldra::Status Check(const struct HostPendingUpsertPayload& p) {
  return Require(!p.ChangeID.empty(), "raft: HostPendingUpsert requires change_id");
}

OJ ToJson(const HostPendingDeletePayload& p) { return OJ{{"change_id", p.ChangeID}}; }
void FromJson(const J& j, HostPendingDeletePayload& p) { Get(j, "change_id", p.ChangeID); }
OJ ToJson(const HostPendingApplyPayload& p) { return OJ{{"change_id", p.ChangeID}}; }
void FromJson(const J& j, HostPendingApplyPayload& p) { Get(j, "change_id", p.ChangeID); }

// ---- peer catalog (30, 31) --------------------------------------------------------------------

OJ ToJson(const PeerNodeAdvertisePayload& p) {
  OJ j;
  Put(j, "cluster_id", p.ClusterID);
  Put(j, "node_id", p.NodeID);
  Put(j, "url", p.URL);
  PutList(j, "capabilities", p.Capabilities, kOmitEmpty);
  return j;
}
void FromJson(const J& j, PeerNodeAdvertisePayload& p) {
  Get(j, "cluster_id", p.ClusterID);
  Get(j, "node_id", p.NodeID);
  Get(j, "url", p.URL);
  Get(j, "capabilities", p.Capabilities);
}
keldra::Status Check(const PeerNodeAdvertisePayload& p) {
  return Require(!p.ClusterID.empty() && !p.NodeID.empty(),
                 "raft: PeerNodeAdvertise requires cluster_id and node_id");
}

OJ ToJson(const PeerNodeRemovePayload& p) {
  return OJ{{"cluster_id", p.ClusterID}, {"node_id", p.NodeID}};
}
void FromJson(const J& j, PeerNodeRemovePayload& p) {
  Get(j, "cluster_id", p.ClusterID);
  Get(j, "node_id", p.NodeID);
}

// ---- accounts, tokens and secrets (40 to 47) --------------------------------------------------

OJ ToJson(const UserUpsertPayload& p) {
  OJ j;
  PutUnsigned(j, "id", p.ID, kOmitEmpty);
  Put(j, "email", p.Email);
  Put(j, "password_hash", p.PasswordHash, kOmitEmpty);
  Put(j, "role", p.Role);
  return j;
}
void FromJson(const J& j, UserUpsertPayload& p) {
  Get(j, "id", p.ID);
  Get(j, "email", p.Email);
  Get(j, "password_hash", p.PasswordHash);
  Get(j, "role", p.Role);
}

OJ ToJson(const UserDeletePayload& p) {
  OJ j = OJ::object();
  PutUnsigned(j, "user_id", p.UserID, kOmitEmpty);
  Put(j, "email", p.Email, kOmitEmpty);
  return j;
}
void FromJson(const J& j, UserDeletePayload& p) {
  Get(j, "user_id", p.UserID);
  Get(j, "email", p.Email);
}

OJ ToJson(const RefreshTokenIssuePayload& p) {
  OJ j;
  PutUnsigned(j, "user_id", p.UserID);
  Put(j, "jti", p.JTI);
  Put(j, "token_hash", p.TokenHash);
  PutTime(j, "expires_at", p.ExpiresAt);
  PutTime(j, "created_at", p.CreatedAt);
  return j;
}
void FromJson(const J& j, RefreshTokenIssuePayload& p) {
  Get(j, "user_id", p.UserID);
  Get(j, "jti", p.JTI);
  Get(j, "token_hash", p.TokenHash);
  GetTime(j, "expires_at", p.ExpiresAt);
  GetTime(j, "created_at", p.CreatedAt);
}

OJ ToJson(const RefreshTokenRevokePayload& p) {
  OJ j = OJ::object();
  Put(j, "jti", p.JTI, kOmitEmpty);
  PutUnsigned(j, "user_id", p.UserID, kOmitEmpty);
  return j;
}
void FromJson(const J& j, RefreshTokenRevokePayload& p) {
  Get(j, "jti", p.JTI);
  Get(j, "user_id", p.UserID);
}
keldra::Status Check(const RefreshTokenRevokePayload& p) {
  return Require(!p.JTI.empty() || p.UserID != 0, "raft: RefreshTokenRevoke needs jti or user_id");
}

OJ ToJson(const AuthSecretSetPayload& p) {
  return OJ{{"jwt_secret", p.JWTSecret}, {"refresh_secret", p.RefreshSecret}};
}
void FromJson(const J& j, AuthSecretSetPayload& p) {
  Get(j, "jwt_secret", p.JWTSecret);
  Get(j, "refresh_secret", p.RefreshSecret);
}

OJ ToJson(const UserPasswordChangePayload& p) {
  return OJ{{"email", p.Email}, {"password_hash", p.PasswordHash}};
}
void FromJson(const J& j, UserPasswordChangePayload& p) {
  Get(j, "email", p.Email);
  Get(j, "password_hash", p.PasswordHash);
}

OJ ToJson(const PasskeyUpsertPayload& p) {
  OJ j;
  Put(j, "credential_id", p.CredentialID);
  Put(j, "user_email", p.UserEmail);
  Put(j, "user_handle", p.UserHandle);
  Put(j, "credential", p.Credential);
  Put(j, "name", p.Name, kOmitEmpty);
  Put(j, "rp_id", p.RPID, kOmitEmpty);
  PutTime(j, "created_at", p.CreatedAt);
  PutTime(j, "last_used_at", p.LastUsedAt);
  return j;
}
void FromJson(const J& j, PasskeyUpsertPayload& p) {
  Get(j, "credential_id", p.CredentialID);
  Get(j, "user_email", p.UserEmail);
  Get(j, "user_handle", p.UserHandle);
  Get(j, "credential", p.Credential);
  Get(j, "name", p.Name);
  Get(j, "rp_id", p.RPID);
  GetTime(j, "created_at", p.CreatedAt);
  GetTime(j, "last_used_at", p.LastUsedAt);
}

OJ ToJson(const PasskeyDeletePayload& p) { return OJ{{"credential_id", p.CredentialID}}; }
void FromJson(const J& j, PasskeyDeletePayload& p) { Get(j, "credential_id", p.CredentialID); }

// ---- configuration (50) -----------------------------------------------------------------------

OJ ToJson(const ConfigSetPayload& p) { return OJ{{"key", p.Key}, {"value", p.Value}}; }
void FromJson(const J& j, ConfigSetPayload& p) {
  Get(j, "key", p.Key);
  Get(j, "value", p.Value);
}

// ---- bridge (60 to 62) ------------------------------------------------------------------------

OJ ToJson(const BridgeAckPayload& p) {
  return OJ{{"peer_cluster_id", p.PeerClusterID}, {"last_origin_index", p.LastOriginIndex}};
}
void FromJson(const J& j, BridgeAckPayload& p) {
  Get(j, "peer_cluster_id", p.PeerClusterID);
  Get(j, "last_origin_index", p.LastOriginIndex);
}
keldra::Status Check(const BridgeAckPayload& p) {
  return Require(!p.PeerClusterID.empty(), "raft: BridgeAck requires peer_cluster_id");
}

OJ ToJson(const BridgeEnvelope& p) {
  OJ j;
  PutUnsigned(j, "type", p.Type);
  Put(j, "origin_cluster_id", p.OriginClusterID);
  Put(j, "origin_node_id", p.OriginNodeID);
  PutUnsigned(j, "origin_index", p.OriginIndex);
  PutTime(j, "ts", p.Ts);
  PutRaw(j, "payload", p.Payload);
  return j;
}
void FromJson(const J& j, BridgeEnvelope& p) {
  Get(j, "type", p.Type);
  Get(j, "origin_cluster_id", p.OriginClusterID);
  Get(j, "origin_node_id", p.OriginNodeID);
  Get(j, "origin_index", p.OriginIndex);
  GetTime(j, "ts", p.Ts);
  GetRaw(j, "payload", p.Payload);
}

OJ ToJson(const BridgeEnvelopeBatchPayload& p) {
  OJ j;
  PutRecords(j, "entries", p.Entries);
  return j;
}
void FromJson(const J& j, BridgeEnvelopeBatchPayload& p) { GetRecords(j, "entries", p.Entries); }

OJ ToJson(const MirrorSnapshotEntry& p) {
  OJ j;
  PutUnsigned(j, "type", p.Type);
  PutRaw(j, "payload", p.Payload);
  return j;
}
void FromJson(const J& j, MirrorSnapshotEntry& p) {
  Get(j, "type", p.Type);
  GetRaw(j, "payload", p.Payload);
}

OJ ToJson(const MirrorSnapshotPayload& p) {
  OJ j;
  Put(j, "site_id", p.SiteID);
  PutRecords(j, "entries", p.Entries);
  return j;
}
void FromJson(const J& j, MirrorSnapshotPayload& p) {
  Get(j, "site_id", p.SiteID);
  GetRecords(j, "entries", p.Entries);
}

// ---- join tokens (70, 71) ---------------------------------------------------------------------

OJ ToJson(const JoinTokenIssuePayload& p) {
  OJ j;
  Put(j, "token_hash", p.TokenHash);
  PutTime(j, "expires_at", p.ExpiresAt);
  PutUnsigned(j, "created_by", p.CreatedBy, kOmitEmpty);
  return j;
}
void FromJson(const J& j, JoinTokenIssuePayload& p) {
  Get(j, "token_hash", p.TokenHash);
  GetTime(j, "expires_at", p.ExpiresAt);
  Get(j, "created_by", p.CreatedBy);
}
keldra::Status Check(const JoinTokenIssuePayload& p) {
  return Require(!p.TokenHash.empty(), "raft: JoinTokenIssue requires token_hash");
}

OJ ToJson(const JoinTokenConsumePayload& p) {
  return OJ{
      {"token_hash", p.TokenHash}, {"by_node_id", p.ByNodeID}, {"by_node_addr", p.ByNodeAddr}};
}
void FromJson(const J& j, JoinTokenConsumePayload& p) {
  Get(j, "token_hash", p.TokenHash);
  Get(j, "by_node_id", p.ByNodeID);
  Get(j, "by_node_addr", p.ByNodeAddr);
}
keldra::Status Check(const JoinTokenConsumePayload& p) {
  return Require(!p.TokenHash.empty(), "raft: JoinTokenConsume requires token_hash");
}

// ---- connectors (80, 81) ----------------------------------------------------------------------

OJ ToJson(const ConnectorUpsertPayload& p) {
  OJ j;
  Put(j, "type", p.Type);
  Put(j, "endpoint", p.Endpoint);
  Put(j, "token_id", p.TokenID);
  Put(j, "secret_enc", crypto::Base64Encode(p.SecretEnc));
  PutBool(j, "skip_tls_verify", p.SkipTLSVerify);
  Put(j, "fingerprint", p.Fingerprint);
  Put(j, "config", p.Config, kOmitEmpty);
  PutBool(j, "enabled", p.Enabled);
  Put(j, "poller_node", p.PollerNode, kOmitEmpty);
  return j;
}
void FromJson(const J& j, ConnectorUpsertPayload& p) {
  Get(j, "type", p.Type);
  Get(j, "endpoint", p.Endpoint);
  Get(j, "token_id", p.TokenID);
  std::string sealed;
  Get(j, "secret_enc", sealed);
  auto bytes = crypto::Base64Decode(sealed);
  if (!bytes) throw std::invalid_argument("secret_enc: " + bytes.error().Message());
  p.SecretEnc = std::move(*bytes);
  Get(j, "skip_tls_verify", p.SkipTLSVerify);
  Get(j, "fingerprint", p.Fingerprint);
  Get(j, "config", p.Config);
  Get(j, "enabled", p.Enabled);
  Get(j, "poller_node", p.PollerNode);
}
keldra::Status Check(const ConnectorUpsertPayload& p) {
  return Require(!p.Fingerprint.empty(), "raft: ConnectorUpsert requires fingerprint");
}

OJ ToJson(const ConnectorDeletePayload& p) {
  return OJ{{"type", p.Type}, {"fingerprint", p.Fingerprint}, {"remove_hosts", p.RemoveHosts}};
}
void FromJson(const J& j, ConnectorDeletePayload& p) {
  Get(j, "type", p.Type);
  Get(j, "fingerprint", p.Fingerprint);
  Get(j, "remove_hosts", p.RemoveHosts);
}
keldra::Status Check(const ConnectorDeletePayload& p) {
  return Require(!p.Fingerprint.empty(), "raft: ConnectorDelete requires fingerprint");
}

// ---- gateway (90 to 94) -----------------------------------------------------------------------

OJ ToJson(const NetBirdTarget& p) {
  OJ j;
  Put(j, "type", p.Type);
  Put(j, "id", p.ID);
  Put(j, "label", p.Label, kOmitEmpty);
  return j;
}
void FromJson(const J& j, NetBirdTarget& p) {
  Get(j, "type", p.Type);
  Get(j, "id", p.ID);
  Get(j, "label", p.Label);
}

OJ ToJson(const NetBirdOptions& p) {
  OJ j;
  Put(j, "mode", p.Mode);
  Put(j, "auth", p.Auth);
  PutList(j, "sso_groups", p.SSOGroups, kOmitEmpty);
  Put(j, "crowdsec", p.CrowdSec);
  PutBool(j, "pass_host_header", p.PassHostHeader);
  Put(j, "proxy_cluster", p.ProxyCluster, kOmitEmpty);
  PutRecord(j, "target_override", p.TargetOverride);
  return j;
}
void FromJson(const J& j, NetBirdOptions& p) {
  Get(j, "mode", p.Mode);
  Get(j, "auth", p.Auth);
  Get(j, "sso_groups", p.SSOGroups);
  Get(j, "crowdsec", p.CrowdSec);
  Get(j, "pass_host_header", p.PassHostHeader);
  Get(j, "proxy_cluster", p.ProxyCluster);
  GetRecord(j, "target_override", p.TargetOverride);
}

OJ ToJson(const NetBirdState& p) {
  OJ j;
  Put(j, "service_id", p.ServiceID);
  Put(j, "name", p.Name);
  j["target"] = p.Target ? ToJson(*p.Target) : OJ();
  PutNumber(j, "listen_port", p.ListenPort);
  Put(j, "status", p.Status);
  Put(j, "error", p.Error);
  j["synced_at"] = p.SyncedAt ? OJ(FormatTimestamp(*p.SyncedAt)) : OJ();
  PutOptionalTime(j, "named_at", p.NamedAt);
  Put(j, "desired_rev", p.DesiredRev, kOmitEmpty);
  Put(j, "service_rev", p.ServiceRev, kOmitEmpty);
  Put(j, "creating", p.Creating, kOmitEmpty);
  PutNumber(j, "adopt_group", p.AdoptGroup, kOmitEmpty);
  PutBool(j, "has_password", p.HasPassword);
  PutBool(j, "has_pin", p.HasPin);
  return j;
}
void FromJson(const J& j, NetBirdState& p) {
  Get(j, "service_id", p.ServiceID);
  Get(j, "name", p.Name);
  GetRecord(j, "target", p.Target);
  Get(j, "listen_port", p.ListenPort);
  Get(j, "status", p.Status);
  Get(j, "error", p.Error);
  GetOptionalTime(j, "synced_at", p.SyncedAt);
  GetOptionalTime(j, "named_at", p.NamedAt);
  Get(j, "desired_rev", p.DesiredRev);
  Get(j, "service_rev", p.ServiceRev);
  Get(j, "creating", p.Creating);
  Get(j, "adopt_group", p.AdoptGroup);
  Get(j, "has_password", p.HasPassword);
  Get(j, "has_pin", p.HasPin);
}

OJ ToJson(const GatewayRouteUpsertPayload& p) {
  OJ j;
  Put(j, "route_id", p.RouteID);
  Put(j, "name", p.Name);
  Put(j, "domain", p.Domain);
  Put(j, "path_prefix", p.PathPrefix, kOmitEmpty);
  Put(j, "target_scheme", p.TargetScheme);
  Put(j, "target_host", p.TargetHost);
  PutNumber(j, "target_port", p.TargetPort);
  Put(j, "target_host_mac", p.TargetHostMAC, kOmitEmpty);
  Put(j, "target_label", p.TargetLabel, kOmitEmpty);
  PutBool(j, "target_insecure_skip_verify", p.TargetInsecureSkipVerify);
  Put(j, "mode", p.Mode, kOmitEmpty);
  PutNumber(j, "target_https_port", p.TargetHTTPSPort, kOmitEmpty);
  PutBool(j, "tls", p.TLS);
  Put(j, "basic_auth_users", p.BasicAuthUsers, kOmitEmpty);
  Put(j, "ip_allow_list", p.IPAllowList, kOmitEmpty);
  PutNumber(j, "max_conns_per_ip", p.MaxConnsPerIP, kOmitEmpty);
  PutNumber(j, "rate_limit_rps", p.RateLimitRPS, kOmitEmpty);
  PutBool(j, "read_only", p.ReadOnly, kOmitEmpty);
  PutNumber(j, "upstream_timeout_seconds", p.UpstreamTimeoutSeconds, kOmitEmpty);
  PutNumber(j, "max_body_bytes", p.MaxBodyBytes, kOmitEmpty);
  PutBool(j, "enabled", p.Enabled);
  Put(j, "aliases", p.Aliases, kOmitEmpty);
  PutBool(j, "strip_prefix", p.StripPrefix, kOmitEmpty);
  Put(j, "add_prefix", p.AddPrefix, kOmitEmpty);
  Put(j, "host_header_mode", p.HostHeaderMode, kOmitEmpty);
  Put(j, "host_header_value", p.HostHeaderValue, kOmitEmpty);
  Put(j, "target_server_name", p.TargetServerName, kOmitEmpty);
  Put(j, "extra_targets", p.ExtraTargets, kOmitEmpty);
  Put(j, "health_check_path", p.HealthCheckPath, kOmitEmpty);
  PutNumber(j, "health_check_interval_seconds", p.HealthCheckIntervalSeconds, kOmitEmpty);
  PutBool(j, "sticky", p.Sticky, kOmitEmpty);
  PutNumber(j, "retry_attempts", p.RetryAttempts, kOmitEmpty);
  Put(j, "request_headers", p.RequestHeaders, kOmitEmpty);
  Put(j, "response_headers", p.ResponseHeaders, kOmitEmpty);
  Put(j, "forward_auth_url", p.ForwardAuthURL, kOmitEmpty);
  Put(j, "forward_auth_response_headers", p.ForwardAuthResponseHeaders, kOmitEmpty);
  PutBool(j, "forward_auth_trust_forward_header", p.ForwardAuthTrustForwardHeader, kOmitEmpty);
  PutBool(j, "security_headers", p.SecurityHeaders, kOmitEmpty);
  PutBool(j, "hsts", p.HSTS, kOmitEmpty);
  PutBool(j, "hsts_include_subdomains", p.HSTSIncludeSubdomains, kOmitEmpty);
  PutBool(j, "compress", p.Compress, kOmitEmpty);
  Put(j, "redirect_url", p.RedirectURL, kOmitEmpty);
  PutBool(j, "redirect_permanent", p.RedirectPermanent, kOmitEmpty);
  PutBool(j, "redirect_preserve_path", p.RedirectPreservePath, kOmitEmpty);
  Put(j, "protocol", p.Protocol, kOmitEmpty);
  PutNumber(j, "listen_port", p.ListenPort, kOmitEmpty);
  Put(j, "exposure", p.Exposure, kOmitEmpty);
  PutRecord(j, "netbird", p.NetBird);
  Put(j, "netbird_password_enc", p.NetBirdPasswordEnc, kOmitEmpty);
  Put(j, "netbird_pin_enc", p.NetBirdPinEnc, kOmitEmpty);
  PutBool(j, "netbird_deleting", p.NetBirdDeleting, kOmitEmpty);
  PutRecord(j, "netbird_state", p.NetBirdStateRecord);
  return j;
}
void FromJson(const J& j, GatewayRouteUpsertPayload& p) {
  Get(j, "route_id", p.RouteID);
  Get(j, "name", p.Name);
  Get(j, "domain", p.Domain);
  Get(j, "path_prefix", p.PathPrefix);
  Get(j, "target_scheme", p.TargetScheme);
  Get(j, "target_host", p.TargetHost);
  Get(j, "target_port", p.TargetPort);
  Get(j, "target_host_mac", p.TargetHostMAC);
  Get(j, "target_label", p.TargetLabel);
  Get(j, "target_insecure_skip_verify", p.TargetInsecureSkipVerify);
  Get(j, "mode", p.Mode);
  Get(j, "target_https_port", p.TargetHTTPSPort);
  Get(j, "tls", p.TLS);
  Get(j, "basic_auth_users", p.BasicAuthUsers);
  Get(j, "ip_allow_list", p.IPAllowList);
  Get(j, "max_conns_per_ip", p.MaxConnsPerIP);
  Get(j, "rate_limit_rps", p.RateLimitRPS);
  Get(j, "read_only", p.ReadOnly);
  Get(j, "upstream_timeout_seconds", p.UpstreamTimeoutSeconds);
  Get(j, "max_body_bytes", p.MaxBodyBytes);
  Get(j, "enabled", p.Enabled);
  Get(j, "aliases", p.Aliases);
  Get(j, "strip_prefix", p.StripPrefix);
  Get(j, "add_prefix", p.AddPrefix);
  Get(j, "host_header_mode", p.HostHeaderMode);
  Get(j, "host_header_value", p.HostHeaderValue);
  Get(j, "target_server_name", p.TargetServerName);
  Get(j, "extra_targets", p.ExtraTargets);
  Get(j, "health_check_path", p.HealthCheckPath);
  Get(j, "health_check_interval_seconds", p.HealthCheckIntervalSeconds);
  Get(j, "sticky", p.Sticky);
  Get(j, "retry_attempts", p.RetryAttempts);
  Get(j, "request_headers", p.RequestHeaders);
  Get(j, "response_headers", p.ResponseHeaders);
  Get(j, "forward_auth_url", p.ForwardAuthURL);
  Get(j, "forward_auth_response_headers", p.ForwardAuthResponseHeaders);
  Get(j, "forward_auth_trust_forward_header", p.ForwardAuthTrustForwardHeader);
  Get(j, "security_headers", p.SecurityHeaders);
  Get(j, "hsts", p.HSTS);
  Get(j, "hsts_include_subdomains", p.HSTSIncludeSubdomains);
  Get(j, "compress", p.Compress);
  Get(j, "redirect_url", p.RedirectURL);
  Get(j, "redirect_permanent", p.RedirectPermanent);
  Get(j, "redirect_preserve_path", p.RedirectPreservePath);
  Get(j, "protocol", p.Protocol);
  Get(j, "listen_port", p.ListenPort);
  Get(j, "exposure", p.Exposure);
  GetRecord(j, "netbird", p.NetBird);
  Get(j, "netbird_password_enc", p.NetBirdPasswordEnc);
  Get(j, "netbird_pin_enc", p.NetBirdPinEnc);
  Get(j, "netbird_deleting", p.NetBirdDeleting);
  GetRecord(j, "netbird_state", p.NetBirdStateRecord);
}
keldra::Status Check(const GatewayRouteUpsertPayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteUpsert requires route_id");
}

OJ ToJson(const GatewayRouteDeletePayload& p) { return OJ{{"route_id", p.RouteID}}; }
void FromJson(const J& j, GatewayRouteDeletePayload& p) { Get(j, "route_id", p.RouteID); }
keldra::Status Check(const GatewayRouteDeletePayload& p) {
  return Require(!p.RouteID.empty(), "raft: GatewayRouteDelete requires route_id");
}

OJ ToJson(const GatewayBlockUpsertPayload& p) {
  OJ j;
  Put(j, "block_id", p.BlockID);
  Put(j, "cidr", p.CIDR);
  Put(j, "reason", p.Reason, kOmitEmpty);
  Put(j, "source", p.Source, kOmitEmpty);
  Put(j, "created_by", p.CreatedBy, kOmitEmpty);
  PutOptionalTime(j, "expires_at", p.ExpiresAt);
  return j;
}
void FromJson(const J& j, GatewayBlockUpsertPayload& p) {
  Get(j, "block_id", p.BlockID);
  Get(j, "cidr", p.CIDR);
  Get(j, "reason", p.Reason);
  Get(j, "source", p.Source);
  Get(j, "created_by", p.CreatedBy);
  GetOptionalTime(j, "expires_at", p.ExpiresAt);
}
keldra::Status Check(const GatewayBlockUpsertPayload& p) {
  return Require(!p.BlockID.empty(), "raft: GatewayBlockUpsert requires block_id");
}

OJ ToJson(const GatewayBlockDeletePayload& p) { return OJ{{"block_id", p.BlockID}}; }
void FromJson(const J& j, GatewayBlockDeletePayload& p) { Get(j, "block_id", p.BlockID); }
keldra::Status Check(const GatewayBlockDeletePayload& p) {
  return Require(!p.BlockID.empty(), "raft: GatewayBlockDelete requires block_id");
}

OJ ToJson(const GatewayRouteNetBirdStatePayload& p) {
  OJ j;
  Put(j, "route_id", p.RouteID);
  j["state"] = p.State ? ToJson(*p.State) : OJ();
  return j;
}
void FromJson(const J& j, GatewayRouteNetBirdStatePayload& p) {
  Get(j, "route_id", p.RouteID);
  GetRecord(j, "state", p.State);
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
