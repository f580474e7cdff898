// Leaving the cluster: the node that leaves asks the leader, over a signed request, to take it out
// of the configuration and the peer catalog, and only then drops its own consensus state. The
// same signed request carries a removal an administrator asked a follower for.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/contacts.h"
#include "cluster/raft/control/handler.h"
#include "cluster/raft/control/leave.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;
using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using json = nlohmann::ordered_json;

namespace {

// Limits only the search for the leader's URL, so a slow catalog is given up well before the
// request's own limit.
constexpr auto kLookupBudget = 3s;
constexpr std::chrono::milliseconds kLeaveRequestBudget = 15s;
// ClusterLeave cuts the body to this many bytes before both the signature check and the parse, so
// the two work on the same bytes.
constexpr std::size_t kMaxLeaveBody = 16384;

}  // namespace

// Counts this node too when it is a voter, so for a leader that votes a result of 1 means that no
// other voter could take over.
int CountVoters(const RaftStatus& st) {
  return static_cast<int>(
      std::ranges::count_if(st.Peers, [](const Peer& p) { return p.Suffrage == "voter"; }));
}

keldra::Status PostLeave(const Context& ctx, const std::string& leader_url,
                         const std::string& secret, const std::string& cluster_id,
                         const std::string& node_id, std::string_view leader_id,
                         const httpclient::TrustSource& trust, const NodeKey* key) {
  // A leave is a removal whose sender and removed member are the same node, so the reading of the
  // leader's answer lives in PostRemove alone.
  return PostRemove(ctx, leader_url, secret, cluster_id, node_id,
                    {.from = node_id, .to = leader_id, .key = key}, trust);
}

keldra::Status PostRemove(const Context& ctx, const std::string& leader_url,
                          const std::string& secret, const std::string& cluster_id,
                          const std::string& member, SignedRoute route,
                          const httpclient::TrustSource& trust) {
  // The cluster id travels in the body so that ClusterLeave can refuse, with 403, a request meant
  // for another cluster.
  const std::string body = json{{"cluster_id", cluster_id}, {"node_id", member}}.dump();
  auto reply = SignedPost(ctx, leader_url, kClusterLeavePath, secret, cluster_id, body, route,
                          kLeaveRequestBudget, trust);
  if (!reply) return Fail(reply.error());
  // Has to come before the general range test: callers match this sentinel to tell the
  // administrator to remove the node on the leader instead.
  if (reply->status == 404) return Fail(kErrSignedLeaveUnsupported);
  if (reply->status < 200 || reply->status > 299) {
    return Failf("status {} {}", reply->status,
                 strings::Trim(std::string_view(reply->body).substr(0, 256)));
  }
  return Ok();
}

// Takes this node out of its cluster in one of two ways. If the configuration has at most one
// voter it may go straight to FinishLeave; otherwise the leader must confirm the removal before
// the local state is dropped. A refusal on the way leaves the local consensus state in place,
// though the leadership may already have moved.
void Handler::Leave(http::Request& req, http::Response& res) {
  // Checked before the cluster is asked for anything: FinishLeave calls this callback without a
  // test of its own, and without it a node could be removed from the configuration yet be unable
  // to drop its state.
  if (!deps_.factory_reset) return WriteError(res, 503, "leave not wired");
  RaftStatus st = deps_.svc->Status();
  if (!st.Enabled) return WriteError(res, 400, "Raft is not enabled on this node");
  const std::string self = st.NodeID;
  if (Removed()) {
    return WriteError(res, 409,
                      fmt::format("This node ({}) was already removed from cluster {} (or left "
                                  "it): there is nothing to leave. Factory reset makes it run on "
                                  "its own; a join token brings it into a cluster again",
                                  self, st.ClusterID));
  }
  const bool leader = strings::ToLower(st.State) == "leader";
  if (leader && CountVoters(st) <= 1) return FinishLeave(req, self, res);
  if (leader) {
    // A leader cannot send the request to itself, since ClusterLeave answers 400 when the node to
    // remove is the leader. It hands the lead on first and then leaves as a follower.
    if (auto moved = deps_.svc->TransferLeadership(); !moved) {
      return WriteError(res, 503,
                        "could not hand off leadership before leaving; retry shortly or leave "
                        "from another node: " +
                            moved.error().Message());
    }
    // The earlier snapshot still names this node as the leader, so the successor has to be read
    // afresh.
    st = deps_.svc->Status();
  }
  // Reached by a follower that knows no leader and by a former leader whose successor is not
  // visible yet. With three voters the answer is 503 and a retry can succeed later; with one or
  // none, the node resets without asking another.
  if (st.LeaderID.empty() || strings::ToLower(st.LeaderID) == strings::ToLower(self)) {
    if (CountVoters(st) > 1) {
      return WriteError(res, 503,
                        "no reachable leader to process leave (cluster has no quorum); retry "
                        "shortly, or use Factory reset to force this node out");
    }
    return FinishLeave(req, self, res);
  }
  if (deps_.db == nullptr) return WriteError(res, 503, "leave not available (no db)");
  const std::string cluster = LiveClusterID();
  std::string url;
  {
    auto [ctx, cancel] = WithTimeout(RequestContext(req), kLookupBudget);
    // A failed lookup and an empty entry both leave url empty, so they end in the same 503 below.
    auto found = LookupPeerURL(ctx, *deps_.db, cluster, st.LeaderID);
    if (found) url = *found;
  }
  if (url.empty()) {
    return WriteError(res, 503,
                      "leader URL unknown; cannot leave cleanly (retry shortly, or factory-reset)");
  }
  auto [ctx, cancel] = WithTimeout(RequestContext(req), kLeaveRequestBudget);
  // PostLeave gets only the raw pointer, so this owner has to stay in scope until the call
  // returns.
  const auto key = OwnKey();
  // A failure ends here without a reset. A node that dropped its state while the leader still
  // listed it would stay in the configuration without taking part.
  if (auto sent = PostLeave(ctx, url, ForwardSecret(), cluster, self,
                            BoundTo(ctx, cluster, st.LeaderID), deps_.trust, key.get());
      !sent) {
    // A leader of an older release only offers its administrator endpoint. This node does not
    // hand the browser's credentials to a URL read from the peer catalog, so the administrator
    // removes the node there.
    std::string cause = sent.error().Message();
    if (sent.error().Is(kErrSignedLeaveUnsupported)) {
      cause += " — remove this node on the leader (" + url + "), then factory-reset it here";
    }
    return WriteError(res, 502,
                      "leader did not remove this node (it stays in the cluster): " + cause);
  }
  FinishLeave(req, self, res);
}

// Sends the same request as Leave but without the leadership hand-off, the HTTP answer and the
// reset. It returns the leader's verdict and leaves the local state alone.
keldra::Status Handler::AskLeaderToRemoveSelf(const Context& ctx) {
  const RaftStatus st = deps_.svc->Status();
  if (!st.Enabled || deps_.db == nullptr) return Failf("raft disabled");
  if (st.LeaderID.empty() || strings::ToLower(st.LeaderID) == strings::ToLower(st.NodeID)) {
    return Failf("this node is the leader or knows none");
  }
  const std::string cluster = LiveClusterID();
  // The lambda confines the 3 s context to the lookup; PostLeave below runs on the caller's
  // context, with the request budget that PostRemove passes on.
  auto url = [&] {
    auto [lookup, cancel] = WithTimeout(ctx, kLookupBudget);
    return LookupPeerURL(lookup, *deps_.db, cluster, st.LeaderID);
  }();
  if (!url || url->empty()) return Failf("leader URL unknown");
  const auto key = OwnKey();
  return PostLeave(ctx, *url, ForwardSecret(), cluster, st.NodeID,
                   BoundTo(ctx, cluster, st.LeaderID), deps_.trust, key.get());
}

// Passes the removal of another member on to the leader, where ClusterLeave makes the membership
// checks, and writes the HTTP answer on each path. The leader's id, the route and the log entry
// all come from the one snapshot in st, so they agree even if the lead changes meanwhile.
void Handler::RemoveThroughLeader(http::Request& req, const RaftStatus& st, const std::string& id,
                                  http::Response& res) {
  auto reason = [&](int status, const std::string& message) {
    api::apperror::WriteReason(req, res, status, "", message);
  };
  if (st.LeaderID.empty()) {
    return reason(503,
                  "No leader is known right now, so the membership cannot change; try again once "
                  "the cluster has one");
  }
  // The leader would answer 400 to a request for its own removal, so it is refused here with a
  // hint at what works instead.
  if (st.LeaderID == id) {
    return reason(409, fmt::format("Node {} leads the cluster and is not removed from another "
                                   "node; Leave cluster on its own page hands the lead on first",
                                   id));
  }
  if (deps_.db == nullptr) return WriteError(res, 503, "remove not available (no db)");
  const std::string secret = ForwardSecret();
  if (secret.empty()) return WriteError(res, 503, "no cluster secret configured");
  // One 15 s limit covers the address lookup and the request together, and the lookup may take at
  // most 3 s of it.
  auto [ctx, cancel] = WithTimeout(RequestContext(req), kLeaveRequestBudget);
  const std::string url = [&] {
    auto [lookup, done] = WithTimeout(ctx, kLookupBudget);
    return LeaderURL(lookup, st);
  }();
  if (url.empty()) {
    return reason(503, fmt::format("The leader {} has published no address to send the removal "
                                   "to; try again shortly",
                                   st.LeaderID));
  }
  const std::string to = BoundTo(ctx, st.ClusterID, st.LeaderID);
  const auto key = OwnKey();
  // When there is no id to bind to, sender and key are left out along with it, and the request
  // goes out unbound. The route does not own the key, which must live until PostRemove returns.
  const SignedRoute route =
      to.empty() ? SignedRoute{} : SignedRoute{.from = st.NodeID, .to = to, .key = key.get()};
  if (auto sent = PostRemove(ctx, url, secret, st.ClusterID, id, route, deps_.trust); !sent) {
    std::string cause = sent.error().Message();
    // A leader of an earlier release takes no signed removal of another node: this node does
    // not hand the browser's credentials to a URL read from the peer catalog.
    if (sent.error().Is(kErrSignedLeaveUnsupported)) cause += " — remove it on the leader, " + url;
    return reason(502, fmt::format("The leader {} did not remove {}: {}", st.LeaderID, id, cause));
  }
  deps_.logger.Info("raft: the leader removed a member on this node's request",
                    {{"node_id", id}, {"leader", st.LeaderID}});
  WriteJSON(res, 200, {{"removed", id}, {"via", st.LeaderID}});
}

// The last step of a leave, run once the leader has confirmed the removal or Leave has found at
// most one voter. A failed reset gives 500 and does not undo a removal the leader already made.
void Handler::FinishLeave(http::Request& req, const std::string& node_id, http::Response& res) {
  if (auto st = deps_.factory_reset(); !st) {
    return api::apperror::WriteReason(req, res, 500, "",
                                      "decouple to standalone failed: " + st.error().Message());
  }
  WriteJSON(res, 200,
            {{"left", true},
             {"node_id", node_id},
             {"next", "This node left the cluster and is now standalone. Restart to confirm."}});
}

// The leader's side of PostRemove. The signature is checked before the body is parsed, and
// cluster, leadership and the chance to commit are checked before the configuration is touched.
// The node to remove need not be the sender, because RemoveThroughLeader names another member.
void Handler::ClusterLeave(http::Request& req, http::Response& res) {
  if (!Enabled()) return RefuseDisabled(res);
  const std::string_view body = std::string_view(req.body).substr(0, kMaxLeaveBody);
  if (auto [status, message] = verifier_->Check(req, kClusterLeavePath, body, false); status != 0) {
    return RefuseSigned(res, status, message);
  }
  // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
  // object. Like {"node_id": 7}, it leaves node_id empty and ends in the 400 below.
  const json payload = json::parse(body, nullptr, false);
  std::string node_id, cluster_id;
  if (payload.is_object()) {
    if (payload.contains("node_id") && payload["node_id"].is_string()) {
      node_id = payload["node_id"].get<std::string>();
    }
    if (payload.contains("cluster_id") && payload["cluster_id"].is_string()) {
      cluster_id = payload["cluster_id"].get<std::string>();
    }
  }
  if (node_id.empty()) return WriteError(res, 400, "node_id is required");
  const RaftStatus st = deps_.svc->Status();
  if (cluster_id != st.ClusterID) return WriteError(res, 403, "leave: different cluster");
  if (!deps_.svc->IsLeader()) return WriteError(res, 409, "leave: not the leader");
  if (node_id == st.NodeID) {
    return WriteError(res, 400, "leave: the leader cannot remove itself this way");
  }
  // On false the answer is already in res, so nothing more may be written.
  if (!CheckRemovalMayCommit(req, node_id, res)) return;
  if (auto removed = deps_.svc->RemovePeer(node_id); !removed) {
    return AnswerFailedRemoval(node_id, removed.error(), res);
  }
  // The catalog entry has to go as well, because StandingOf counts a node as a member while it is
  // listed there. The configuration has already changed, so a failure is only logged: an error
  // answer would make the leaving node keep its state.
  if (deps_.replicator != nullptr) {
    if (auto sub =
            deps_.replicator->SubmitPeerNodeRemove(RequestContext(req), st.ClusterID, node_id);
        !sub) {
      deps_.logger.Warn("raft: remove peer URL catalog entry failed",
                        {{"node_id", node_id}, {"error", sub.error()}});
    }
  }
  // A request without a sender header is logged as the node's own, with an empty "by".
  const std::string_view from = req.headers.Get(kForwardFromHeader);
  deps_.logger.Info(from.empty() || from == node_id
                        ? "raft: removed a node on its own signed request"
                        : "raft: removed a node on another member's signed request",
                    {{"node_id", node_id}, {"by", std::string(from)}});
  WriteJSON(res, 200, {{"removed", node_id}});
}

}  // namespace keldra::cluster::raft::control
