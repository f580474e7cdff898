// Removing a member on the leader: refused before anything changes when the configuration left
// behind could not commit it, and answered with what became of it when the change failed later.
#include <algorithm>

#include <fmt/format.h>

#include "api/httputil/respond.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/move_check.h"
#include "cluster/raft/control/reattach.h"
#include "lib/base/strings.h"
#include "lib/raft/engine.h"

namespace keldra::cluster::raft::control {

using api::httputil::RequestContext;

std::string BlockedRemovalMessage(std::string_view removed,
                                  const std::vector<std::string>& blockers) {
  const bool one = blockers.size() == 1;
  return fmt::format(
      "remove: without {} the cluster commits changes and keeps a leader only with a majority of "
      "its other voters, and {} {} not answer; nothing was changed — bring {} back (or remove {} "
      "first) and try again",
      removed, strings::Join(blockers, ", "), one ? "does" : "do", one ? "it" : "them",
      one ? "it" : "them");
}

bool Handler::CheckRemovalMayCommit(http::Request& req, const std::string& id,
                                    http::Response& res) {
  // The removal commits in the configuration without the member: were that one's voters
  // mostly silent, the leader would step down on proposing it and no voter could win an
  // election until the silent ones came back. A nonvoter's removal leaves the voters as they are.
  const RaftStatus st = deps_.svc->Status();
  const bool voter = std::ranges::any_of(
      st.Peers, [&](const Peer& p) { return p.ID == id && p.Suffrage == "voter"; });
  if (!voter) return true;
  auto blockers = MoveBlockers(RequestContext(req), id);
  return MayCommit(blockers, "remove",
                   BlockedRemovalMessage(id, blockers.value_or(std::vector<std::string>{})), res);
}

bool Handler::MayCommit(const Result<std::vector<std::string>>& blockers, std::string_view what,
                        const std::string& blocked, http::Response& res) {
  if (blockers && blockers->empty()) return true;
  res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
  if (!blockers) {
    api::httputil::WriteErrorWith(
        res, 503, kCodeLeaderUnavailable,
        fmt::format("{}: no leader told which voters answer it ({}); nothing was changed — try "
                    "again once the cluster has a leader",
                    what, blockers.error().Message()),
        {});
    return false;
  }
  api::httputil::WriteErrorWith(res, 503, kCodeVotersUnreachable, blocked,
                                {{"unreachable", *blockers}});
  return false;
}

void Handler::AnswerFailedRemoval(const std::string& id, const Error& err, http::Response& res) {
  // The change left this leader and may have reached the others: it is made or dropped by
  // whichever leader comes next, which this node cannot tell yet.
  const RaftStatus st = deps_.svc->Status();
  const bool listed = std::ranges::any_of(st.Peers, [&](const Peer& p) { return p.ID == id; });
  const std::string leader =
      st.LeaderID.empty()
          ? "the cluster has no leader now"
          : (st.LeaderID == st.NodeID ? "this node leads" : "the leader is now " + st.LeaderID);
  res.headers.Set("Retry-After", std::to_string(kMoveRetryAfter.count()));
  api::httputil::WriteErrorWith(
      res, err.Is(::keldra::raft::kErrTimeout) ? 504 : 503, kCodeRemovalUnconfirmed,
      fmt::format("remove: the removal of {} was not confirmed ({}); {}, and this node's copy of "
                  "the membership {} {} — the change is made or dropped once a leader holds a "
                  "majority of the voters; look on the Cluster page whether {} is still listed "
                  "before asking again",
                  id, err.Message(), leader, listed ? "still lists" : "no longer lists", id, id),
      {{"node_id", id}, {"listed", listed}});
}

}  // namespace keldra::cluster::raft::control
