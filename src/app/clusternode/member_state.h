#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "cluster/raft/write_gate.h"

namespace keldra::app::clusternode {

// This node's membership as the controller's own steps leave it: whether it belongs to a
// cluster, and why its layer is off while it does. It changes only when the node starts,
// joins, leaves or restarts its layer, never because the layer happens to be down; what runs
// now is read from the layer itself (Controller::MemberStateNow).
class MemberTracker {
 public:
  // A node whose settings name a cluster is a member from the start: its layer is starting.
  explicit MemberTracker(bool configured);

  // The layer is being started or restarted for `why`; the node is a member from now on.
  // `next_start`: when a layer that did not start is tried again.
  void Paused(cluster::raft::LayerPause why, std::string detail = {},
              std::optional<std::chrono::system_clock::time_point> next_start = std::nullopt);
  // The layer runs.
  void Running();
  // The node left its cluster (or gave up its membership to join another): writes are its own.
  void Left();
  // Puts back a state read earlier (an activation that failed leaves the node as it was).
  void Restore(cluster::raft::MemberState state);
  cluster::raft::MemberState State() const;

 private:
  mutable std::mutex mu_;
  cluster::raft::MemberState state_;
};

}  // namespace keldra::app::clusternode
