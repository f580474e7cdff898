#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"

namespace keldra::module {

// What a subsystem does at the cluster node's moments, for state it keeps on behalf of the
// cluster: the subsystem provides it by type and the cluster node finds it, so that the node
// knows the moments and not the subsystem. One subsystem has such state today (the gateway).
class ClusterHooks {
 public:
  virtual ~ClusterHooks() = default;

  // This node has left its cluster (a leave, a reset or a factory reset, within a short
  // budget): what it ran for the cluster stops.
  virtual void LeftCluster(const Context& ctx) = 0;
  // One turn of reconciling the replicated state (a backfill of rows made before the cluster, a
  // setting that names a node gone from it): run on every node, after the node's own, each turn
  // its layer is on and its log has caught up.
  virtual void ReconcileCluster(const Context& ctx) = 0;
  // The sealed copy of the certificate store this node's metric batch carries, and its digest;
  // an empty pair when this node sends none.
  virtual std::pair<std::string, std::string> OutgoingCertificates(
      std::chrono::system_clock::time_point now) = 0;
  // A copy another node of the cluster sent.
  virtual void StoreCertificates(std::string_view sealed, std::string_view digest) = 0;
};

}  // namespace keldra::module
