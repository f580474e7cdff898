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

#include "app/accounts/module.h"
#include "app/collectionloop/module.h"
#include "app/hostmetrics/module.h"
#include "app/hosts/module.h"
#include "app/integrations/module.h"
#include "app/module/module.h"
#include "app/netbirdwatch/module.h"
#include "cluster/hosts/node_alert.h"
#include "cluster/hosts/settings.h"
#include "cluster/raft/options.h"
#include "connectors/registry/settings.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "metrics/docker/settings.h"
#include "metrics/kind/hostfiles.h"
#include "netbird/probe/settings.h"
#include "platform/hostnet/settings.h"

namespace keldra {
class Clock;
}  // namespace keldra
namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::stream {
class Broker;
}  // namespace keldra::platform::stream
namespace keldra::cluster::hosts {
struct Host;
}  // namespace keldra::cluster::hosts
namespace keldra::cluster::raft {
class Service;
class SwappableService;
class Replicator;
class ConnectorStore;
class FSM;
class CommandClock;
struct FederationStatus;
}  // namespace keldra::cluster::raft
namespace keldra::cluster::bridge {
class Receiver;
class Picker;
struct HubInfo;
}  // namespace keldra::cluster::bridge
namespace keldra::cluster::raft::control {
class IsolationDetector;
}  // namespace keldra::cluster::raft::control
namespace keldra::cluster::metricstream {
class MetricSink;
class Receiver;
class Sender;
struct MetricBatchPayload;
}  // namespace keldra::cluster::metricstream
namespace keldra::collection {
struct Snapshot;
}  // namespace keldra::collection
namespace keldra::auth::users {
class UserRepository;
class RefreshTokenRepository;
class PasskeyRepository;
}  // namespace keldra::auth::users

namespace keldra::app::di {

// What the composition root is built from.
struct ContainerOptions {
  std::string db_type;  // "sqlite" or "postgres"
  std::string db_dsn;
  std::string jwt_secret;
  std::string refresh_secret;
  // The process's start (uptime).
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  // Where this machine's /proc and /sys are (the host's, inside a container).
  metrics::kind::Roots roots;
  std::vector<std::string> traefik_dirs;
  std::vector<std::string> nginx_dirs;
  // HOST_ROOT as configured: the host's root file system for the disk totals.
  std::string host_root;
  // Token lifetimes; the defaults of one hour and 90 days.
  std::chrono::nanoseconds access_ttl = std::chrono::hours(1);
  std::chrono::nanoseconds refresh_ttl = std::chrono::hours(2160);
  // Settings asked again while the server runs; nothing set when empty.
  cluster::hosts::SettingsSource host;
  platform::hostnet::HostTreesSource host_network;
  ::keldra::metrics::docker::SettingsSource docker;
  // The application context: the work that collection starts ends when it is cancelled.
  Context app_ctx = Context::Background();
  // Days of metric history to keep; the default of 30 when not positive.
  int retention_days = 0;
  // The hypervisor attached at start.
  connectors::AutoConnectSettings proxmox_auto_connect;
  std::chrono::nanoseconds netbird_poll_interval = std::chrono::seconds(60);
  // Where the deployment controller leaves the status of this machine's NetBird agents; no
  // agents are reported when empty.
  std::string netbird_agents_file;
  netbird::probe::Options netbird_probes;
  std::string netbird_dashboard;  // the hosted NetBird dashboard's origin, for peer links
  std::string pexels_api_base;    // the photo search API of the wallpaper
  // How long the current-metrics endpoint serves the latest snapshot again; the collection's
  // default when not positive.
  std::chrono::nanoseconds fresh_window{0};
  // How often this machine is collected once the loop starts (METRICS_INTERVAL).
  std::chrono::nanoseconds metrics_interval{0};
  // How often another node's samples of a host are stored (METRICS_PERSIST_INTERVAL).
  std::chrono::nanoseconds metrics_persist_interval = std::chrono::seconds(30);
  // The consensus layer as configured; activated at construction when enabled.
  cluster::raft::RaftConfig raft;
  // The HTTP listen address (ADDR): its port completes a URL derived from the Raft address.
  std::string http_addr;
  // Records a cluster identity the layer was activated with in the settings file (cluster id,
  // node id), so that the next start runs the same node; absent in tests.
  std::function<void(const std::string& cluster_id, const std::string& node_id)> persist_identity;
  // Sets variables of the settings file (an empty value clears one); absent in tests.
  std::function<Status(const std::map<std::string, std::string>&)> write_env;
};

// The composition root: the database handle, one module per subsystem in the order they are
// built, and the consensus layer as every module sees it. Built once at start; what its getters
// hand out lives as long as it does.
class Container {
 public:
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const log::Logger& GetLogger() const { return logger_; }
  db::Database& GetDB();
  platform::stream::Broker& GetBroker();

  // The modules, in the order they are built: each receives those before it that it uses.
  hostmetrics::Module& HostMetrics() { return *metrics_; }
  hosts::Module& Hosts() { return *hosts_; }
  accounts::Module& Accounts() { return *accounts_; }
  integrations::Module& Connectors() { return *connectors_; }
  netbirdwatch::Module& NetBird() { return *netbird_; }
  collectionloop::Module& Collection() { return *collection_; }
  // The modules' background tasks: started by the server once it is ready, stopped in reverse
  // before the modules go.
  module::Tasks& Tasks() { return tasks_; }

  // The connector table as the consensus layer's appliers write it (AppliersDeps::ConnectorRepo),
  // its rows stamped by `command_clock`, which must be the appliers' clock (AppliersDeps::Clock).
  cluster::raft::ConnectorStore* GetConnectorApplierStore(const Clock& command_clock);

  cluster::raft::Service& GetRaftService();
  cluster::raft::Replicator& GetRaftReplicator();

  // This node's identity: the cluster and node id while the consensus layer runs with both set;
  // otherwise "standalone-<host>" and the host name ("node" when it is unknown).
  std::pair<std::string, std::string> NodeIdentity() const;
  // True while the consensus layer is off; otherwise only on a caught-up leader.
  bool MayMintClusterState() const;
  // The access-token signing secret in force, and the one the environment gave at start.
  std::string CurrentClusterHMACSecret() const;
  std::vector<std::string> BootSecrets() const;
  void SetClusterHMACSecret(std::string secret);
  // A server started without token secrets gets these as its start-up pair (and signs with them
  // until the cluster's arrive); false, and nothing changes, when it already has a pair.
  bool SetMissingBootSecrets(const std::string& jwt_secret, const std::string& refresh_secret);

  // The metric stream: its receiver once the consensus layer has been activated, else null.
  std::shared_ptr<cluster::metricstream::Receiver> GetMetricReceiver() const;
  // Sends this machine's batch after a collection (the collection hook's seam), and a connector
  // poller's batch; both are dropped while the stream does not exist.
  void SendLocalBatch(const cluster::hosts::Host& host, const collection::Snapshot& snapshot,
                      const nlohmann::ordered_json& payload);
  void BroadcastMetricBatch(cluster::metricstream::MetricBatchPayload batch);

  // Closes the consensus layer; the database stays open.
  Status Close();

  // The cluster half: activation, its remembered configuration and boot error, the loops.
  // Turns the consensus layer on now; a second activation is a successful no-op.
  Status ActivateRaft(const Context& ctx, cluster::raft::RaftConfig cfg);
  // Run after every later successful activation (not one made before it was set).
  void SetPostActivateHook(std::function<void()> hook);
  cluster::raft::RaftConfig CurrentRaftConfig() const;
  std::string RaftBootError() const;
  // The cluster transport key of the active layer, in its wire form.
  Result<std::string> TransportKey() const;
  // Starts the membership manager, the self-advertising loop and the secret reconciler once;
  // they follow whatever layer is active and end with the context (or the container).
  void SetAppContext(const Context& ctx);
  // This node's entry in the peer catalog, submitted now; success without effect when it has
  // no URL to advertise or the layer is off.
  Status AdvertiseSelfNow(const Context& ctx);
  // True while the layer is off; otherwise once this node has applied up to the commit index.
  bool LogCaughtUp() const;
  // One pass of the token-secret reconciler (normally run by its loop).
  void ReconcileClusterSecret(const Context& ctx);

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
  // leader record it; the result in its JSON form. An error means nothing was changed.
  Result<nlohmann::ordered_json> ReattachNode(const Context& ctx, std::string addr);
  // This machine's primary address with the current consensus port; empty when unknown or the
  // same as the address advertised now.
  std::string SuggestReattachAddr() const;
  // The isolation detector's current alert.
  std::optional<cluster::hosts::NodeAlert> IsolationAlert() const;

  // At start, with the layer configured: the token secrets the cluster shares when its
  // configuration holds them, else the local pair (which a leader first puts into the log). A
  // failed seeding answers the local pair with its error.
  struct BootSecretsResult {
    std::string jwt, refresh;
    Status err;
  };
  BootSecretsResult BootstrapClusterSecrets(const Context& ctx, const std::string& jwt,
                                            const std::string& refresh);

  // The cross-cluster bridge (bridge.cpp). Rebuilds every bridge part for the settings and
  // restarts their tasks; fails while the layer is off. Nothing is written to the settings file.
  Status ConfigureBridge(cluster::raft::RaftBridgeConfig bridge, const std::string& advertise_url);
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
  bool IsFederationHub() const { return fed_hub_.load(); }
  // One pass of the uplink reconciler (normally run by the reconciler loop): a site node that
  // ships publishes its uplink in the cluster's configuration (the secret sealed), the others
  // take it over.
  void ReconcileBridgeConfig(const Context& ctx);
  // mode, sender snapshot and receiving flag; null without a bridge.
  nlohmann::ordered_json BridgeInfo() const;

 private:
  friend Result<std::unique_ptr<Container>> NewContainer(log::Logger logger,
                                                         ContainerOptions options);
  // Takes activate_mu_; hands back the post-activation hook when a new layer was activated.
  Status ActivateGuarded(const Context& ctx, cluster::raft::RaftConfig cfg,
                         std::function<void()>& hook);
  // The same with activate_mu_ already held.
  Status ActivateLocked(const Context& ctx, cluster::raft::RaftConfig cfg,
                        std::function<void()>& hook);
  // With activate_mu_ held: closes the layer and puts the disabled service in its place.
  void ShutdownRaftLocked();
  // With activate_mu_ held: shuts down and deletes this node's consensus files.
  Status ShutdownAndWipeLocked();
  // What runs after an activation made outside ActivateRaft, without the lock.
  void AfterActivation(const std::function<void()>& hook);
  explicit Container(log::Logger logger);
  // The cluster half's settings, and the layer activated when they turn it on.
  void StartCluster(const ContainerOptions& o);
  // A connector poller's batch, as JSON, into the metric stream.
  void BroadcastPollerBatch(const Context& ctx, const nlohmann::ordered_json& json);
  struct BridgeParts;

  log::Logger logger_;
  // Declared first so that it is destroyed last: live streams still finishing on the HTTP
  // server's threads unsubscribe from it.
  std::unique_ptr<platform::stream::Broker> broker_;
  std::unique_ptr<db::Database> db_;

  std::shared_ptr<cluster::raft::SwappableService> raft_swap_;
  std::unique_ptr<cluster::raft::Replicator> replicator_;

  // The modules in build order, so that each goes before those it uses.
  std::unique_ptr<hostmetrics::Module> metrics_;
  std::unique_ptr<hosts::Module> hosts_;
  std::unique_ptr<accounts::Module> accounts_;
  std::unique_ptr<integrations::Module> connectors_;
  std::unique_ptr<netbirdwatch::Module> netbird_;
  std::unique_ptr<collectionloop::Module> collection_;
  module::Tasks tasks_;

  // The one lock of the object: the current cluster secret (and later the cluster-layer
  // objects).
  mutable std::mutex activate_mu_;
  std::string jwt_secret_;
  std::string env_jwt_secret_;
  // The start-up secret the cluster's token secrets are sealed under at rest. Its own lock: the
  // appliers read it while an activation may hold activate_mu_.
  mutable std::mutex seal_mu_;
  std::string seal_key_;
  std::string SealKey() const;
  // Rows this node held before it led a cluster go into the log once it has caught up.
  void StartLeaderBackfill();
  void ReconcileConnectorBackfill(const Context& ctx);
  std::string env_refresh_secret_;

  // Cluster half, under activate_mu_.
  cluster::raft::RaftConfig raft_cfg_snapshot_;
  bool raft_active_ = false;
  std::string raft_boot_error_;
  std::string http_addr_;
  std::function<void(const std::string&, const std::string&)> persist_identity_;
  std::function<Status(const std::map<std::string, std::string>&)> write_env_;
  // The isolation detector, published once its loop starts.
  std::atomic<std::shared_ptr<cluster::raft::control::IsolationDetector>> isolation_;
  std::unique_ptr<cluster::raft::CommandClock> command_clock_;
  std::unique_ptr<auth::users::UserRepository> applier_users_;
  std::unique_ptr<auth::users::RefreshTokenRepository> applier_refresh_;
  std::unique_ptr<auth::users::PasskeyRepository> applier_passkeys_;
  std::unique_ptr<cluster::hosts::Repository> applier_hosts_;
  std::shared_ptr<cluster::raft::FSM> raft_fsm_;
  // The metric stream, built at activation. The appliers' sink takes batches that reach the log.
  std::chrono::nanoseconds metrics_persist_interval_{0};
  std::shared_ptr<cluster::metricstream::MetricSink> applier_sink_;
  std::unique_ptr<cluster::metricstream::MetricSink> metric_sink_;
  std::shared_ptr<cluster::metricstream::Receiver> metric_receiver_;
  std::shared_ptr<cluster::metricstream::Sender> metric_sender_;
  // Builds the sink, receiver and sender; activate_mu_ held.
  void BuildMetricStream(const cluster::raft::RaftConfig& cfg);
  std::string BatchDashboardURL() const;
  std::function<void()> post_activate_;
  bool loops_started_ = false;
  // Owned by the reconciler's thread alone.
  bool cluster_secret_log_asserted_ = false;
  bool connector_backfill_done_ = false;
  // The bridge's parts and tasks (bridge.cpp), under activate_mu_; its own deleter, so that the
  // type stays out of this header.
  void BuildBridgeLocked(const cluster::raft::RaftBridgeConfig& bridge,
                         const std::string& cluster_id, const std::string& node_id);
  void StartBridgeTasksLocked();
  // A shutdown of the layer: the parts are forgotten (the routes answer as without a bridge).
  void ForgetBridgePartsLocked();
  // A site's adoption of what its hub says of itself.
  Status ApplyHubInfo(const Context& ctx, const cluster::bridge::HubInfo& hub,
                      const std::string& bridge_secret);
  std::shared_ptr<BridgeParts> bridge_;
  std::optional<Context> app_ctx_;
  std::atomic<bool> fed_hub_{false};
  // Owned by the reconciler's thread alone.
  std::chrono::steady_clock::time_point bridge_reconcile_diag_at_{};
  // Declared last: the loops stop, and are joined, before anything they use goes away.
  Canceler loops_cancel_;
  std::vector<std::jthread> cluster_loops_;
  std::mutex backfill_mu_;
  std::vector<std::jthread> backfill_tasks_;
};

// Deletes what the consensus layer keeps in its data directory (its log store and the cluster
// transport key) and nothing else; a directory that does not exist is fine.
Status WipeRaftFiles(const std::string& dir);

// Opens and migrates the database and builds every repository and core service. Fails only when
// the database cannot be opened or migrated.
Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, ContainerOptions options);

}  // namespace keldra::app::di
