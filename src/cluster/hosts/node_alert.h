#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/record/field.h"

namespace keldra::cluster::hosts {

// A node that hears no leader (cut off from its cluster, or advertising an address it no longer
// has); its metric stream drops to a liveness cadence.
inline constexpr std::string_view kAlertIsolated = "raft_isolated";
// A node whose database does not take the cluster's committed writes; it streams as usual.
inline constexpr std::string_view kAlertApplyStalled = "raft_apply_stalled";
// A node that cannot write its consensus files (a full disk, an I/O error, a read-only file
// system); it takes part in the cluster again once it can.
inline constexpr std::string_view kAlertStorage = "raft_storage";

// An operator-facing fault that a node reports about itself, shown with its host in listings.
struct NodeAlert {
  std::string Kind;
  std::string Severity;
  std::string Title;
  std::string Detail;
  std::string Action;
  std::string Fix;
  std::string FixTarget;
  std::string NodeID;
  std::string AdvertiseAddr;
  std::string AdvertiseURL;
  std::string LocalIPv4;
  std::string NodeURL;
  std::chrono::system_clock::time_point Since{};

  bool operator==(const NodeAlert&) const = default;
};

// What names no fix, node or address leaves the member out.
constexpr auto Fields(record::Of<NodeAlert>) {
  using A = NodeAlert;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("kind", &A::Kind),
                    F("severity", &A::Severity),
                    F("title", &A::Title),
                    F("detail", &A::Detail),
                    F("action", &A::Action, kOmitEmpty),
                    F("fix", &A::Fix, kOmitEmpty),
                    F("fix_target", &A::FixTarget, kOmitEmpty),
                    F("node_id", &A::NodeID, kOmitEmpty),
                    F("advertise_addr", &A::AdvertiseAddr, kOmitEmpty),
                    F("advertise_url", &A::AdvertiseURL, kOmitEmpty),
                    F("local_ipv4", &A::LocalIPv4, kOmitEmpty),
                    F("node_url", &A::NodeURL, kOmitEmpty),
                    F("since", &A::Since)};
}

nlohmann::ordered_json ToJson(const NodeAlert& alert);

}  // namespace keldra::cluster::hosts
