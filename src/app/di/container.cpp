#include "app/di/container.h"

#include <functional>

#include "app/database/database.h"
#include "app/database/migrate.h"
#include "cluster/hosts/entities.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "connectors/registry/cipher.h"
#include "gateway/engine/acme_replica.h"
#include "gateway/engine/materializer.h"
#include "lib/db/database.h"
#include "metrics/registry/registry.h"
#include "netbird/mesh/engine.h"
#include "platform/stream/broker.h"

namespace keldra::app::di {

Container::Container(log::Logger logger)
    : logger_(std::move(logger)), broker_(std::make_unique<platform::stream::Broker>()) {}

Container::~Container() {
  // The pollers and feeds stop before the modules go; the controller, declared last, goes first.
  tasks_.Stop();
}

db::Database& Container::GetDB() { return *db_; }

std::string Container::MeshPeer(const Context& ctx) {
  netbirdmesh::Module* mesh = mesh_published_.load();
  return mesh == nullptr ? std::string() : mesh->Engine().LocalPeerID(ctx);
}
platform::stream::Broker& Container::GetBroker() { return *broker_; }
cluster::raft::Service& Container::GetRaftService() { return *raft_swap_; }
cluster::raft::Replicator& Container::GetRaftReplicator() { return *replicator_; }
connectors::registry::Repository* Container::GetConnectorApplierStore(const Clock& command_clock) {
  return connectors_->ApplierStore(command_clock);
}

// What each module is built from: the options it reads and the modules before it that it uses.
struct Wiring {
  static hostmetrics::Deps Metrics(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .roots = o.roots,
            .host_root = o.host_root,
            .traefik_dirs = o.traefik_dirs,
            .nginx_dirs = o.nginx_dirs,
            .host_network = o.host_network,
            .docker = o.docker};
  }

  static hosts::Deps Hosts(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .settings = o.host,
            .network = c.metrics_->Network(),
            .raft = *c.replicator_,
            .statics = c.metrics_->Kinds(),
            .start_time = o.start_time};
  }

  static accounts::Deps Accounts(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .replicator = *c.replicator_,
            .jwt_secret = o.jwt_secret,
            .refresh_secret = o.refresh_secret,
            .access_ttl = o.access_ttl,
            .refresh_ttl = o.refresh_ttl,
            .secret = [s = c.secrets_.get()] { return s->Current(); },
            .boot_secrets = [s = c.secrets_.get()] { return s->Boot(); }};
  }

  static integrations::Deps Connectors(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .broker = *c.broker_,
            .raft = *c.raft_swap_,
            .replicator = *c.replicator_,
            .hosts = c.hosts_->Repo(),
            .secret = [s = c.secrets_.get()] { return s->Current(); },
            .boot_secrets = [s = c.secrets_.get()] { return s->Boot(); },
            .node_name =
                [raft = c.raft_swap_.get()] { return clusternode::NodeIdentity(*raft).second; },
            .roots = o.roots,
            .pexels_api_base = o.pexels_api_base,
            .proxmox_auto_connect = o.proxmox_auto_connect,
            // Only on a server that has been set up: the credential is sealed under the
            // token-signing secret.
            .attach_at_start = !o.jwt_secret.empty(),
            .broadcast =
                [&c](const Context&, cluster::metricstream::MetricBatchPayload batch) {
                  c.Cluster().BroadcastMetricBatch(std::move(batch));
                }};
  }

  static netbirdwatch::Deps NetBird(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .connectors = *c.connectors_,
            .hosts = c.hosts_->Repo(),
            .identity = [raft = c.raft_swap_.get()] { return clusternode::NodeIdentity(*raft); },
            .poll_interval = o.netbird_poll_interval,
            .agents_file = o.netbird_agents_file,
            // The mesh module, built right after this one, answers once it is published.
            .agents =
                [&c](const Context& ctx) {
                  netbirdmesh::Module* mesh = c.mesh_published_.load();
                  return mesh == nullptr ? std::vector<netbird::Agent>{} : mesh->Agents(ctx);
                },
            .refresh_agents =
                [&c](const Context& ctx) {
                  netbirdmesh::Module* mesh = c.mesh_published_.load();
                  return mesh == nullptr ? Ok() : mesh->RefreshAgents(ctx);
                },
            .local_peer = [&c](const Context& ctx) { return c.MeshPeer(ctx); },
            .probes = o.netbird_probes,
            .dashboard = o.netbird_dashboard};
  }

  static netbirdmesh::Deps Mesh(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .connectors = *c.connectors_,
            .netbird = *c.netbird_,
            .hosts = c.hosts_->Repo(),
            .identity = [raft = c.raft_swap_.get()] { return clusternode::NodeIdentity(*raft); },
            .in_container = o.in_container,
            .managed_externally = o.managed_externally,
            .data_dir = o.data_dir,
            .db_type = o.db_type,
            .db_dsn = o.db_dsn,
            .host_root = o.host_root,
            .options = o.netbird_mesh};
  }

  static backups::Deps AppBackup(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .connectors = *c.connectors_,
            .replicator = *c.replicator_,
            .identity = [raft = c.raft_swap_.get()] { return clusternode::NodeIdentity(*raft); },
            .data_dir = o.data_dir,
            .db_type = o.db_type,
            .db_dsn = o.db_dsn,
            .host_root = o.host_root,
            .stack_host_dir = o.stack_host_dir,
            .restic = o.restic,
            .docker = o.docker,
            .in_container = o.in_container,
            .managed_externally = o.managed_externally};
  }

  static collectionloop::Deps Collection(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .kinds = c.metrics_->Kinds(),
            .hosts = c.hosts_->Service(),
            .broker = *c.broker_,
            .refresh_tokens = c.accounts_->RefreshTokens(),
            .send_batch =
                [&c](const cluster::hosts::Host& host, const collection::Snapshot& snapshot,
                     const nlohmann::ordered_json& payload) {
                  c.Cluster().SendLocalBatch(host, snapshot, payload);
                },
            .app_ctx = o.app_ctx,
            .retention_days = o.retention_days,
            .fresh_window = o.fresh_window,
            .intervals = {.interval = o.metrics_interval,
                          .persist_interval = o.metrics_persist_interval}};
  }

  static gateway::Deps Gateway(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .replicator = *c.replicator_,
            .hosts = c.hosts_->Repo(),
            .data_dir = o.gateway_data_dir,
            .db_type = o.db_type,
            .db_dsn = o.db_dsn,
            .settings = o.gateway,
            .docker = o.docker,
            .deployment = o.deployment,
            .compose_project = o.compose_project,
            .docker_daemon =
                [docker = o.docker] { return ::keldra::metrics::docker::Ask(docker).daemon; },
            .seal = [cipher = &c.connectors_->Cipher()](
                        std::string_view plain) { return cipher->Encrypt(plain); },
            .cluster_secret = [s = c.secrets_.get()] { return s->Current(); },
            .leader_member_hosts =
                [raft = c.raft_swap_.get(), db = c.db_.get()](const Context& ctx) {
                  return LeaderMemberHosts(ctx, *raft, *db);
                }};
  }

  // The host rows of the cluster's members, as the leader tells them from the peer catalog.
  static std::optional<std::vector<std::uint64_t>> LeaderMemberHosts(const Context& ctx,
                                                                     cluster::raft::Service& raft,
                                                                     db::Database& db) {
    if (!raft.IsLeader()) return std::nullopt;
    const cluster::raft::RaftStatus st = raft.Status();
    std::vector<std::uint64_t> hosts;
    for (const cluster::raft::Peer& p : st.Peers) {
      if (p.ID == st.NodeID) {
        hosts.push_back(cluster::hosts::kLocalHostID);
        continue;
      }
      auto id = cluster::raft::control::NodeHostID(ctx, db, st.ClusterID, p.ID);
      if (!id) return std::nullopt;
      hosts.push_back(*id);
    }
    return hosts;
  }

  static netbirdpublish::Deps Publishing(Container& c, const ContainerOptions&) {
    return {.logger = c.logger_,
            .replicator = *c.replicator_,
            .connectors = *c.connectors_,
            .netbird = *c.netbird_,
            .gateway = *c.gateway_,
            .cluster_id =
                [raft = c.raft_swap_.get()] { return clusternode::NodeIdentity(*raft).first; },
            .caught_up = [raft = c.raft_swap_.get()] { return clusternode::LogCaughtUp(*raft); }};
  }

  static clusternode::Deps Cluster(Container& c, const ContainerOptions& o) {
    return {.logger = c.logger_,
            .db = *c.db_,
            .broker = *c.broker_,
            .raft = *c.raft_swap_,
            .replicator = *c.replicator_,
            .secrets = *c.secrets_,
            .kinds = c.metrics_->Kinds(),
            .hosts = *c.hosts_,
            .accounts = *c.accounts_,
            .connectors = *c.connectors_,
            .netbird = *c.netbird_,
            .http_addr = o.http_addr,
            .network = &c.metrics_->Network(),
            .metrics_persist_interval = o.metrics_persist_interval,
            .persist_identity = o.persist_identity,
            .write_env = o.write_env,
            .request_ipv4 = o.request_ipv4,
            // A node out of its cluster is no longer the gateway node the cluster chose.
            .left_cluster =
                [gateway = c.gateway_.get(), logger = c.logger_](const Context& ctx) {
                  if (auto st = gateway->LeaveCluster(ctx); !st) {
                    logger.Warn("gateway: could not step down as gateway node after leaving",
                                {{"error", st.error()}});
                  }
                },
            // Only the gateway node sends its certificate store; every other node keeps it.
            .acme_outgoing =
                [gw = c.gateway_.get()](std::chrono::system_clock::time_point now) {
                  return gw->ACME().Outgoing(gw->Materializer().Status().IsGatewayNode, now);
                },
            .acme_store = [acme = &c.gateway_->ACME()](
                              std::string_view sealed,
                              std::string_view digest) { acme->Store(sealed, digest); },
            .reconcilers = {[gateway = c.gateway_.get()](const Context& ctx) {
              gateway->ReconcileCluster(ctx);
            }}};
  }
};

database::Schema Schema() {
  database::Schema steps;
  for (auto module_schema : {
           hostmetrics::Schema,
           hosts::Schema,
           accounts::Schema,
           integrations::Schema,
           netbirdwatch::Schema,
           netbirdmesh::Schema,
           backups::Schema,
           gateway::Schema,
           clusternode::Schema,
       }) {
    for (database::Step& step : module_schema()) steps.push_back(std::move(step));
  }
  return steps;
}

Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, ContainerOptions o) {
  std::unique_ptr<Container> c(new Container(logger));
  auto db = database::Initialize(o.db_type, o.db_dsn);
  if (!db) return Fail(db.error());
  if (auto migrated = database::Migrate(**db, Schema()); !migrated) return Fail(migrated.error());
  c->db_ = std::move(*db);
  c->raft_swap_ = cluster::raft::NewSwappableService();
  c->replicator_ = std::make_unique<cluster::raft::Replicator>(c->raft_swap_.get());
  c->secrets_ = std::make_unique<clusternode::Secrets>(o.jwt_secret, o.refresh_secret);

  // The modules, each before those that use it.
  c->metrics_ = hostmetrics::Build(Wiring::Metrics(*c, o));
  c->hosts_ = hosts::Build(Wiring::Hosts(*c, o));
  c->accounts_ = accounts::Build(Wiring::Accounts(*c, o));
  c->connectors_ = integrations::Build(Wiring::Connectors(*c, o));
  c->netbird_ = netbirdwatch::Build(Wiring::NetBird(*c, o));
  c->mesh_ = netbirdmesh::Build(Wiring::Mesh(*c, o));
  c->mesh_published_.store(c->mesh_.get());
  c->app_backup_ = backups::Build(Wiring::AppBackup(*c, o));
  c->collection_ = collectionloop::Build(Wiring::Collection(*c, o));
  c->gateway_ = gateway::Build(Wiring::Gateway(*c, o));
  c->publishing_ = netbirdpublish::Build(Wiring::Publishing(*c, o));
  c->tasks_.Add(c->connectors_->Tasks());
  c->tasks_.Add(c->netbird_->Tasks());
  c->tasks_.Add(c->gateway_->Tasks());
  c->tasks_.Add(c->publishing_->Tasks());
  c->tasks_.Add(c->mesh_->Tasks());
  // The cluster node reaches into the modules above; the layer starts when the settings say so.
  c->cluster_ = clusternode::Build(Wiring::Cluster(*c, o));
  if (o.raft.Enabled) c->cluster_->ActivateAtBoot(o.raft);
  return c;
}

}  // namespace keldra::app::di
