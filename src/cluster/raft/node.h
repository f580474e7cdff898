#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "cluster/raft/applier_thread.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/node_key.h"
#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "lib/raft/engine.h"

namespace keldra::cluster::raft {

// A follower was asked to submit but knows no leader (or the leader has no published URL).
inline const Sentinel kErrNotLeader{"raft: not the leader and no known leader to forward to"};
// The leader kept refusing a forwarded write for load until the submit's time ran out.
inline const Sentinel kErrLeaderBusy{"raft: the leader is busy; try again later"};
// A write the cluster committed (it is made, and the nodes that can store it apply it) that this
// node has not applied in time: its database does not take entries now (down, read-only, full).
// It applies the entry once its database is back; the caller must not make the write again.
inline const Sentinel kErrAppliedLater{
    "raft: the write is made; this node applies it once its database is back"};

// The engine's directory under the Raft data directory: its log segments, metadata, snapshots,
// member names and the identity of this node's log.
inline constexpr std::string_view kEngineDir = "raft-log-wal";

// The running consensus layer of one server. A submit on the leader goes into the log and waits
// for this node's own state machine; on a follower it is posted, signed, to the leader.
class Node final : public Service {
 public:
  Node(log::Logger logger, RaftConfig cfg, std::shared_ptr<FSM> fsm, db::Database* db);
  ~Node() override;

  // Opens the stores and the transport, bootstraps or rejoins. On failure nothing stays open.
  // With a database, the state machine's watermark store is attached here, bound to this
  // node's log.
  keldra::Status Start(const Context& ctx);
  // Whether the last Start wrote a new cluster's first configuration. With RAFT_BOOTSTRAP left
  // on, every later start finds the log and comes up as the member it already is.
  bool Bootstrapped() const { return bootstrapped_; }

  keldra::Status AddNonvoter(const std::string& id, const std::string& addr) override;
  keldra::Status AddVoter(const std::string& id, const std::string& addr) override;
  keldra::Status Close() override;
  keldra::Status DemoteVoter(const std::string& id) override;
  bool Enabled() const override;
  bool IsLeader() const override;
  keldra::Status RemovePeer(const std::string& id) override;
  std::optional<std::map<std::string, std::string>> Stats() const override;
  RaftStatus Status() const override;
  Result<SubmitResult> SubmitCommand(const Context& ctx, const Command& cmd,
                                     std::chrono::nanoseconds timeout) override;
  Result<SubmitResult> SubmitForwarded(const Context& ctx, const Command& cmd,
                                       std::chrono::nanoseconds timeout) override;
  keldra::Status TransferLeadership() override;
  keldra::Status ReaddressPeer(const std::string& id, const std::string& addr) override;

  void SetDB(db::Database* db);
  void SetForwardSecretProvider(std::function<std::string()> fn);
  // The key this node signs its forwards with besides the cluster secret; none: the secret alone.
  void SetNodeKey(std::shared_ptr<const NodeKey> key);
  // The authorities the leader's https endpoint is verified against, by URL; without one the
  // system's store.
  void SetPeerTrust(httpclient::TrustSource trust);

 private:
  Result<SubmitResult> Submit(const Context& ctx, const Command& cmd,
                              std::chrono::nanoseconds timeout, bool followers_wait);
  Result<SubmitResult> ForwardToLeader(const Context& ctx, const Command& cmd,
                                       std::chrono::nanoseconds timeout);
  // One signed post of the command to the given leader's forward endpoint.
  // `busy_for` takes the wait a leader that refused for load asked for.
  Result<SubmitResult> ForwardOnce(const Context& ctx, db::Database& db, const std::string& leader,
                                   const std::string& body,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::seconds& busy_for);
  // `for_follower`: an entry a follower forwarded, answered as committed (not applied here)
  // when this node's state machine does not apply it in time.
  Result<SubmitResult> WaitApplied(std::uint64_t index,
                                   std::chrono::steady_clock::time_point deadline,
                                   bool for_follower = false);
  // The leader's result of a forwarded command, once this node has applied the entry as well.
  Result<SubmitResult> AwaitLocalApply(SubmitResult leader,
                                       std::chrono::steady_clock::time_point deadline);
  // A write this node cannot tell the outcome of: the HTTP layer answers its caller that it may
  // try again (not a server fault).
  static Error OutcomeUnknown(std::string_view what, const Error& cause);
  // A write committed that this node has not applied (kErrAppliedLater): the HTTP layer answers
  // that it is made.
  static Error AppliedLater(std::uint64_t index, const Error& cause);
  // Hands the leadership over while this node leads and its state machine stays stalled.
  void WatchStall(std::stop_token stop);
  // Runs a membership change on the engine, wording its failure with `what`.
  keldra::Status Membership(std::string_view what,
                            const std::function<keldra::Status(keldra::raft::Engine&)>& change);
  std::string ForwardSecret() const;
  std::string PeerTrustFor(const std::string& url) const;
  bool LeaderReachable(const std::string& addr) const;
  keldra::raft::Engine* Engine() const;
  // The bootstrapping node's part: each listed peer joins as a nonvoter once its port answers,
  // then becomes a voter; the marker file says the list is not done yet (it survives a restart).
  void AddBootstrapPeers(std::stop_token stop, std::string marker);
  // Start's steps: the data and log directories (the log store's id read or made), the
  // transport key peers must hold, and the first configuration when this node starts a cluster.
  Result<std::string> PrepareDataDir();
  Result<std::string> TransportKey();
  keldra::Status BootstrapIfAsked(const std::string& advertise, const std::string& peers_marker);

  log::Logger logger_;
  RaftConfig cfg_;
  std::shared_ptr<FSM> fsm_;
  std::atomic<db::Database*> db_;

  std::unique_ptr<ApplierThread> applier_;
  std::unique_ptr<keldra::raft::Engine> engine_;
  std::jthread bootstrap_peers_;
  std::jthread stall_watch_;
  std::atomic<bool> started_{false};
  bool bootstrapped_ = false;

  std::mutex close_mu_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};

  mutable std::shared_mutex forward_secret_mu_;
  std::function<std::string()> forward_secret_fn_;
  httpclient::TrustSource peer_trust_;
  std::shared_ptr<const NodeKey> node_key_;

  mutable std::mutex leader_probe_mu_;
  mutable std::chrono::steady_clock::time_point leader_probe_at_{};
  mutable std::string leader_probe_addr_;
  mutable bool leader_probe_ok_ = false;
};

// The identity of the log kept in the engine directory, made when the directory is new; a wipe
// of the directory makes a new one.
Result<std::string> EnsureLogID(const std::string& engine_dir);

}  // namespace keldra::cluster::raft
