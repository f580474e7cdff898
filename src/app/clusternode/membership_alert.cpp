/*
 * Judges this node's membership from the leader's view, or from the error that came instead, and
 * builds the matching alert. The verdict has three outcomes: nobody said, counted in, or not
 * counted in with an alert attached. Both alerts start from a common base, but just the left-out
 * one offers a fix, because a removed node has to join again. The time is passed in, so the result
 * depends on the arguments alone.
 */
#include "app/clusternode/membership_alert.h"

#include <algorithm>

#include <fmt/format.h>

#include "cluster/raft/control/member_check.h"
#include "cluster/raft/control/move_check.h"

namespace keldra::app::clusternode {

namespace {

namespace control = cluster::raft::control;

// Fills what both alerts share. Fix and FixTarget are left untouched, so an alert offers no fix
// unless its builder adds one.
cluster::hosts::NodeAlert Base(const cluster::raft::RaftStatus& own, const std::string& addr,
                               std::chrono::system_clock::time_point now, std::string_view kind,
                               std::string title) {
  cluster::hosts::NodeAlert a;
  a.Kind = std::string(kind);
  a.Title = std::move(title);
  a.Severity = "error";
  a.NodeID = own.NodeID;
  a.AdvertiseAddr = addr;
  a.Since = now;
  return a;
}

// Sets no fix: re-advertising an address would not bring back a membership that the cluster has
// ended.
cluster::hosts::NodeAlert Removed(const cluster::raft::RaftStatus& own, const std::string& addr,
                                  std::chrono::system_clock::time_point now) {
  cluster::hosts::NodeAlert a =
      Base(own, addr, now, kAlertRemoved, "Node no longer in the cluster");
  a.Detail = fmt::format(
      "Cluster {} no longer counts this node ({}) as a member: it was removed, or it left. The "
      "other nodes refuse its figures and its requests; what this page shows of the cluster is "
      "what the node held when it was taken out, and it makes no cluster writes.",
      own.ClusterID, own.NodeID);
  a.Action =
      "Join this node to the cluster again: on a node of the cluster press Add machine, and give "
      "its URL and join token to Join a cluster below (this node's data is replaced by the "
      "cluster's). Or reset it to run on its own (Factory reset), which also offers Join a "
      "cluster.";
  return a;
}

// Expects a view that lists members but not this node at `addr`; the reason NotListedAt gives and
// the leader's own list both go into the detail, so a reader can compare them. `rejoining` adds a
// closing sentence and changes nothing else.
cluster::hosts::NodeAlert LeftOut(const cluster::raft::RaftStatus& own, const std::string& addr,
                                  const control::LeaderView& view, bool rejoining,
                                  std::chrono::system_clock::time_point now) {
  cluster::hosts::NodeAlert a = Base(own, addr, now, kAlertNotInConfiguration,
                                     "Node left out of its cluster's configuration");
  a.Detail = fmt::format(
      "This node takes itself for a member of cluster {}, but the configuration its leader {} "
      "holds does not count it in: {} (the leader lists {}). It hears no leader, takes no "
      "writes and counts for no majority, so the cluster has one failure less to spare.{}",
      own.ClusterID, view.LeaderID, control::NotListedAt(view.Members, own.NodeID, addr),
      control::DescribeMembership(view.Members),
      rejoining ? " It undid a move that was cut short and asks the leader to put it back at "
                  "its address until the leader does."
                : "");
  a.Action = fmt::format(
      "Re-attach this node at {} (Re-attach on the Cluster page, or POST /api/v1/raft/reattach "
      "with \"raft_addr\": \"{}\"), which puts it back in the membership.",
      addr, addr);
  // The target is the address the node already listens at, since the repair is to have the leader
  // list it there, not to move it.
  a.Fix = "readvertise";
  a.FixTarget = addr;
  return a;
}

}  // namespace

// The order of checks matters. The error comes first because a failed result has no view to read,
// and the empty list comes before the listing check, so that it ends as unknown and not as left
// out.
MembershipVerdict MembershipVerdictOf(const cluster::raft::RaftStatus& own, const std::string& addr,
                                      const Result<control::LeaderView>& view, bool rejoining,
                                      std::chrono::system_clock::time_point now) {
  if (!view) {
    // Just this error is an answer about membership. Other failures, such as no node answering as
    // the leader, leave `known` false and raise no alert.
    if (view.error().Is(control::kErrNotAMember)) return {true, Removed(own, addr, now)};
    return {};
  }
  // A leader of an earlier release does not say whom it lists.
  if (view->Members.empty()) return {};
  // An empty text means listed at this address. Being listed under the same ID elsewhere is not
  // enough: a node listening at an address ending in .2 that the leader lists at .9 gets the
  // left-out alert. `known` is true here, which sets this apart from having no answer.
  if (control::NotListedAt(view->Members, own.NodeID, addr).empty()) return {true, std::nullopt};
  return {true, LeftOut(own, addr, *view, rejoining, now)};
}

}  // namespace keldra::app::clusternode
