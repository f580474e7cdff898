#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/service.h"
#include "cluster/raft/wire.h"
#include "lib/base/result.h"
#include "lib/record/json.h"

// The payload records of the cluster's own commands; the subsystems keep theirs beside their
// appliers. Their JSON is a wire format between nodes and between clusters of
// different releases: readers ignore unknown keys and leave absent ones at zero; writers leave out
// the keys marked optional when they hold a zero value.
namespace keldra::cluster::raft {

using RawJSON = nlohmann::ordered_json;  // null when absent

struct PeerNodeAdvertisePayload {
  std::string ClusterID, NodeID, URL;
  std::vector<std::string> Capabilities;
};
struct PeerNodeRemovePayload {
  std::string ClusterID, NodeID;
};
struct AuthSecretSetPayload {
  std::string JWTSecret, RefreshSecret;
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
// One pair per record: the JSON it is written as, and its reading (which throws on values of the
// wrong JSON type; DecodePayload turns that into an error).
#define KELDRA_PAYLOAD(T)                         \
  nlohmann::ordered_json ToJson(const T& record); \
  void FromJson(const nlohmann::ordered_json& j, T& record);
KELDRA_PAYLOAD(PeerNodeAdvertisePayload)
KELDRA_PAYLOAD(PeerNodeRemovePayload)
KELDRA_PAYLOAD(AuthSecretSetPayload)
KELDRA_PAYLOAD(ConfigSetPayload)
KELDRA_PAYLOAD(BridgeAckPayload)
KELDRA_PAYLOAD(BridgeEnvelope)
KELDRA_PAYLOAD(BridgeEnvelopeBatchPayload)
KELDRA_PAYLOAD(MirrorSnapshotEntry)
KELDRA_PAYLOAD(MirrorSnapshotPayload)
KELDRA_PAYLOAD(JoinTokenIssuePayload)
KELDRA_PAYLOAD(JoinTokenConsumePayload)
#undef KELDRA_PAYLOAD

// What an applier requires of a record before it changes anything; success for records without
// a required field.
keldra::Status Check(const PeerNodeAdvertisePayload& p);
keldra::Status Check(const BridgeAckPayload& p);
keldra::Status Check(const JoinTokenIssuePayload& p);
keldra::Status Check(const JoinTokenConsumePayload& p);

// The JSON text of a command's payload, checked for being an object (or null: an all-zero
// record); an empty payload is refused with "raft: empty payload".
Result<nlohmann::ordered_json> ParsePayload(std::string_view payload);

// A payload record's JSON and its reading: through the field table where one is in sight (the
// subsystems declare theirs beside their records), else through the pair declared above.
template <typename T>
nlohmann::ordered_json PayloadJson(const T& r) {
  if constexpr (record::HasFields<T>) {
    return record::ToJson(r);
  } else {
    return ToJson(r);
  }
}

template <typename T>
void ReadPayload(const nlohmann::ordered_json& j, T& r) {
  if constexpr (record::HasFields<T>) {
    record::FromJson(j, r);
  } else {
    FromJson(j, r);
  }
}

template <typename T>
Result<T> DecodePayload(std::string_view payload) {
  auto j = ParsePayload(payload);
  if (!j) return std::unexpected(j.error());
  T r{};
  if (j->is_null()) return r;
  try {
    ReadPayload(*j, r);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  return r;
}

template <typename T>
std::string EncodePayload(const T& r) {
  return PayloadJson(r).dump();
}

// The typed submit of every payload record: encodes it as the command's payload and submits it.
// With the layer off nothing is encoded and kErrDisabled returned.
template <typename P>
requires requires(const P& p) {
  { PayloadJson(p) } -> std::same_as<nlohmann::ordered_json>;
}
Result<SubmitResult> SubmitTyped(const Context& ctx, Service* svc, CommandType type,
                                 const P& payload, std::chrono::nanoseconds timeout) {
  if (svc == nullptr || !svc->Enabled()) return std::unexpected(Error(kErrDisabled));
  return SubmitTyped(ctx, svc, type, PayloadJson(payload), timeout);
}

}  // namespace keldra::cluster::raft
