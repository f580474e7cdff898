/*
 * Builds the host alert for a storage fault: the fault supplies the error, directory and start
 * time, the status only the node's identity and addresses.
 */
#include "app/clusternode/storage_alert.h"

#include <fmt/format.h>

namespace keldra::app::clusternode {

// Unlike StallAlertOf there is no empty result, so call this only when a fault exists.
cluster::hosts::NodeAlert StorageAlertOf(const cluster::raft::StorageFault& fault,
                                         const cluster::raft::RaftStatus& status) {
  cluster::hosts::NodeAlert a;
  a.Kind = cluster::hosts::kAlertStorage;
  a.Severity = "error";
  a.Title = "Node cannot write its cluster files";
  // Halted picks the middle sentence: true says the engine stopped and the node takes no part,
  // false says it goes on and retries the write.
  a.Detail = fmt::format(
      "This node cannot write its consensus files: {}. {} Nothing the cluster acknowledged is "
      "lost: the other nodes hold it, and this node catches up with it once it can write again.",
      fault.Error,
      fault.Halted
          ? "Its consensus engine stopped rather than vote for or acknowledge what it cannot "
            "store, so it takes no part in the cluster and falls behind meanwhile."
          : "It goes on, and tries that write again.");
  a.Action = fmt::format(
      "Free space on the disk that holds {} (or make it writable again); the node starts its "
      "consensus engine again and catches up on its own, without a restart.",
      fault.Dir);
  a.NodeID = status.NodeID;
  a.AdvertiseAddr = status.AdvertiseAddr;
  a.AdvertiseURL = status.AdvertiseURL;
  a.Since = fault.Since;
  return a;
}

}  // namespace keldra::app::clusternode
