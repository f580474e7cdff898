#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cluster/hosts/node_alert.h"
#include "cluster/raft/service.h"

namespace keldra::app::clusternode {

// The alert on this machine's host entry while its state machine is stalled at an entry it
// cannot store (its database unreachable, starting, read-only, full): what is wrong, why it
// matters and what brings the node back. None while it applies. `since` is when the stall was
// first seen.
std::optional<cluster::hosts::NodeAlert> StallAlertOf(const cluster::raft::RaftStatus& status,
                                                      std::chrono::system_clock::time_point since);

}  // namespace keldra::app::clusternode
