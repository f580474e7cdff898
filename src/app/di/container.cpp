#include "app/di/container.h"

#include <unistd.h>

#include <atomic>

#include "app/config/names.h"
#include "app/connectorsraft/connectorsraft.h"
#include "app/database/database.h"
#include "app/database/migrate.h"
#include "app/retention/retention.h"
#include "auth/invitations/service.h"
#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "collection/after_collect.h"
#include "collection/loop.h"
#include "collection/snapshot_service.h"
#include "connectors/pbs/poller.h"
#include "connectors/pbs/prober.h"
#include "connectors/proxmox/poller.h"
#include "connectors/proxmox/prober.h"
#include "connectors/proxmox/samples.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/detector.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "connectors/wallpaper/service.h"
#include "lib/db/database.h"
#include "metrics/detail/store.h"
#include "metrics/registry/registry.h"
#include "netbird/account/agent_feed.h"
#include "netbird/account/distribution.h"
#include "netbird/account/host_facts.h"
#include "netbird/account/poller.h"
#include "netbird/account/prober.h"
#include "netbird/account/store.h"
#include "netbird/probe/runner.h"
#include "netbird/probe/store.h"
#include "netbird/view/check.h"
#include "netbird/view/service.h"
#include "platform/health/service.h"
#include "platform/hostnet/hostnet.h"
#include "platform/stream/broker.h"

namespace keldra::app::di {

namespace {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "node";
  return name;
}

}  // namespace

Container::Container(log::Logger logger)
    : logger_(std::move(logger)), broker_(std::make_unique<platform::stream::Broker>()) {}

Container::~Container() {
  // The cluster loops use everything else here: they end first.
  loops_cancel_();
  cluster_loops_.clear();
  // The NetBird poller hands its results to the probe runner, which is declared after it.
  if (netbird_poller_) netbird_poller_->Stop();
}

db::Database& Container::GetDB() { return *db_; }
metrics::registry::Kinds& Container::GetKinds() { return *kinds_; }
cluster::hosts::Service& Container::GetHostService() { return *host_service_; }
platform::hostnet::View& Container::GetHostNetwork() { return *host_network_; }
platform::health::Service& Container::GetHealthService() { return *health_service_; }
auth::users::TokenService& Container::GetTokenService() { return *token_service_; }
auth::users::UserService& Container::GetUserService() { return *user_service_; }
auth::invitations::Service& Container::GetInvitationService() { return *invitation_service_; }
connectors::Service& Container::GetConnectorService() { return *connector_service_; }
connectors::proxmox::Poller& Container::GetProxmoxPoller() { return *proxmox_poller_; }
netbird::Poller& Container::GetNetBirdPoller() { return *netbird_poller_; }
netbird::AgentFeed& Container::GetAgentFeed() { return *agent_feed_; }
netbird::probe::Runner& Container::GetProbeRunner() { return *probe_runner_; }
netbird::view::Service& Container::GetNetBirdViews() { return *netbird_views_; }
netbird::view::PeerChecker& Container::GetPeerChecker() { return *peer_checker_; }

connectors::Repository* Container::GetConnectorApplierStore(const Clock& command_clock) {
  // Its own lock: the activation asks for the store while it holds the activation lock.
  std::lock_guard lock(applier_stores_mu_);
  for (const auto& s : applier_connector_stores_) {
    if (s.clock == &command_clock) return s.repo.get();
  }
  auto repo = connectors::NewRepository(*db_, command_clock);
  auto* raw = repo.get();
  applier_connector_stores_.push_back({&command_clock, std::move(repo)});
  return raw;
}
connectors::pbs::Poller& Container::GetPBSPoller() { return *pbs_poller_; }
connectors::wallpaper::Service& Container::GetWallpaperService() { return *wallpaper_service_; }
platform::stream::Broker& Container::GetBroker() { return *broker_; }
collection::Service& Container::GetSystemService() { return *system_service_; }
collection::HistoricalMetricsService& Container::GetHistoricalMetricsService() {
  return *historical_metrics_;
}
retention::Service& Container::GetRetention() { return *retention_; }
cluster::raft::Service& Container::GetRaftService() { return *raft_swap_; }
cluster::raft::Replicator& Container::GetRaftReplicator() { return *replicator_; }

std::pair<std::string, std::string> Container::NodeIdentity() const {
  const cluster::raft::Status st = raft_swap_->Status();
  if (st.Enabled && !st.ClusterID.empty() && !st.NodeID.empty()) return {st.ClusterID, st.NodeID};
  const std::string host = HostName();
  return {"standalone-" + host, host};
}

bool Container::MayMintClusterState() const {
  if (!raft_swap_->Enabled()) return true;
  const cluster::raft::Status st = raft_swap_->Status();
  return raft_swap_->IsLeader() && st.CommitIndex != 0 && st.AppliedIndex >= st.CommitIndex;
}

std::string Container::CurrentClusterHMACSecret() const {
  std::lock_guard lock(activate_mu_);
  return jwt_secret_;
}

std::vector<std::string> Container::BootSecrets() const {
  std::lock_guard lock(activate_mu_);
  return {env_jwt_secret_};
}

void Container::SetClusterHMACSecret(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(activate_mu_);
  jwt_secret_ = std::move(secret);
  if (metric_sender_) metric_sender_->SetIntraSecret(jwt_secret_);
  if (metric_receiver_) metric_receiver_->SetIntraSecret(jwt_secret_);
}

Status Container::Close() {
  std::lock_guard lock(activate_mu_);
  if (!raft_swap_) return Ok();
  return raft_swap_->Close();
}

namespace {

// A connector poller's batch, as JSON, into the metric stream.
std::function<void(const Context&, const nlohmann::ordered_json&)> PollerBroadcast(Container* c) {
  return [c](const Context&, const nlohmann::ordered_json& json) {
    auto batch = cluster::metricstream::DecodeBatch(json.dump());
    if (batch) c->BroadcastMetricBatch(std::move(*batch));
  };
}

}  // namespace

Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, ContainerOptions options) {
  std::unique_ptr<Container> c(new Container(logger));
  c->jwt_secret_ = options.jwt_secret;
  c->env_jwt_secret_ = options.jwt_secret;
  c->seal_key_ = options.jwt_secret;
  c->env_refresh_secret_ = options.refresh_secret;

  auto db = database::Initialize(options.db_type, options.db_dsn);
  if (!db) return Fail(db.error());
  if (auto migrated = database::Migrate(**db); !migrated) return Fail(migrated.error());
  c->db_ = std::move(*db);
  db::Database& handle = *c->db_;
  c->raft_swap_ = cluster::raft::NewSwappableService();
  c->replicator_ = std::make_unique<cluster::raft::Replicator>(c->raft_swap_.get());
  c->host_replicator_ = std::make_unique<cluster::hosts::ClusterReplicator>(*c->replicator_);
  c->user_replicator_ = std::make_unique<auth::users::ClusterReplicator>(*c->replicator_);

  // One view of the machine's network for the network kind, the host registry and the
  // certificate names.
  c->host_network_ = std::make_unique<platform::hostnet::View>(
      platform::hostnet::Options{.host_trees = options.host_network});
  c->kinds_ = std::make_unique<metrics::registry::Kinds>(
      metrics::kind::Deps{.logger = logger,
                          .db = handle,
                          .roots = options.roots,
                          .host_root = options.host_root,
                          .network = c->host_network_.get(),
                          .traefik_dirs = options.traefik_dirs,
                          .nginx_dirs = options.nginx_dirs,
                          .settings = {{"docker", options.docker}}});

  c->host_repo_ =
      cluster::hosts::NewRepository(handle, {.host_owned = metrics::registry::HostOwnedTables()});
  c->node_alerts_ = cluster::hosts::NewNodeAlertStore(std::chrono::seconds(180));
  c->host_service_ = std::make_unique<cluster::hosts::HostService>(
      logger, *c->host_repo_,
      cluster::hosts::ServiceOptions{.settings = options.host,
                                     .view = c->host_network_.get(),
                                     .raft = c->host_replicator_.get(),
                                     .statics = c->kinds_.get(),
                                     .alerts = c->node_alerts_.get()});

  c->health_service_ = std::make_unique<platform::health::HealthService>(
      logger,
      [repo = c->host_repo_.get()](const Context& ctx,
                                   std::uint32_t id) -> Result<platform::health::HostLiveness> {
        auto host = repo->GetHostByID(ctx, id);
        if (!host && host.error().Is(db::kErrRecordNotFound)) {
          return Fail(platform::health::kErrUnknownHost);
        }
        if (!host) return Fail(host.error());
        return platform::health::HostLiveness{
            .ID = host->ID, .LastSeen = host->LastSeen, .BootTime = host->BootTime};
      },
      options.start_time);

  namespace users = auth::users;
  c->user_repo_ = users::NewUserRepository(handle);
  c->refresh_repo_ = users::NewRefreshTokenRepository(handle);
  c->token_service_ =
      users::NewTokenService(*c->refresh_repo_, options.jwt_secret, options.refresh_secret,
                             options.access_ttl, options.refresh_ttl);
  c->invitation_repo_ = auth::invitations::NewRepository(handle);
  c->invitation_service_ = auth::invitations::NewService(*c->invitation_repo_, logger);
  c->user_service_ = users::NewUserService(*c->user_repo_, c->token_service_.get(),
                                           *c->invitation_service_, c->user_replicator_.get());

  // Connector credentials are sealed under the cluster secret; data sealed before this node took
  // the cluster's secret still opens under its own, with a reminder (at most every 10 minutes)
  // to re-save it so that every node can open it.
  c->connector_repo_ = connectors::NewRepository(handle);
  c->connector_replicator_ = std::make_unique<connectorsraft::Replicator>(*c->replicator_);
  c->connector_cipher_ = std::make_unique<connectors::Cipher>(
      [raw = c.get()] { return raw->CurrentClusterHMACSecret(); });
  auto last_warning = std::make_shared<std::atomic<std::int64_t>>(0);
  c->connector_cipher_->WithFallbacks([raw = c.get()] { return raw->BootSecrets(); })
      .OnFallback([logger, last_warning] {
        std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        std::int64_t seen = last_warning->load();
        if (now - seen < 600 || !last_warning->compare_exchange_strong(seen, now)) return;
        logger.Warn(
            "connectors: a connector secret opened only with this node's boot secret, not the "
            "cluster secret — re-save that connector (admin → Connectors) so every node can read "
            "it");
      });
  c->detector_ = std::make_unique<connectors::Detector>(
      logger,
      connectors::DetectorOptions{
          .proc_root = options.roots.proc.empty() ? std::string("/proc") : options.roots.proc,
          .sys_root = options.roots.sys.empty() ? std::string("/sys") : options.roots.sys});
  c->proxmox_prober_ = std::make_unique<connectors::proxmox::Prober>();
  c->pbs_prober_ = std::make_unique<connectors::pbs::Prober>();
  c->pexels_client_ = std::make_unique<connectors::wallpaper::Client>(options.pexels_api_base);
  c->pexels_searcher_ = std::make_unique<connectors::wallpaper::ClientSearcher>(*c->pexels_client_);
  c->wallpaper_service_ = std::make_unique<connectors::wallpaper::Service>(
      logger, *c->connector_repo_, *c->connector_cipher_, *c->pexels_searcher_);
  c->connector_service_ = std::make_unique<connectors::Service>(
      logger, *c->connector_repo_, *c->host_repo_, *c->connector_cipher_, *c->proxmox_prober_,
      connectors::ServiceOptions{.detector = c->detector_.get(),
                                 .pbs_prober = c->pbs_prober_.get(),
                                 .pexels_prober = c->pexels_client_.get(),
                                 .raft = c->connector_replicator_.get(),
                                 .auto_connect = options.proxmox_auto_connect});
  c->proxmox_samples_ = connectors::proxmox::NewSampleStore(handle);
  c->proxmox_poller_ =
      std::make_unique<connectors::proxmox::Poller>(connectors::proxmox::PollerDeps{
          .logger = logger,
          .connectors = *c->connector_repo_,
          .cipher = *c->connector_cipher_,
          .hosts = *c->host_repo_,
          .detector = c->detector_.get(),
          .raft = c->connector_replicator_.get(),
          // With the layer on and no pinned owner rule yet, the leader alone polls.
          .is_leader = [swap = c->raft_swap_.get()] { return swap->IsLeader(); },
          .samples = c->proxmox_samples_.get(),
          .publish =
              [broker = c->broker_.get()](std::string m) {
                broker->Publish(std::make_shared<const std::string>(std::move(m)));
              },
          .broadcast = PollerBroadcast(c.get())});
  c->pbs_details_ = std::make_unique<metrics::detail::Store>(&handle);
  c->pbs_poller_ = std::make_unique<connectors::pbs::Poller>(connectors::pbs::PollerDeps{
      .logger = logger,
      .connectors = *c->connector_repo_,
      .cipher = *c->connector_cipher_,
      .hosts = *c->host_repo_,
      .samples = c->proxmox_samples_.get(),
      .publish =
          [broker = c->broker_.get()](std::string m) {
            broker->Publish(std::make_shared<const std::string>(std::move(m)));
          },
      .broadcast = PollerBroadcast(c.get()),
      .details = c->pbs_details_.get()});
  // NetBird. The poller's and the agent feed's Outgoing members and the presence stamp join the
  // metric batch once the cluster's metric stream exists; until then snapshots and agent reports
  // stay on the node that made them.
  c->netbird_store_ = std::make_unique<netbird::Store>(&handle);
  c->agent_store_ = std::make_unique<netbird::AgentStore>(&handle);
  // The connector test matches peers as the views do; the views are built below, before any
  // request can reach the prober.
  c->netbird_prober_ = std::make_unique<netbird::Prober>(
      [raw = c.get()](const Context& ctx) { return raw->netbird_views_->HostFactsOf(ctx); },
      [raw = c.get()](const Context& ctx, const std::vector<netbird::Peer>& peers,
                      const std::vector<netbird::HostFacts>& facts) {
        return raw->netbird_views_->MatchPeersFor(ctx, peers, facts);
      });
  c->connector_service_->SetNetBirdProber(c->netbird_prober_.get());
  // Which node polls a connector: without a cluster this one; in a cluster the pinned node when
  // it is this one, else the leader, else the first member by id. No liveness of other members
  // is known here, so a node pinned elsewhere counts as away.
  auto poller_view = [raw = c.get()] {
    const cluster::raft::Status st = raw->raft_swap_->Status();
    if (!st.Enabled || st.NodeID.empty()) {
      return connectors::PollerView{.Standalone = true, .Self = raw->NodeIdentity().second};
    }
    connectors::PollerView view{.Self = st.NodeID, .Leader = st.LeaderID};
    for (const auto& p : st.Peers) view.Members.push_back(p.ID);
    return view;
  };
  auto owns = [poller_view](const connectors::Connector& conn) {
    connectors::PollerView view = poller_view();
    return connectors::PollerOf(view, conn) == view.Self;
  };
  c->probe_store_ = std::make_unique<netbird::probe::Store>(&handle);
  {
    auto [checker, roots] = netbird::probe::Checker::WithExtraRoots(
        config::var::kNetBirdProbeCAFile, options.netbird_probes.ca_file);
    if (!roots) logger.Warn("netbird probe: extra CA bundle ignored", {{"error", roots.error()}});
    c->probe_runner_ = std::make_unique<netbird::probe::Runner>(netbird::probe::RunnerDeps{
        .logger = logger,
        .store = c->probe_store_.get(),
        .identity =
            [raw = c.get()] {
              auto [site, node] = raw->NodeIdentity();
              return netbird::probe::Identity{node, site};
            },
        .plan = netbird::probe::NewProbePlanner(*c->connector_repo_, owns, *c->netbird_store_),
        .extra_relays = [raw = c.get()] { return raw->agent_feed_->ExtraRelays(); },
        .checker = std::make_shared<const netbird::probe::Checker>(std::move(checker)),
        .infra_every = options.netbird_probes.infra_every,
        .service_every = options.netbird_probes.service_every,
        .cloud = options.netbird_probes.cloud});
  }
  c->netbird_poller_ = std::make_unique<netbird::Poller>(
      netbird::PollerDeps{.logger = logger,
                          .connectors = *c->connector_repo_,
                          .cipher = *c->connector_cipher_,
                          .store = *c->netbird_store_,
                          .owns = owns,
                          .probes = c->probe_runner_.get(),
                          .interval = options.netbird_poll_interval});
  if (!options.netbird_agents_file.empty()) {
    c->agent_runtime_ = std::make_unique<netbird::AgentFileRuntime>(options.netbird_agents_file);
  }
  c->agent_feed_ =
      std::make_unique<netbird::AgentFeed>(logger, *c->agent_store_, c->agent_runtime_.get());
  c->netbird_presence_ = std::make_unique<netbird::Distribution>();
  c->presence_gate_ = std::make_unique<netbird::PresenceGate>();
  c->agent_feed_->SetManagement([repo = c->connector_repo_.get()] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto rows = repo->List(ctx);
    if (!rows) return std::string();
    for (const auto& r : *rows) {
      if (r.Type == connectors::kTypeNetBird && r.Enabled) return r.Endpoint;
    }
    return std::string();
  });
  // The NetBird views read everything afresh on each request. The mesh membership that would
  // name this node's own peer does not exist yet, so no peer is pinned to this machine.
  c->netbird_views_ = netbird::view::NewService(netbird::view::ViewDeps{
      .DB = &handle,
      .Connectors = c->connector_repo_.get(),
      .HostRepo = c->host_repo_.get(),
      .Store = c->netbird_store_.get(),
      .PollerInfo = poller_view,
      .Probes = c->probe_store_.get(),
      .Site = [raw = c.get()] { return raw->NodeIdentity().first; },
      .NodeHost = [raw = c.get()](const Context&, const std::string& site,
                                  const std::string& node) -> std::optional<std::uint64_t> {
        auto [own_site, own_node] = raw->NodeIdentity();
        if (site == own_site && node == own_node) return 1;
        return std::nullopt;
      },
      .Agents = c->agent_store_.get(),
      .NodeID = [raw = c.get()] { return raw->NodeIdentity().second; },
      .Dist = c->netbird_presence_.get(),
      .CloudManagementHost = options.netbird_probes.cloud.Management,
      .CloudDashboard = options.netbird_dashboard});
  c->peer_checker_ = std::make_unique<netbird::view::PeerChecker>(netbird::view::CheckDeps{
      .View = c->netbird_views_.get(),
      .Agents = c->agent_store_.get(),
      .Hosts = [hosts = c->host_repo_.get()](
                   const Context& ctx, std::uint64_t id) { return hosts->GetHostByID(ctx, id); },
      .LocalHostID = cluster::hosts::kLocalHostID,
      .Refresh = [feed = c->agent_feed_.get()](const Context& ctx) -> Status {
        feed->Collect(ctx, std::chrono::system_clock::now());
        return Ok();
      },
      .Dial = [](const Context& ctx, const std::string& address) -> Status {
        auto r = netbird::probe::Checker().TCPConnect(ctx, address);
        if (r.OK) return Ok();
        return Fail(Error(r.Error));
      }});
  c->connector_service_->SetSyncTrigger([proxmox = c->proxmox_poller_.get(),
                                         pbs = c->pbs_poller_.get(),
                                         netbird = c->netbird_poller_.get()] {
    proxmox->TriggerSync();
    pbs->TriggerSync();
    netbird->TriggerSync();
  });
  c->connector_service_->SetPollerInfo(poller_view);

  // The snapshot of all kinds at once, and the loop that collects and stores it. After every
  // cycle the hook publishes the snapshot on the live stream and runs the retention work that is
  // due; it exists before the loop that calls it.
  c->retention_ = retention::NewService(
      handle, logger, options.retention_days,
      [repo = c->refresh_repo_.get()](const Context& ctx) { return repo->DeleteExpired(ctx); },
      {.metric = metrics::registry::RetainedTables(),
       .host_owned = metrics::registry::HostOwnedTableNames()});
  c->system_service_ = collection::NewService(logger, c->kinds_->SnapshotParts(),
                                              {.fresh_window = options.fresh_window});
  c->after_collect_ = std::make_unique<collection::AfterCollect>(
      logger, *c->host_service_, options.app_ctx,
      collection::AfterCollectSeams{
          .publish = [broker = c->broker_.get()](
                         std::shared_ptr<const std::string> m) { broker->Publish(std::move(m)); },
          .send_batch =
              [raw = c.get()](const cluster::hosts::Host& host,
                              const collection::Snapshot& snapshot,
                              const nlohmann::ordered_json& payload) {
                raw->SendLocalBatch(host, snapshot, payload);
              },
          .retention = [retention =
                            c->retention_.get()](const Context& ctx) { retention->RunDue(ctx); }});
  c->historical_metrics_ = collection::NewHistoricalMetricsService(
      logger, *c->system_service_, *c->host_service_, {.after_collect = c->after_collect_->Func()});

  // The consensus layer, when the settings turn it on. A failure leaves the server running
  // without it and is shown as the boot error.
  c->http_addr_ = options.http_addr;
  c->metrics_persist_interval_ = options.metrics_persist_interval;
  c->persist_identity_ = options.persist_identity;
  c->write_env_ = options.write_env;
  if (options.raft.Enabled) {
    if (auto st = c->ActivateRaft(Context::Background(), options.raft); !st) {
      c->raft_boot_error_ = st.error().Message();
      logger.Warn("raft: boot-time activation failed; continuing with Raft disabled",
                  {{"error", st.error()},
                   {"node_id", options.raft.NodeID},
                   {"bind_addr", options.raft.BindAddr},
                   {"advertise", options.raft.AdvertiseAddr},
                   {"hint",
                    "check the address is free (e.g. lsof -i :7000) or edit .env / use the admin "
                    "panel to reconfigure"}});
    }
  }
  return c;
}

}  // namespace keldra::app::di
