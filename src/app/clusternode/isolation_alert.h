#pragma once

#include "cluster/hosts/node_alert.h"
#include "cluster/raft/control/isolation.h"

namespace keldra::app::clusternode {

// The isolation detector's finding as the alert on this machine's host entry: what is wrong, why
// it matters, and the fix (re-advertising where this machine's address is known).
cluster::hosts::NodeAlert NodeAlertOf(const cluster::raft::control::Isolation& found);

}  // namespace keldra::app::clusternode
