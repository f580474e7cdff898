#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/hosts/node_alert.h"
#include "cluster/raft/control/contacts.h"
#include "cluster/raft/service.h"
#include "lib/base/result.h"

namespace keldra::app::clusternode {

// A node that takes itself for a voter, but that the configuration its leader holds does not
// list (or lists elsewhere): a move cut short. Re-attaching it at its address puts it back.
inline constexpr std::string_view kAlertNotInConfiguration = "raft_not_member";
// A node its cluster removed, or that left, while it runs: the others refuse its figures and its
// requests.
inline constexpr std::string_view kAlertRemoved = "raft_removed";

// What the cluster says of this node's membership, read from the leader's view (`view`, or why
// none could be read): `known` false when nobody said (no leader, no peer reached), and the
// alert when the cluster does not count this node in where it listens (`addr`). `rejoining`:
// this node undid a move and asks the leader itself to put it back.
struct MembershipVerdict {
  bool known = false;
  std::optional<cluster::hosts::NodeAlert> alert;
};
MembershipVerdict MembershipVerdictOf(const cluster::raft::RaftStatus& own, const std::string& addr,
                                      const Result<cluster::raft::control::LeaderView>& view,
                                      bool rejoining, std::chrono::system_clock::time_point now);

}  // namespace keldra::app::clusternode
