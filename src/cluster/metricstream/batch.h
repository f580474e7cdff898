#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/hosts/node_alert.h"
#include "connectors/registry/entities.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"

namespace keldra::cluster::metricstream {

// One host's metric batch: what a node tells the other nodes of its cluster about one host at
// one moment. The metric members hold JSON text exactly as their subsystem wrote it, so the
// stream never re-encodes them; an empty text is an absent member.
struct MetricBatchPayload {
  std::string HostMAC;
  std::string HostName;
  std::string HostExternalID;
  std::string DashboardURL;
  Clock::TimePoint Timestamp{};
  // The metric kinds' members, by the member each kind declares, in any order: the batch is
  // written in the metric-kind registry's order.
  std::vector<std::pair<std::string, std::string>> Kinds;
  std::string PBS;
  std::string NetBird;
  std::string NetBirdProbes;
  std::string NetBirdAgents;
  std::string NetBirdSnapshotAt;
  std::string NetBirdNode;
  // A fault the sending node reports about itself; set by the sender only.
  std::optional<hosts::NodeAlert> NodeAlert;
  std::string GatewayACME;
  std::string GatewayACMEHash;
  std::vector<connectors::registry::StatusReport> ConnectorStatus;

  // A kind's member; empty when the batch lacks it.
  std::string_view Kind(std::string_view key) const;
  // Sets a kind's member, replacing one the batch had.
  void SetKind(std::string_view key, std::string json);
};

// The raw members other than the kinds', in wire order after the kinds' members, once: the
// encoder, the decoder and the sink read this table.
struct RawMember {
  std::string_view key;
  std::string MetricBatchPayload::*member;
};
inline constexpr std::array<RawMember, 4> kRawMembers{{
    {"pbs", &MetricBatchPayload::PBS},
    {"netbird", &MetricBatchPayload::NetBird},
    {"netbird_probes", &MetricBatchPayload::NetBirdProbes},
    {"netbird_agents", &MetricBatchPayload::NetBirdAgents},
}};

// The batch's JSON object, members in their fixed order; raw members are copied byte for byte.
std::string EncodeBatch(const MetricBatchPayload& batch);

// Reads a batch from JSON. Refuses anything that is not an object, a member of the wrong type,
// a missing or unreadable "ts" and a missing "host_mac"; unknown members are ignored.
Result<MetricBatchPayload> DecodeBatch(std::string_view json);

}  // namespace keldra::cluster::metricstream
