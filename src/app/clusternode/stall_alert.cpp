/*
 * Turns a consensus status into a host alert, or into nothing while applying is not stalled; the
 * text comes from the status, the start time from the caller.
 */
#include "app/clusternode/stall_alert.h"

#include <fmt/format.h>

namespace keldra::app::clusternode {

std::optional<cluster::hosts::NodeAlert> StallAlertOf(const cluster::raft::RaftStatus& status,
                                                      std::chrono::system_clock::time_point since) {
  if (!status.ApplyStalled) return std::nullopt;
  cluster::hosts::NodeAlert a;
  a.Kind = cluster::hosts::kAlertApplyStalled;
  a.Severity = "error";
  a.Title = "Node cannot store the cluster's writes";
  // The count is unsigned, so a negative difference would wrap to a huge number; an applied index
  // at or past the commit index gives 0 instead. With commit 120 and applied 115, the alert
  // reports 5 waiting writes.
  const std::uint64_t behind =
      status.CommitIndex > status.AppliedIndex ? status.CommitIndex - status.AppliedIndex : 0;
  a.Detail = fmt::format(
      "This node's database does not take the cluster's committed writes ({}). The node tries "
      "that write again until its database takes it; meanwhile {} committed write(s) wait here, "
      "and its accounts, hosts, settings and tokens lag behind the rest of the cluster. Nothing "
      "is lost: once the database answers, the node applies them in order.",
      status.ApplyError.empty() ? "no reason given" : status.ApplyError, behind);
  a.Action =
      "Bring this node's database back (start it, free disk space, make it writable); the node "
      "catches up on its own, without a restart.";
  a.NodeID = status.NodeID;
  a.AdvertiseAddr = status.AdvertiseAddr;
  a.AdvertiseURL = status.AdvertiseURL;
  a.Since = since;
  return a;
}

}  // namespace keldra::app::clusternode
