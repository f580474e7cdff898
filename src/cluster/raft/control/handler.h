#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/capabilities.h"
#include "cluster/raft/control/contacts.h"
#include "cluster/raft/control/move_job.h"
#include "cluster/raft/control/reattach.h"
#include "cluster/raft/forward.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "lib/http/request.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft::control {

// Set to "true" on the ping of a node that receives other clusters' shipments (when it leads).
inline constexpr std::string_view kBridgeReceivingHeader = "X-Bridge-Receiving";

// What the cluster endpoints work on; the router fills it once at start-up.
struct HandlerDeps {
  Service* svc = nullptr;  // the swappable holder, always present
  Replicator* replicator = nullptr;
  db::Database* db = nullptr;
  log::Logger logger;
  // RAFT_CLUSTER_ID as configured at start (empty on a node switched on at run time).
  std::string cluster_id;
  // The error of the last failed activation; empty when none.
  std::function<std::string()> boot_error;
  // The cluster transport key in its wire form, which a joining node needs to open its
  // consensus port towards the others.
  std::function<Result<std::string>()> transport_key;
  const Clock* clock = nullptr;
  // This node's release: a joiner of a newer one is turned away until the cluster is updated.
  std::string version;
  // The cluster secret that signs node-to-node requests; absent means none.
  std::function<std::string()> forward_secret;
  // This node's own signing key; absent, or null, while it has none.
  std::function<std::shared_ptr<const NodeKey>()> node_key;
  // The composition root's resets of the consensus layer; an absent one is "not wired".
  std::function<keldra::Status()> reset_config;
  std::function<keldra::Status()> wipe_state;
  std::function<keldra::Status()> factory_reset;
  // The isolation detector's current alert in its JSON form; none while the node is fine.
  std::function<std::optional<nlohmann::ordered_json>()> isolation;
  // What the cluster said of this node's membership, as an alert in its JSON form: removed, or
  // left out of the configuration its leader holds; none while it counts this node in.
  std::function<std::optional<nlohmann::ordered_json>()> membership;
  // The account of the signed-in caller, as the sign-in layer recorded it on the request; none
  // when nobody is signed in (a join token then names no creator).
  std::function<std::optional<std::uint32_t>(const http::Request&)> caller_id;
  // Restarts this node's consensus layer on a new address and tells the cluster; the result
  // in its JSON form.
  std::function<Result<nlohmann::ordered_json>(const Context&, const std::string&)> reattach;
  // This node's membership now: why it, a member, takes no writes now that its consensus layer is
  // off (restarting for a move, stopped by a storage fault, starting, waiting for its next start)
  // or that its cluster removed it; absent: in no cluster.
  std::function<MemberState()> membership_state;
  // The bridge picker's samples and the bridge's description for the status view; null (or
  // absent) without a bridge.
  std::function<nlohmann::ordered_json()> picker_info;
  std::function<nlohmann::ordered_json()> bridge_info;
  // Whether this node runs a bridge receiver now; absent means no.
  std::function<bool()> bridge_receiving;
  // The cluster's uplink to its hub (secret and seeds), handed to a joining node so that it
  // ships from the start; absent or incomplete means none.
  struct Uplink {
    std::string secret;
    std::vector<std::string> seeds;
  };
  std::function<Uplink()> bridge_uplink;
  // What another node's https endpoint is verified against (the cluster's authorities); absent:
  // the system's store.
  httpclient::TrustSource trust;
  // The fingerprint of the cluster's certificate authority, which issued tokens carry; empty (or
  // absent) while none is known.
  std::function<std::string()> ca_fingerprint;
  // The URL other machines join this node through (https when it serves TLS); empty when unknown.
  std::function<std::string()> join_url;
  // How the metric posts to each peer have gone; null (or absent) without a metric stream.
  std::function<nlohmann::ordered_json()> deliveries;
  // What this node advertises, which a re-attached node's published URL carries; the built-in
  // words alone when absent.
  CapabilityList capabilities;
};

// The endpoints under /api/v1/raft: the open ping, the administrator's status and member
// changes, join tokens and the join itself. It owns no state beyond the lock that lets one
// join at a time through the check and consumption of its token.
class Handler {
 public:
  explicit Handler(HandlerDeps deps);

  void Ping(http::Request& req, http::Response& res);
  void Status(http::Request& req, http::Response& res);
  void AddPeer(http::Request& req, http::Response& res);
  void RemovePeer(http::Request& req, http::Response& res);
  void ProbeVoter(http::Request& req, http::Response& res);
  void IssueJoinToken(http::Request& req, http::Response& res);
  void Join(http::Request& req, http::Response& res);
  // Leaving: on the node that leaves, and the leader's signed side.
  void Leave(http::Request& req, http::Response& res);
  void ClusterLeave(http::Request& req, http::Response& res);
  // Resets of this node's consensus layer.
  void ResetConfig(http::Request& req, http::Response& res);
  void WipeState(http::Request& req, http::Response& res);
  void FactoryReset(http::Request& req, http::Response& res);
  // Re-attaching under a new address: the administrator's request on the node that moved, and
  // the signed request it sends to the other nodes.
  void Reattach(http::Request& req, http::Response& res);
  // How the last move of this node went, or that it is still under way.
  void ReattachOutcome(http::Request& req, http::Response& res);
  void ClusterReattach(http::Request& req, http::Response& res);
  // The leader's judgement of which members answer it, for a member's signed request.
  void ClusterContacts(http::Request& req, http::Response& res);

 private:
  std::string LiveClusterID() const;
  bool Enabled() const;
  // The refusal of a change while the layer is off: "raft disabled", or, on a member whose
  // layer is down, leader_unavailable naming the cause, with a Retry-After.
  void RefuseDisabled(http::Response& res) const;
  // The cluster told this node that it no longer counts it in: its view of the membership is
  // what it held when it was taken out, and no leader takes its requests.
  bool Removed() const;
  std::string ForwardSecret() const;
  std::shared_ptr<const NodeKey> OwnKey() const;
  // The pre-check of this node's move: true when the voters the move needs answer now; else the
  // refusal is written and nothing was changed.
  bool CheckMoveMayCommit(http::Request& req, http::Response& res);
  // The pre-check of a removal on the leader: true when the voters left without `id` answer now
  // in a majority; else the refusal is written and nothing was changed.
  bool CheckRemovalMayCommit(http::Request& req, const std::string& id, http::Response& res);
  // True when the pre-check of a change found enough voters that answer; else writes the
  // refusal (503 with Retry-After): `blocked` when `blockers` names silent voters, else that no
  // leader told, for the change named `what`.
  static bool MayCommit(const Result<std::vector<std::string>>& blockers, std::string_view what,
                        const std::string& blocked, http::Response& res);
  // The answer to a removal the consensus layer did not confirm: what became of it and what
  // will.
  void AnswerFailedRemoval(const std::string& id, const Error& err, http::Response& res);
  // The refusal of a signed node-to-node request the verifier turned away: 403 not_a_member for
  // a sender that is no longer a member, 401 for anything else.
  static void RefuseSigned(http::Response& res, int status, const std::string& message);
  void FinishLeave(http::Request& req, const std::string& node_id, http::Response& res);
  // A follower about to drop its consensus state asks the leader to take it out of the
  // configuration and the catalog, so that it leaves no member behind that a later join under
  // another id would collide with. Ok when the leader did.
  keldra::Status AskLeaderToRemoveSelf(const Context& ctx);
  // The same for a node about to be reset, which hands the leadership over first when it leads.
  keldra::Status LeaveBeforeReset(const Context& ctx);
  // The leader's base URL from the peer catalog; empty when unknown or this node leads.
  std::string LeaderURL(const Context& ctx, const RaftStatus& st) const;
  // Which members answer the leader: its own judgement on the leader, else what the leader
  // answered lately; none when it did not answer.
  std::vector<Contact> LeaderContacts(const Context& ctx, const RaftStatus& st);
  // The leader's view a membership change is judged by: its own on the leader, else asked of
  // the leader (of each node in the catalog when this node knows no leader).
  Result<LeaderView> ViewForChange(const Context& ctx, const RaftStatus& st) const;
  // The voters besides `mover` that the leader has not heard from lately, when too few of the
  // others answer it for the move to commit; empty when enough do. A refusal is looked at
  // again for a few seconds (a leader that just took over has heard from nobody yet). An error
  // when no leader answered.
  Result<std::vector<std::string>> MoveBlockers(const Context& ctx, const std::string& mover) const;
  // The leader records a member's new address, as the member asked.
  void ApplyReattach(http::Request& req, const ReattachPayload& payload, const RaftStatus& st,
                     http::Response& res);
  // The answer to a member's move the leader did not finish; `was` is its address before.
  void AnswerFailedReattach(const ReattachPayload& payload, const std::string& was,
                            const Error& err, http::Response& res);
  // A follower has the leader remove a member, as an administrator asked it to.
  void RemoveThroughLeader(http::Request& req, const RaftStatus& st, const std::string& id,
                           http::Response& res);
  // The node a membership request to `node_id` is bound to: that node when it takes bound ones,
  // else none (a node of an earlier release takes only the unbound form).
  std::string BoundTo(const Context& ctx, const std::string& cluster,
                      const std::string& node_id) const;
  // Whether membership requests that name no receiving node are still taken: while some member
  // does not bind its own.
  bool UnboundControlAllowed() const;

  // The steps of a join. Each answers the request itself and returns false when the join ends
  // there.
  struct JoinRequest {
    std::string token_hash, node_id, addr, http_url, version, node_key;
  };
  // A follower names the leader the joiner may follow.
  void RefuseJoinAsFollower(http::Request& req, http::Response& res);
  bool ReadJoin(http::Request& req, http::Response& res, JoinRequest& join);
  // With join_mu_ held: the token is known, unused and unexpired, and the joiner fits the
  // membership (its id, its release, its address).
  bool CheckJoin(const Context& ctx, const JoinRequest& join, http::Response& res);
  // With join_mu_ held: what is left of an earlier membership at the joiner's address or under
  // its id goes before it is added anew.
  bool ClearEarlierMembership(const Context& ctx, const JoinRequest& join, http::Response& res);
  // With join_mu_ held: adds the joiner as a nonvoter, records its URL and consumes the token.
  bool AddJoiner(const Context& ctx, const JoinRequest& join, http::Response& res);
  void AnswerJoin(const std::string& transport_key, http::Response& res);

  HandlerDeps deps_;
  const Clock& clock_;
  // Checks the signed leave and re-attach requests, and takes each of them once.
  std::unique_ptr<SignedRequestVerifier> verifier_;
  // Held from the token check to its recorded consumption: two joins that present the same
  // token at the same moment must not both pass the check before either has consumed it.
  std::mutex join_mu_;
  // The leader's last answer of LeaderContacts, whose leader and when.
  std::mutex contacts_mu_;
  std::vector<Contact> contacts_;
  std::string contacts_leader_;
  std::chrono::steady_clock::time_point contacts_at_{};
  // This node's move under way, or the last one's outcome.
  std::unique_ptr<MoveJob> moves_ = std::make_unique<MoveJob>();
};

}  // namespace keldra::cluster::raft::control
