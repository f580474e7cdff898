#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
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
  std::string CPU;
  std::string Memory;
  std::string Disk;
  std::string Network;
  std::string Docker;
  std::string GPU;
  std::string Sensors;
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
  std::vector<connectors::StatusReport> ConnectorStatus;
};

// The raw members, in wire order, once: the encoder, the decoder and the sink read this table.
struct RawMember {
  std::string_view key;
  std::string MetricBatchPayload::*member;
};
inline constexpr std::array<RawMember, 11> kRawMembers{{
    {"cpu", &MetricBatchPayload::CPU},
    {"memory", &MetricBatchPayload::Memory},
    {"disk", &MetricBatchPayload::Disk},
    {"network", &MetricBatchPayload::Network},
    {"docker", &MetricBatchPayload::Docker},
    {"gpu", &MetricBatchPayload::GPU},
    {"sensors", &MetricBatchPayload::Sensors},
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
