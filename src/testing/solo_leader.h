#pragma once

#include <string>
#include <utility>

#include "cluster/raft/options.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::testing {

// The only voter of a new cluster, on a free loopback port with its consensus files in `dir`'s
// "raft": it elects itself as soon as it starts, so commands submitted to it are applied without
// any other node.
inline cluster::raft::RaftConfig SoloLeader(const TempDir& dir, std::string cluster_id,
                                            std::string node_id) {
  return {.Enabled = true,
          .ClusterID = std::move(cluster_id),
          .NodeID = std::move(node_id),
          .BindAddr = "127.0.0.1:" + std::to_string(FreePort()),
          .DataDir = dir.Join("raft"),
          .Bootstrap = true};
}

}  // namespace keldra::testing
