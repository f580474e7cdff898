#pragma once

#include <functional>

#include "lib/base/context.h"

namespace keldra::module {

// What a subsystem does at the cluster node's moments, for state it keeps on behalf of the
// cluster. Each such subsystem contributes one (`Contribute`) and the cluster node calls them
// all, so that the node knows the moments and not the subsystems. Either part may be empty.
struct ClusterHooks {
  // This node has left its cluster (a leave, a reset or a factory reset, within a short
  // budget): what the subsystem ran for the cluster stops.
  std::function<void(const Context&)> left_cluster;
  // One turn of reconciling its replicated state (a backfill of rows made before the cluster, a
  // setting that names a node gone from it): run on every node, after the node's own, each turn
  // its layer is on and its log has caught up.
  std::function<void(const Context&)> reconcile;
};

}  // namespace keldra::module
