#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cluster/hosts/node_alert.h"
#include "lib/base/clock.h"
#include "lib/base/result.h"

namespace keldra::cluster::metricstream {

// A member of the batch that a subsystem other than the cluster declares, and how it travels.
struct BatchMember {
  std::string key;
  // Where it goes among the members after the kinds': in ascending place, the cluster's own node
  // alert at kNodeAlertPlace. Places only ever grow: a new member takes one above all others, so
  // that the batch stays as older nodes write it.
  int place = 0;
  // Travels as a JSON string (and is held as its plain text); otherwise it is a JSON value,
  // relayed exactly as its sender wrote it.
  bool text = false;
  // Refuses a batch whose member is not what it should be; any value is taken when empty.
  std::function<Status(const nlohmann::json& value)> check;
};

// The place of the fault a node reports about itself, the one member the cluster writes of its
// own among the others'.
inline constexpr int kNodeAlertPlace = 300;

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
  // The other subsystems' members, by key, in any order: a JSON value's text, or the plain text
  // of a member that travels as text.
  std::vector<std::pair<std::string, std::string>> Members;
  // A fault the sending node reports about itself; set by the sender only.
  std::optional<hosts::NodeAlert> NodeAlert;

  // A kind's member; empty when the batch lacks it.
  std::string_view Kind(std::string_view key) const;
  // Sets a kind's member, replacing one the batch had.
  void SetKind(std::string_view key, std::string json);
  // Another subsystem's member; empty when the batch lacks it.
  std::string_view Member(std::string_view key) const;
  // Sets another subsystem's member, replacing one the batch had.
  void SetMember(std::string_view key, std::string value);
};

// How batches are written and read: the host's fields and the time, the kinds' members in the
// registry's order, then the members the other subsystems declare, in place order, with the node
// alert at its place.
class BatchFormat {
 public:
  // Only the cluster's own members and the kinds'.
  BatchFormat() = default;
  explicit BatchFormat(std::vector<BatchMember> members);

  // The batch's JSON object; JSON members are copied byte for byte, members the format does not
  // declare are left out.
  std::string Encode(const MetricBatchPayload& batch) const;
  // Reads a batch from JSON. Refuses anything that is not an object, a member of the wrong type
  // or one its check refuses, a missing or unreadable "ts" and a missing "host_mac"; unknown
  // members are ignored.
  Result<MetricBatchPayload> Decode(std::string_view json) const;

 private:
  std::vector<BatchMember> members_;  // by place
};

}  // namespace keldra::cluster::metricstream
