#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/service.h"
#include "lib/base/result.h"

// The payload record of each command type. (The host records are named with `struct` where
// used: the replicator has builder functions of the same names.) Their JSON is a wire format
// between nodes and between clusters of different releases: readers ignore unknown keys and leave
// absent ones at zero; writers leave out the keys marked optional when they hold a zero value.
namespace keldra::cluster::raft {

using TimePoint = std::chrono::system_clock::time_point;
using RawJSON = nlohmann::ordered_json;  // null when absent

// Bytes that travel as standard base64 text.
struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

struct HostUpsertPayload {
  std::string Name, MacAddress, IPv4, OS, Platform, PlatformFamily, PlatformVersion, KernelVersion,
      VirtualizationSystem, VirtualizationRole, HostID, HardwareUUID;
  std::int64_t BootTime = 0;
};
struct HostDeletePayload {
  std::string HostMAC;
};
struct HostLastSeenPayload {
  std::uint64_t HostID = 0;
  TimePoint LastSeen{};
  std::optional<TimePoint> AgentSessionStartedAt;
  std::string Name, IPv4;
};
struct ConnectorHostUpsertPayload {
  struct HostUpsertPayload Host;
  std::string HostType, ParentMAC, ExternalID, GuestStatus;
};
struct HostPendingUpsertPayload {
  std::string ChangeID, HostMAC, HostName, Source;
  RawJSON Changes;
  std::string Fingerprint, Status;
};
struct HostPendingDeletePayload {
  std::string ChangeID;
};
struct HostPendingApplyPayload {
  std::string ChangeID;
};
struct PeerNodeAdvertisePayload {
  std::string ClusterID, NodeID, URL;
  std::vector<std::string> Capabilities;
};
struct PeerNodeRemovePayload {
  std::string ClusterID, NodeID;
};
struct UserUpsertPayload {
  std::uint64_t ID = 0;
  std::string Email, PasswordHash, Role;
};
struct UserDeletePayload {
  std::uint64_t UserID = 0;
  std::string Email;
};
struct RefreshTokenIssuePayload {
  std::uint64_t UserID = 0;
  std::string JTI, TokenHash;
  TimePoint ExpiresAt{}, CreatedAt{};
};
struct RefreshTokenRevokePayload {
  std::string JTI;
  std::uint64_t UserID = 0;
};
struct AuthSecretSetPayload {
  std::string JWTSecret, RefreshSecret;
};
struct UserPasswordChangePayload {
  std::string Email, PasswordHash;
};
struct PasskeyUpsertPayload {
  std::string CredentialID, UserEmail, UserHandle, Credential, Name, RPID;
  TimePoint CreatedAt{}, LastUsedAt{};
};
struct PasskeyDeletePayload {
  std::string CredentialID;
};
struct ConfigSetPayload {
  std::string Key, Value;
};
struct BridgeAckPayload {
  std::string PeerClusterID;
  std::uint64_t LastOriginIndex = 0;
};
struct BridgeEnvelope {
  std::uint16_t Type = 0;
  std::string OriginClusterID, OriginNodeID;
  std::uint64_t OriginIndex = 0;
  TimePoint Ts{};
  RawJSON Payload;
};
struct BridgeEnvelopeBatchPayload {
  std::vector<BridgeEnvelope> Entries;
};
struct MirrorSnapshotEntry {
  std::uint16_t Type = 0;
  RawJSON Payload;
};
struct MirrorSnapshotPayload {
  std::string SiteID;
  std::vector<MirrorSnapshotEntry> Entries;
};
struct JoinTokenIssuePayload {
  std::string TokenHash;
  TimePoint ExpiresAt{};
  std::uint64_t CreatedBy = 0;
};
struct JoinTokenConsumePayload {
  std::string TokenHash, ByNodeID, ByNodeAddr;
};
struct ConnectorUpsertPayload {
  std::string Type, Endpoint, TokenID;
  ByteString SecretEnc;
  bool SkipTLSVerify = false;
  std::string Fingerprint, Config;
  bool Enabled = false;
  std::string PollerNode;
};
struct ConnectorDeletePayload {
  std::string Type, Fingerprint;
  bool RemoveHosts = false;
};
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
struct GatewayRouteUpsertPayload {
  std::string RouteID, Name, Domain, PathPrefix, TargetScheme, TargetHost;
  std::int64_t TargetPort = 0;
  std::string TargetHostMAC, TargetLabel;
  bool TargetInsecureSkipVerify = false;
  std::string Mode;
  std::int64_t TargetHTTPSPort = 0;
  bool TLS = false;
  std::string BasicAuthUsers, IPAllowList;
  std::int64_t MaxConnsPerIP = 0, RateLimitRPS = 0;
  bool ReadOnly = false;
  std::int64_t UpstreamTimeoutSeconds = 0, MaxBodyBytes = 0;
  bool Enabled = false;
  std::string Aliases;
  bool StripPrefix = false;
  std::string AddPrefix, HostHeaderMode, HostHeaderValue, TargetServerName, ExtraTargets,
      HealthCheckPath;
  std::int64_t HealthCheckIntervalSeconds = 0;
  bool Sticky = false;
  std::int64_t RetryAttempts = 0;
  std::string RequestHeaders, ResponseHeaders, ForwardAuthURL, ForwardAuthResponseHeaders;
  bool ForwardAuthTrustForwardHeader = false, SecurityHeaders = false, HSTS = false,
       HSTSIncludeSubdomains = false, Compress = false;
  std::string RedirectURL;
  bool RedirectPermanent = false, RedirectPreservePath = false;
  std::string Protocol;
  std::int64_t ListenPort = 0;
  std::string Exposure;
  std::optional<NetBirdOptions> NetBird;
  std::string NetBirdPasswordEnc, NetBirdPinEnc;
  bool NetBirdDeleting = false;
  std::optional<NetBirdState> NetBirdStateRecord;
};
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
KELDRA_PAYLOAD(struct HostUpsertPayload)
KELDRA_PAYLOAD(HostDeletePayload)
KELDRA_PAYLOAD(HostLastSeenPayload)
KELDRA_PAYLOAD(ConnectorHostUpsertPayload)
KELDRA_PAYLOAD(struct HostPendingUpsertPayload)
KELDRA_PAYLOAD(HostPendingDeletePayload)
KELDRA_PAYLOAD(HostPendingApplyPayload)
KELDRA_PAYLOAD(PeerNodeAdvertisePayload)
KELDRA_PAYLOAD(PeerNodeRemovePayload)
KELDRA_PAYLOAD(UserUpsertPayload)
KELDRA_PAYLOAD(UserDeletePayload)
KELDRA_PAYLOAD(RefreshTokenIssuePayload)
KELDRA_PAYLOAD(RefreshTokenRevokePayload)
KELDRA_PAYLOAD(AuthSecretSetPayload)
KELDRA_PAYLOAD(UserPasswordChangePayload)
KELDRA_PAYLOAD(PasskeyUpsertPayload)
KELDRA_PAYLOAD(PasskeyDeletePayload)
KELDRA_PAYLOAD(ConfigSetPayload)
KELDRA_PAYLOAD(BridgeAckPayload)
KELDRA_PAYLOAD(BridgeEnvelope)
KELDRA_PAYLOAD(BridgeEnvelopeBatchPayload)
KELDRA_PAYLOAD(MirrorSnapshotEntry)
KELDRA_PAYLOAD(MirrorSnapshotPayload)
KELDRA_PAYLOAD(JoinTokenIssuePayload)
KELDRA_PAYLOAD(JoinTokenConsumePayload)
KELDRA_PAYLOAD(ConnectorUpsertPayload)
KELDRA_PAYLOAD(ConnectorDeletePayload)
KELDRA_PAYLOAD(NetBirdTarget)
KELDRA_PAYLOAD(NetBirdOptions)
KELDRA_PAYLOAD(NetBirdState)
KELDRA_PAYLOAD(GatewayRouteUpsertPayload)
KELDRA_PAYLOAD(GatewayRouteDeletePayload)
KELDRA_PAYLOAD(GatewayBlockUpsertPayload)
KELDRA_PAYLOAD(GatewayBlockDeletePayload)
KELDRA_PAYLOAD(GatewayRouteNetBirdStatePayload)
#undef KELDRA_PAYLOAD

// What an applier requires of a record before it changes anything; success for records without
// a required field.
keldra::Status Check(const struct HostPendingUpsertPayload& p);
keldra::Status Check(const PeerNodeAdvertisePayload& p);
keldra::Status Check(const RefreshTokenRevokePayload& p);
keldra::Status Check(const BridgeAckPayload& p);
keldra::Status Check(const JoinTokenIssuePayload& p);
keldra::Status Check(const JoinTokenConsumePayload& p);
keldra::Status Check(const ConnectorUpsertPayload& p);
keldra::Status Check(const ConnectorDeletePayload& p);
keldra::Status Check(const GatewayRouteUpsertPayload& p);
keldra::Status Check(const GatewayRouteDeletePayload& p);
keldra::Status Check(const GatewayBlockUpsertPayload& p);
keldra::Status Check(const GatewayBlockDeletePayload& p);
keldra::Status Check(const GatewayRouteNetBirdStatePayload& p);

// The JSON text of a command's payload, checked for being an object (or null: an all-zero
// record); an empty payload is refused with "raft: empty payload".
Result<nlohmann::ordered_json> ParsePayload(std::string_view payload);

template <typename T>
Result<T> DecodePayload(std::string_view payload) {
  auto j = ParsePayload(payload);
  if (!j) return std::unexpected(j.error());
  T record{};
  if (j->is_null()) return record;
  try {
    FromJson(*j, record);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  return record;
}

template <typename T>
std::string EncodePayload(const T& record) {
  return ToJson(record).dump();
}

// The typed submit of every record above: encodes it as the command's payload and submits it.
// With the layer off nothing is encoded and kErrDisabled returned.
template <typename P>
requires requires(const P& p) {
  { ToJson(p) } -> std::same_as<nlohmann::ordered_json>;
}
Result<SubmitResult> SubmitTyped(const Context& ctx, Service* svc, CommandType type,
                                 const P& payload, std::chrono::nanoseconds timeout) {
  if (svc == nullptr || !svc->Enabled()) return std::unexpected(Error(kErrDisabled));
  return SubmitTyped(ctx, svc, type, ToJson(payload), timeout);
}

}  // namespace keldra::cluster::raft
