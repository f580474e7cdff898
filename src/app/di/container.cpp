#include "app/di/container.h"

#include <unistd.h>

#include <functional>

#include "app/database/database.h"
#include "app/database/migrate.h"
#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "lib/db/database.h"
#include "metrics/registry/registry.h"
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
  // The cluster loops use everything else here: they end first, then the modules' tasks.
  loops_cancel_();
  cluster_loops_.clear();
  tasks_.Stop();
}

db::Database& Container::GetDB() { return *db_; }
platform::stream::Broker& Container::GetBroker() { return *broker_; }
cluster::raft::ConnectorStore* Container::GetConnectorApplierStore(const Clock& command_clock) {
  return connectors_->ApplierStore(command_clock);
}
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

Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, ContainerOptions o) {
  std::unique_ptr<Container> c(new Container(logger));
  Container* self = c.get();
  c->jwt_secret_ = c->env_jwt_secret_ = c->seal_key_ = o.jwt_secret;
  c->env_refresh_secret_ = o.refresh_secret;
  auto db = database::Initialize(o.db_type, o.db_dsn);
  if (!db) return Fail(db.error());
  if (auto migrated = database::Migrate(**db); !migrated) return Fail(migrated.error());
  c->db_ = std::move(*db);
  db::Database& handle = *c->db_;
  c->raft_swap_ = cluster::raft::NewSwappableService();
  c->replicator_ = std::make_unique<cluster::raft::Replicator>(c->raft_swap_.get());
  auto secret = [self] { return self->CurrentClusterHMACSecret(); };
  auto boot_secrets = [self] { return self->BootSecrets(); };
  auto identity = [self] { return self->NodeIdentity(); };

  c->metrics_ = hostmetrics::Build({.logger = logger,
                                    .db = handle,
                                    .roots = o.roots,
                                    .host_root = o.host_root,
                                    .traefik_dirs = o.traefik_dirs,
                                    .nginx_dirs = o.nginx_dirs,
                                    .host_network = o.host_network,
                                    .docker = o.docker});
  c->hosts_ = hosts::Build({.logger = logger,
                            .db = handle,
                            .settings = o.host,
                            .network = c->metrics_->Network(),
                            .raft = *c->replicator_,
                            .statics = c->metrics_->Kinds(),
                            .start_time = o.start_time});
  c->accounts_ = accounts::Build({.logger = logger,
                                  .db = handle,
                                  .replicator = *c->replicator_,
                                  .jwt_secret = o.jwt_secret,
                                  .refresh_secret = o.refresh_secret,
                                  .access_ttl = o.access_ttl,
                                  .refresh_ttl = o.refresh_ttl,
                                  .secret = secret,
                                  .boot_secrets = boot_secrets});
  c->connectors_ =
      integrations::Build({.logger = logger,
                           .db = handle,
                           .broker = *c->broker_,
                           .raft = *c->raft_swap_,
                           .replicator = *c->replicator_,
                           .hosts = c->hosts_->Repo(),
                           .secret = secret,
                           .boot_secrets = boot_secrets,
                           .node_name = [self] { return self->NodeIdentity().second; },
                           .roots = o.roots,
                           .pexels_api_base = o.pexels_api_base,
                           .proxmox_auto_connect = o.proxmox_auto_connect,
                           .attach_at_start = !o.jwt_secret.empty(),
                           .broadcast = std::bind_front(&Container::BroadcastPollerBatch, self)});
  c->netbird_ = netbirdwatch::Build({.logger = logger,
                                     .db = handle,
                                     .connectors = *c->connectors_,
                                     .hosts = c->hosts_->Repo(),
                                     .identity = identity,
                                     .poll_interval = o.netbird_poll_interval,
                                     .agents_file = o.netbird_agents_file,
                                     .probes = o.netbird_probes,
                                     .dashboard = o.netbird_dashboard});
  c->collection_ =
      collectionloop::Build({.logger = logger,
                             .db = handle,
                             .kinds = c->metrics_->Kinds(),
                             .hosts = c->hosts_->Service(),
                             .broker = *c->broker_,
                             .refresh_tokens = c->accounts_->RefreshTokens(),
                             .send_batch = std::bind_front(&Container::SendLocalBatch, self),
                             .app_ctx = o.app_ctx,
                             .retention_days = o.retention_days,
                             .fresh_window = o.fresh_window,
                             .intervals = {.interval = o.metrics_interval,
                                           .persist_interval = o.metrics_persist_interval}});
  c->tasks_.Add(c->connectors_->Tasks());
  c->tasks_.Add(c->netbird_->Tasks());

  c->StartCluster(o);
  return c;
}

void Container::BroadcastPollerBatch(const Context&, const nlohmann::ordered_json& json) {
  auto batch = cluster::metricstream::DecodeBatch(json.dump());
  if (batch) BroadcastMetricBatch(std::move(*batch));
}

// The consensus layer, when the settings turn it on. A failure leaves the server running
// without it and is shown as the boot error.
void Container::StartCluster(const ContainerOptions& o) {
  http_addr_ = o.http_addr;
  metrics_persist_interval_ = o.metrics_persist_interval;
  persist_identity_ = o.persist_identity;
  write_env_ = o.write_env;
  if (!o.raft.Enabled) return;
  const cluster::raft::RaftConfig& cfg = o.raft;
  if (auto st = ActivateRaft(Context::Background(), cfg); !st) {
    raft_boot_error_ = st.error().Message();
    logger_.Warn("raft: boot-time activation failed; continuing with Raft disabled",
                 {{"error", st.error()},
                  {"node_id", cfg.NodeID},
                  {"bind_addr", cfg.BindAddr},
                  {"advertise", cfg.AdvertiseAddr},
                  {"hint",
                   "check the address is free (e.g. lsof -i :7000) or edit .env / use the admin "
                   "panel to reconfigure"}});
  }
}

}  // namespace keldra::app::di
