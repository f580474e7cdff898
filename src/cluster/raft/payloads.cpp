/*
 * Turns the payload records of the cluster's own commands into JSON and back. Each record has a
 * table of keys and member pointers that serves both directions, so one row decides how a field is
 * written and how it is read. DecodePayload parses the text through ParsePayload and then reaches
 * the FromJson defined here; EncodePayload goes through ToJson. The Check overloads are a separate
 * step: a record with a required field missing still decodes, and it takes Check to refuse it.
 */
#include "cluster/raft/payloads.h"

#include <tuple>

#include "cluster/raft/command.h"
#include "lib/record/json.h"

namespace keldra::cluster::raft {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::ordered_json;

using record::kOmitEmpty;
using wire::F;

// The message comes as a plain pointer, so a check that passes builds no Error.
keldra::Status Require(bool ok, const char* message) {
  if (ok) return Ok();
  return Fail(Error(message));
}

}  // namespace

// ---- the keys of each record, in the order they are written ----------------------------------

constexpr auto Fields(record::Of<PeerNodeAdvertisePayload>) {
  // The keys are the names on the wire: a node that knows a key by another name ignores it and
  // leaves its own field at zero. An advertisement without capabilities is written as
  // {"cluster_id":"c","node_id":"n","url":"u"}, with no empty list.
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
  // The payload is carried as ordered JSON, so the inner record keeps its key order: {"z":1,"a":2}
  // goes out with z first.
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
  // A created_by of 0 is left out and reads back as 0, while a zero expires_at is still written,
  // as 0001-01-01T00:00:00Z.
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
Result<nlohmann::ordered_json> ParsePayload(std::string_view payload) {
  if (payload.empty()) return Failf("raft: empty payload");
  try {
    auto j = nlohmann::ordered_json::parse(payload);
    // A literal null passes here, and DecodePayload makes a zero record of it; [1] or 5 is valid
    // JSON but is refused.
    if (!j.is_object() && !j.is_null()) return Failf("raft: payload is not a JSON object");
    return j;
  } catch (const std::exception& e) {
    // The parser throws on malformed text, trailing characters included; the exception ends here
    // and its text becomes the error.
    return Fail(Error(e.what()));
  }
}

// The inner calls need their record:: prefix: a bare ToJson(r) would find the very function being
// defined and recurse without end.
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
#undef KELDRA_RECORD

keldra::Status Check(const PeerNodeAdvertisePayload& p) {
  // Both ids must be set, so ClusterID "c" with an empty NodeID fails; an empty URL passes.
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
  // The hash alone is required: an empty node id or address passes this check.
  return Require(!p.TokenHash.empty(), "raft: JoinTokenConsume requires token_hash");
}

}  // namespace keldra::cluster::raft
