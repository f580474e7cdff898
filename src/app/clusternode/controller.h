#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clusternode/member_state.h"
#include "cluster/hosts/node_alert.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/broadcaster.h"
#include "cluster/metricstream/members.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/data_dir.h"
#include "cluster/raft/membership.h"
#include "cluster/raft/node_key.h"
#include "cluster/raft/options.h"
#include "collection/batch_sender.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "module/cluster_hooks.h"
#include "module/entry.h"
#include "module/schema.h"
#include "module/token_secrets.h"
#include "platform/health/service.h"

namespace keldra {
class Clock;
}  // namespace keldra
namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::hostnet {
class View;
}  // namespace keldra::platform::hostnet
namespace keldra::platform::stream {
class Broker;
}  // namespace keldra::platform::stream
namespace keldra::metrics::registry {
class Kinds;
}  // namespace keldra::metrics::registry
namespace keldra::cluster::hosts {
struct Host;
struct MachineIdentity;
}  // namespace keldra::cluster::hosts
namespace keldra::cluster::raft {
class Service;
class SwappableService;
class Replicator;
struct Activation;
class FSM;
class CommandClock;
class StorageWatch;
struct FederationStatus;
struct FederationNode;
}  // namespace keldra::cluster::raft
namespace keldra::cluster::raft::control {
class IsolationDetector;
}  // namespace keldra::cluster::raft::control
namespace keldra::cluster::bridge {
class Receiver;
class Picker;
class Sender;
struct HubInfo;
struct SecretCodec;
}  // namespace keldra::cluster::bridge
namespace keldra::cluster::hosts {
class Hearing;
}  // namespace keldra::cluster::hosts
namespace keldra::cluster::metricstream {
class MetricSink;
class Receiver;
class Sender;
}  // namespace keldra::cluster::metricstream
namespace keldra::platform::tlsca {
class PeerTrust;
}  // namespace keldra::platform::tlsca
namespace keldra::collection {
struct Snapshot;
}  // namespace keldra::collection
namespace keldra::cluster::hosts {
class Repository;
class ApplierRepositories;
class Service;
class NodeAlertStore;
}  // namespace keldra::cluster::hosts
namespace keldra::auth::users {
class UserRepository;
class TokenService;
}  // namespace keldra::auth::users
namespace keldra::connectors::registry {
class Repository;
}  // namespace keldra::connectors::registry

// This node as a member of a cluster: turning the consensus layer on (and off, wiping, resetting
// and re-attaching it), the metric stream and the bridge between clusters it runs, and the loops
// that keep a cluster's membership, peer catalog, token secrets and bridge uplink in line.
namespace keldra::app::clusternode {

struct Deps {
  log::Logger logger;
  db::Database& db;
  platform::stream::Broker& broker;
  // The consensus layer as every module sees it: the controller swaps the running layer in and
  // out of it.
  cluster::raft::SwappableService& raft;
  cluster::raft::Replicator& replicator;
  module::TokenSecrets& secrets;
  // What the appliers, the metric stream and the backfills write and read.
  metrics::registry::Kinds& kinds;
  // The host registry: its table, its appliers' tables, its service and the peers' alerts.
  cluster::hosts::Repository& hosts;
  cluster::hosts::ApplierRepositories& host_appliers;
  cluster::hosts::Service& host_service;
  cluster::hosts::NodeAlertStore& node_alerts;
  // The accounts' table, and the token service that takes the cluster's secrets.
  auth::users::UserRepository& users;
  auth::users::TokenService& tokens;
  // The connector registry's table.
  connectors::registry::Repository& connectors;
  // Every module's replicated commands, asked for and registered in this order whenever the
  // layer turns on (the metric stream's are the controller's own).
  std::function<std::vector<cluster::raft::CommandSet>()> commands;
  // The consensus settings as the server started with them.
  cluster::raft::RaftConfig boot;
  // The HTTP listen address (ADDR): its port completes a URL derived from the Raft address.
  std::string http_addr;
  // The server's data directory as configured (empty when not): where RAFT_DATA_DIR is written
  // relative to.
  std::string data_dir;
  // This build's release, which the node's advertisement carries to the other nodes.
  std::string version;
  // The capabilities this node advertises, asked for at each use (the subsystems' contributions);
  // the built-in ones alone when absent.
  cluster::raft::CapabilityList capabilities;
  // This node's cluster and node id (NodeIdentity over the layer and the machine's stable name).
  std::function<std::pair<std::string, std::string>()> identity;
  // The machine's network as the server reads it (through the host's trees inside a
  // container): the addresses the isolation alert compares and suggests. The process's own
  // namespace when absent.
  platform::hostnet::View* network = nullptr;
  // How often another node's samples of a host are stored (METRICS_PERSIST_INTERVAL).
  std::chrono::nanoseconds metrics_persist_interval{0};
  // Records a cluster identity the layer was activated with in the settings file (cluster id,
  // node id), so that the next start runs the same node; absent in tests.
  std::function<void(const std::string& cluster_id, const std::string& node_id)> persist_identity;
  // Sets variables of the settings file (an empty value clears one); absent in tests.
  std::function<Status(const std::map<std::string, std::string>&)> write_env;
  // Hands the machine's new IPv4 address to the deployment controller's desired state (inside
  // a controller-run stack; elsewhere it files nothing and reports false); absent in tests.
  std::function<Result<bool>(const std::string& ipv4)> request_ipv4;
  // What the other subsystems add to this node's metric batches and take from the others'.
  std::vector<cluster::metricstream::MemberSet> batch_members;
  // What the subsystems do at this node's cluster moments (leaving it, each reconciling turn);
  // none in tests.
  std::vector<module::ClusterHooks> hooks;
  // Told when this node begins to hear the other machines (its metric stream starts); absent in
  // tests.
  cluster::hosts::Hearing* hearing = nullptr;
};

class Controller final : public module::Module,
                         public cluster::raft::Membership,
                         public cluster::metricstream::Broadcaster,
                         public collection::BatchSender,
                         public platform::health::Problems {
 public:
  explicit Controller(Deps deps);
  // The loops end, and are joined, before anything they use goes.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The consensus layer as every module sees it, its submits and the database it applies to.
  cluster::raft::Service& Raft();
  cluster::raft::Replicator& Replicator() { return replicator_; }
  db::Database& DB() { return db_; }
  // The capabilities this node advertises, asked for at each use.
  const cluster::raft::CapabilityList& Capabilities() const { return capabilities_; }
  const log::Logger& Logger() const { return logger_; }

  // The consensus settings as the server started with them (the layer's own may differ since).
  const cluster::raft::RaftConfig& BootConfig() const override { return boot_; }
  // The server's data directory as configured; empty when not.
  const std::string& ConfiguredDataDir() const { return data_dir_; }
  std::pair<std::string, std::string> NodeIdentity() const;
  // What this node verifies other nodes' https against: the cluster's authorities from the
  // replicated record, a federation hub's, and the one a join pinned.
  platform::tlsca::PeerTrust& Trust() { return *trust_; }
  // How the metric posts to each target have gone; null without a metric stream.
  nlohmann::ordered_json MetricDeliveries() const;
  bool MayMintClusterState() const override;
  // The access-token signing secret in force, and the one the environment gave at start.
  std::string CurrentClusterHMACSecret() const override;
  // This node's own signing key, loaded at activation; null before, or when it cannot be kept.
  std::shared_ptr<const cluster::raft::NodeKey> OwnNodeKey() const { return node_key_.load(); }
  std::vector<std::string> BootSecrets() const override;
  void SetClusterHMACSecret(std::string secret) override;
  // A server started without token secrets gets these as its start-up pair (and signs with them
  // until the cluster's arrive); false, and nothing changes, when it already has a pair.
  bool SetMissingBootSecrets(const std::string& jwt_secret,
                             const std::string& refresh_secret) override;

  // The metric stream: its receiver once the consensus layer has been activated, else null.
  std::shared_ptr<cluster::metricstream::Receiver> GetMetricReceiver() const;
  // Sends this machine's batch after a collection (the collection hook's seam), and a connector
  // poller's batch; both are dropped while the stream does not exist.
  void SendLocalBatch(const cluster::hosts::Host& host, const collection::Snapshot& snapshot,
                      const nlohmann::ordered_json& payload) override;
  void BroadcastMetricBatch(cluster::metricstream::MetricBatchPayload batch) override;

  // Closes the consensus layer; the database stays open.
  Status Close() override;

  // Turns the consensus layer on now; a second activation is a successful no-op.
  Status ActivateRaft(const Context& ctx, cluster::raft::RaftConfig cfg);
  // The layer as the settings turn it on at start. A failure leaves the server running without
  // it and is shown as the boot error; a member tries again by itself (RetryBootStartOnce).
  void ActivateAtBoot(const cluster::raft::RaftConfig& cfg);
  // One turn of the loop that starts again a layer whose start at boot failed: when its time
  // has come it is started with the settings it failed with, and the next try is put off
  // further when that fails too. A layer switched on, or a node that left, meanwhile ends the
  // tries.
  void RetryBootStartOnce(const Context& ctx);
  // Run after every later successful activation (not one made before it was set).
  void SetPostActivateHook(std::function<void()> hook) override;
  cluster::raft::RaftConfig CurrentRaftConfig() const override;
  std::string RaftBootError() const;
  // This node's membership now, which decides where every replicated write goes: a member is
  // one whatever its layer does this moment, and says why its layer takes no writes.
  cluster::raft::MemberState MemberStateNow() const;
  // Why this member refuses writes now that its layer takes none; empty when it is in no
  // cluster or its layer runs.
  std::string PausedBecause() const;
  // The cluster transport key of the active layer, in its wire form.
  Result<std::string> TransportKey() const;
  // Starts the membership manager, the self-advertising loop and the secret reconciler once;
  // they follow whatever layer is active and end with the context (or the controller).
  void SetAppContext(const Context& ctx) override;
  // This node's entry in the peer catalog, submitted now; success without effect when it has
  // no URL to advertise or the layer is off.
  Status AdvertiseSelfNow(const Context& ctx);
  bool LogCaughtUp() const;
  // One pass of the token-secret reconciler (normally run by its loop).
  void ReconcileClusterSecret(const Context& ctx);
  // A node that has just joined: waits until the cluster's token secrets have reached it, adopts
  // them and advertises itself, so that the other members can reach it and see its
  // capabilities before the join is answered. Fails when the time is up first; the loops then
  // finish the work.
  Status SettleJoin(const Context& ctx);

  // Resets of the consensus layer. ResetRaftConfig clears the cluster settings in the settings
  // file and leaves the layer running; WipeRaftState deletes this node's consensus files and
  // starts it again as the only voter of a new log; ShutdownAndWipeRaft stops the layer and
  // deletes them (before joining another cluster); FactoryResetRaft does that and clears the
  // settings too.
  Status ResetRaftConfig();
  Status WipeRaftState(const Context& ctx);
  Status ShutdownAndWipeRaft();
  Status FactoryResetRaft();
  // Restarts the layer under a new consensus address and asks the other nodes to have the
  // leader record it; the address is saved once they have. A move the cluster did not take is
  // undone: the layer goes back to its address and the result says `reverted`. The result in its
  // JSON form. An error before the restart means nothing was changed; after it, that the layer
  // could not be started again at either address (it is then off).
  Result<nlohmann::ordered_json> ReattachNode(const Context& ctx, std::string addr);
  // This machine's primary address with the current consensus port; empty when unknown or the
  // same as the address advertised now.
  std::string SuggestReattachAddr() const;
  // The isolation detector's current alert.
  std::optional<cluster::hosts::NodeAlert> IsolationAlert() const;
  // What this node learnt of its membership when it heard no leader: that the cluster removed it,
  // or that the configuration its leader holds leaves it out (membership_watch.cpp).
  std::optional<cluster::hosts::NodeAlert> MembershipAlert() const;
  // The alert this machine reports about itself: the consensus files that cannot be written,
  // else the isolation detector's, else the stalled state machine's.
  std::optional<cluster::hosts::NodeAlert> OwnAlert() const;
  // For the health answer: whatever keeps this node from taking writes (health_problems.h).
  std::vector<platform::health::Problem> HealthProblems() const override;

  // Loads this node's signing key from the consensus data directory, made there when missing.
  void LoadNodeKey(const std::string& dir);
  BootSecretsResult BootstrapClusterSecrets(const Context& ctx, const std::string& jwt,
                                            const std::string& refresh) override;

  // The cross-cluster bridge (bridge.cpp). Rebuilds every bridge part for the settings and
  // restarts their tasks; fails while the layer is off. Nothing is written to the settings file.
  // `adopted`: the settings were taken over from the cluster's configuration, and follow it.
  Status ConfigureBridge(cluster::raft::RaftBridgeConfig bridge, const std::string& advertise_url,
                         bool adopted = false);
  // After an administrator saved this node's bridge settings: they go into the cluster's
  // configuration for the other nodes, now (the reconciler tries again when this fails).
  Status PublishSavedBridge(const Context& ctx);
  // The settings in force, each empty one filled from `file` (the settings file's values).
  struct BridgeSettingsView {
    std::string mode, secret;
    std::vector<std::string> seeds;
    std::string advertise_url;
  };
  BridgeSettingsView BridgeSettings(const BridgeSettingsView& file) const;
  // The running parts, or null; looked up anew for every request.
  std::shared_ptr<cluster::bridge::Receiver> GetBridgeReceiver() const;
  std::shared_ptr<cluster::bridge::Picker> GetBridgePicker() const;
  cluster::raft::FederationStatus FederationStatus(const Context& ctx) const;
  // This node receives as a hub, or its cluster's configuration makes the cluster one: then
  // every node records the shared entries in the same place of the log, whenever it takes the
  // hub's settings over, and whichever of them leads later serves the sites a whole global log.
  bool IsFederationHub() const override;
  // One pass of the bridge settings reconciler (normally run by the reconciler loop): a site
  // node that ships publishes its uplink in the cluster's configuration (the secret sealed), a
  // hub's node its receiving secret, and the others take them over.
  void ReconcileBridgeConfig(const Context& ctx);
  // mode, sender snapshot and receiving flag; null without a bridge.
  nlohmann::ordered_json BridgeInfo() const;

 private:
  // Tells the modules that this node is no longer a member.
  void LeftCluster();
  // SetAppContext's loops, each started once under activate_mu_.
  void StartAdvertiseLoop(const Context& loops_ctx);
  void StartIsolationDetector(const Context& loops_ctx);
  void StartStallAlertLoop(const Context& loops_ctx);
  void StartStorageWatch(const Context& loops_ctx);
  void StartDatabaseWatch(const Context& loops_ctx);
  void StartBootRetryLoop(const Context& loops_ctx);
  // Records a failed start of the layer at boot (or of its later try) and when it is tried
  // again, each wait longer than the last; the wait.
  std::chrono::seconds ScheduleBootRetry(const cluster::raft::RaftConfig& cfg, const Error& err);
  void StartMembershipWatch(const Context& loops_ctx);
  // One look of the membership watch: while this node hears no leader (or is not listed where
  // it listens), or when `ask_anyway`, the leader's view, the alert it gives, and the request to
  // be put back after an undone move.
  void WatchMembershipOnce(const Context& ctx, bool ask_anyway);
  void SetMembershipAlert(std::optional<cluster::hosts::NodeAlert> alert);
  // After a move undone without the cluster listing this node back: the watch asks the leader
  // to put it back at the address of `was` until the leader does.
  void RejoinAfterUndo(const cluster::raft::RaftConfig& was);
  // Puts OwnAlert on this machine's host entry, or clears it.
  void ShowOwnAlert();
  // A leader with another voter hands the leadership over: the new leader's id, empty when this
  // node did not lead or is the only voter. An error when the leadership stayed here.
  Result<std::string> HandOverLeadership();
  // Re-attaching: the layer shut down and started again with `cfg`; whether the configuration
  // this node holds lists it at `addr` (waiting a moment for it); the layer back on the
  // configuration `was` after a move that did not go through, and the answer that says so; the
  // new address in the settings file and the deployment controller's desired state.
  Status RestartLayer(const Context& ctx, const cluster::raft::RaftConfig& cfg,
                      cluster::raft::LayerPause why = cluster::raft::LayerPause::kMoving);
  bool ListedAt(const Context& ctx, const std::string& addr);
  Result<nlohmann::ordered_json> UndoReattach(const Context& ctx,
                                              const cluster::raft::RaftConfig& was,
                                              nlohmann::ordered_json result,
                                              const std::string& why);
  void PersistReattach(const std::string& addr, const std::string& url, const std::string& bind,
                       nlohmann::ordered_json& result);
  // After an undone move, with the layer back on `was`: reads the membership back from the
  // leader (asking it once to list this node at its address again when it does not) and sets
  // the answer's "error", "member" and "membership" from what it says.
  void ConfirmBackAt(const Context& ctx, const cluster::raft::RaftConfig& was,
                     const std::string& why, nlohmann::ordered_json& result);

  struct BridgeParts;

  // Takes activate_mu_; hands back the post-activation hook when a new layer was activated.
  Status ActivateGuarded(const Context& ctx, cluster::raft::RaftConfig cfg,
                         std::function<void()>& hook);
  // The same with activate_mu_ already held.
  Status ActivateLocked(const Context& ctx, cluster::raft::RaftConfig cfg,
                        std::function<void()>& hook);
  // The state machine's appliers and what they write, and the layer started with them;
  // activate_mu_ held.
  // This machine's identity as the collector reads it now; empty when it cannot be read.
  cluster::hosts::MachineIdentity OwnMachine();
  Result<cluster::raft::Activation> ActivateLayer(const Context& ctx,
                                                  const cluster::raft::RaftConfig& cfg);
  // With activate_mu_ held: closes the layer and puts the disabled service in its place.
  void ShutdownRaftLocked();
  // With activate_mu_ held: shuts down and deletes this node's consensus files.
  Status ShutdownAndWipeLocked();
  // What runs after an activation made outside ActivateRaft, without the lock.
  void AfterActivation(const std::function<void()>& hook);
  // Rows this node held before it led a cluster go into the log once it has caught up.
  void StartLeaderBackfill();
  void ReconcileConnectorBackfill(const Context& ctx);
  void RunSubsystemReconcilers(const Context& ctx);
  // Builds the sink, receiver and sender; activate_mu_ held.
  void BuildMetricStream(const cluster::raft::RaftConfig& cfg);
  std::string BatchDashboardURL() const;
  // The bridge's parts and tasks (bridge.cpp), under activate_mu_.
  void BuildBridgeLocked(const cluster::raft::RaftBridgeConfig& bridge,
                         const std::string& cluster_id, const std::string& node_id);
  void StartBridgeTasksLocked();
  // What a receiving node tells a site of its hub: its cluster, its nodes' dashboards, its
  // federation key and its authority resealed under the bridge secret.
  cluster::bridge::HubInfo OwnHubInfo(const Context& ctx, const std::string& bridge_secret);
  // A pushing site's pass after its hub was away: its own hosts backfilled, the shared records
  // and the mirror snapshot queued again on `sender`.
  void ReconcileUplink(const Context& ctx, const std::weak_ptr<cluster::bridge::Sender>& sender,
                       const cluster::bridge::SecretCodec& codec);
  // A shutdown of the layer: the parts are forgotten (the routes answer as without a bridge).
  void ForgetBridgePartsLocked();
  // httpclient::Do with the peer verified against this node's trust.
  std::function<Result<httpclient::Response>(const httpclient::Request&)> TrustedDo() const;
  // Publishes this node's own bridge settings where they differ from the stored ones (`forced`:
  // over a site's uplink too); the number of values submitted.
  Result<int> PublishOwnBridge(const Context& ctx, bool forced);
  // Whether this node of a hub or pair receives, and leads; for the federation status.
  std::vector<cluster::raft::FederationNode> ReceivingNodes(const Context& ctx) const;
  // A site's adoption of what its hub says of itself.
  Status ApplyHubInfo(const Context& ctx, const cluster::bridge::HubInfo& hub,
                      const std::string& bridge_secret);

  log::Logger logger_;
  db::Database& db_;
  platform::stream::Broker& broker_;
  cluster::raft::SwappableService& raft_;
  cluster::raft::Replicator& replicator_;
  module::TokenSecrets& secrets_;
  metrics::registry::Kinds& kinds_;
  cluster::hosts::Repository& hosts_;
  cluster::hosts::ApplierRepositories& host_appliers_;
  cluster::hosts::Service& host_service_;
  cluster::hosts::NodeAlertStore& node_alerts_;
  auth::users::UserRepository& users_;
  auth::users::TokenService& tokens_;
  connectors::registry::Repository& connectors_;
  const std::function<std::vector<cluster::raft::CommandSet>()> commands_;
  const cluster::raft::RaftConfig boot_;
  const std::string http_addr_;
  const std::string data_dir_;
  const std::string version_;
  const cluster::raft::CapabilityList capabilities_;
  const std::function<std::pair<std::string, std::string>()> identity_;
  platform::hostnet::View& network_;
  const std::chrono::nanoseconds metrics_persist_interval_;
  const std::function<void(const std::string&, const std::string&)> persist_identity_;
  const std::function<Status(const std::map<std::string, std::string>&)> write_env_;
  const std::function<Result<bool>(const std::string& ipv4)> request_ipv4_;
  const std::vector<cluster::metricstream::MemberSet> batch_members_;
  // How this node's batches are written and read.
  const cluster::metricstream::BatchFormat batch_format_;
  const std::vector<module::ClusterHooks> hooks_;
  cluster::hosts::Hearing* const hearing_;
  const std::unique_ptr<platform::tlsca::PeerTrust> trust_;

  // The one lock of the object: the layer, its remembered configuration and the parts built
  // for it.
  mutable std::mutex activate_mu_;
  // Whether this node belongs to a cluster, and why its layer is off while it does.
  MemberTracker member_;
  // What keeps this node's database from taking the cluster's writes, for the health answer;
  // renewed by the stall alert's loop.
  std::atomic<std::shared_ptr<const std::string>> db_problem_;
  cluster::raft::RaftConfig raft_cfg_snapshot_;
  bool raft_active_ = false;
  std::string raft_boot_error_;
  // The isolation detector, published once its loop starts.
  std::atomic<std::shared_ptr<cluster::raft::control::IsolationDetector>> isolation_;
  // The stalled state machine's alert, renewed by its loop while the stall lasts.
  std::atomic<std::shared_ptr<const cluster::hosts::NodeAlert>> stall_alert_;
  // The membership watch's alert, and the configuration an undone move returned to while the
  // leader does not list this node there yet.
  std::atomic<std::shared_ptr<const cluster::hosts::NodeAlert>> membership_alert_;
  std::atomic<std::shared_ptr<const cluster::raft::RaftConfig>> rejoin_at_;
  std::atomic<std::shared_ptr<const cluster::raft::NodeKey>> node_key_;
  // Set while ReattachNode runs: the node is listed at neither address for a moment by design.
  std::atomic<bool> moving_{false};
  // What keeps the layer from writing its files, published once its loop starts.
  std::atomic<std::shared_ptr<cluster::raft::StorageWatch>> storage_watch_;
  // The layer's start at boot that failed, and its next try.
  struct BootRetry {
    cluster::raft::RaftConfig cfg;
    std::chrono::seconds wait{0};
    std::chrono::system_clock::time_point next{};
    // "cannot write <dir>: <why>" when the engine's directory had no room for its log.
    std::string storage_fault;
  };
  mutable std::mutex boot_retry_mu_;
  std::optional<BootRetry> boot_retry_;
  // The appliers' repositories stamp rows with each command's time, so every node stores the
  // same times of change.
  std::unique_ptr<cluster::raft::CommandClock> command_clock_;
  std::shared_ptr<cluster::raft::FSM> raft_fsm_;
  // The metric stream, built at activation. The appliers' sink takes batches that reach the log.
  std::shared_ptr<cluster::metricstream::MetricSink> applier_sink_;
  std::unique_ptr<cluster::metricstream::MetricSink> metric_sink_;
  std::shared_ptr<cluster::metricstream::Receiver> metric_receiver_;
  std::shared_ptr<cluster::metricstream::Sender> metric_sender_;
  std::function<void()> post_activate_;
  bool loops_started_ = false;
  // Owned by the reconciler's thread alone.
  // Also set by the routes that start or join a cluster, beside the reconciler loop.
  std::atomic<bool> cluster_secret_log_asserted_ = false;
  bool connector_backfill_done_ = false;
  std::chrono::steady_clock::time_point bridge_reconcile_diag_at_{};
  std::shared_ptr<BridgeParts> bridge_;
  // Under activate_mu_: the bridge settings in force were taken over from the cluster's
  // configuration; and an administrator's save here still waits to be published.
  bool bridge_adopted_ = false;
  bool bridge_save_unpublished_ = false;
  std::optional<Context> app_ctx_;
  std::atomic<bool> fed_hub_{false};
  // Declared last: the loops stop, and are joined, before anything they use goes away.
  Canceler loops_cancel_;
  std::vector<std::jthread> cluster_loops_;
  std::mutex backfill_mu_;
  std::vector<std::jthread> backfill_tasks_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables that a database switch carries into the new database, parents first.
std::vector<module::CarriedTable> CarriedTables();

// Deletes what the consensus layer keeps in its data directory (its log store and the cluster
// transport key) and nothing else; a directory that does not exist is fine.
Status WipeRaftFiles(const std::string& dir);

}  // namespace keldra::app::clusternode
