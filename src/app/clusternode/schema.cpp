#include "app/clusternode/controller.h"

#include "cluster/bridge/applied_log.h"
#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"

namespace keldra::app::clusternode {

module::Schema Schema() {
  return {
      // The cluster layer's own tables and the state machine's watermark.
      module::TablesStep(
          "failed to migrate raft cluster tables",
          {cluster::raft::ClusterConfigTable(), cluster::raft::PeerNodeAdvertiseTable(),
           cluster::raft::ClusterJoinTokensTable(), cluster::raft::RaftApplyStateTable()}),
      // A hub's mirror of its sites, its global log and what it applied of other clusters'
      // entries; node-local, never snapshotted.
      module::TablesStep("failed to migrate raft bridge tables",
                         {cluster::raft::BridgeMirrorTable(), cluster::raft::BridgeGlobalLogTable(),
                          cluster::bridge::AppliedRemoteLogTable()}),
  };
}

// The cluster-wide configuration; the apply watermark and the bridge's node-local tables start
// afresh.
std::vector<module::CarriedTable> CarriedTables() {
  return {{.name = cluster::raft::ClusterConfigTable().name},
          {.name = cluster::raft::PeerNodeAdvertiseTable().name},
          {.name = cluster::raft::ClusterJoinTokensTable().name}};
}

}  // namespace keldra::app::clusternode
