#pragma once

#include <optional>

#include "cluster/hosts/node_alert.h"
#include "cluster/raft/service.h"
#include "cluster/raft/storage_watch.h"

namespace keldra::app::clusternode {

// The alert on this machine's host entry while the consensus layer cannot write its own files:
// which directory fails and why, what the node does meanwhile and what brings it back.
cluster::hosts::NodeAlert StorageAlertOf(const cluster::raft::StorageFault& fault,
                                         const cluster::raft::RaftStatus& status);

}  // namespace keldra::app::clusternode
