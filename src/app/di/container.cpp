#include "app/di/container.h"

#include <unistd.h>

#include <cstdlib>

#include "app/database/database.h"
#include "app/database/migrate.h"

namespace keldra::app::di {

namespace {

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "node";
  return name;
}

}  // namespace

cluster::hosts::HostStatics HostStaticsAdapter::HostStatics(const Context& ctx,
                                                            cluster::hosts::HostID host_id) {
  cluster::hosts::HostStatics out;
  if (auto cpu = cpu_.GetLatestMetricByHost(ctx, host_id); cpu && *cpu) {
    out.CPUModel = (*cpu)->ModelName;
    out.CPUCores = (*cpu)->Cores;
  }
  if (auto mem = mem_.GetLatestMetricByHost(ctx, host_id); mem && *mem) {
    out.MemoryTotal = (*mem)->Total;
  }
  if (auto disk = disk_.GetLatestMetricByHost(ctx, host_id); disk && *disk) {
    out.DiskTotal = (*disk)->Total;
  }
  return out;
}

namespace {

// One inventory as the snapshot carries it.
class Inventory final : public collection::ContainerInventory {
 public:
  explicit Inventory(::keldra::metrics::docker::DockerMetric metric) : metric_(std::move(metric)) {}
  nlohmann::ordered_json ToJson() const override { return nlohmann::ordered_json(metric_); }
  int RunningContainers() const override { return static_cast<int>(metric_.RunningContainers); }
  const ::keldra::metrics::docker::DockerMetric& Metric() const { return metric_; }

 private:
  ::keldra::metrics::docker::DockerMetric metric_;
};

}  // namespace

Result<collection::Containers> SnapshotContainers::Collect(const Context& ctx) {
  auto collected = docker_.Collect(ctx);
  if (!collected) return Fail(collected.error());
  collection::Containers out;
  out.Inventory = std::make_shared<const Inventory>(std::move(collected->Docker));
  for (const auto& app : collected->Applications) {
    out.Applications.push_back(nlohmann::ordered_json(app));
  }
  return out;
}

Status SnapshotContainers::Save(const Context& ctx, const collection::ContainerInventory& inventory,
                                std::uint64_t host_id) {
  const auto* ours = dynamic_cast<const Inventory*>(&inventory);
  if (!ours) return Failf("containers: an inventory of another kind cannot be stored");
  return docker_.Save(ctx, ours->Metric(), host_id);
}

Container::~Container() = default;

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

std::vector<std::string> Container::BootSecrets() const { return {env_jwt_secret_}; }

void Container::SetClusterHMACSecret(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(activate_mu_);
  jwt_secret_ = std::move(secret);
}

Status Container::Close() {
  std::lock_guard lock(activate_mu_);
  if (!raft_swap_) return Ok();
  return raft_swap_->Close();
}

Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, ContainerOptions options) {
  namespace m = ::keldra::metrics;
  std::unique_ptr<Container> c(new Container(logger));
  c->jwt_secret_ = options.jwt_secret;
  c->env_jwt_secret_ = options.jwt_secret;
  c->env_refresh_secret_ = options.refresh_secret;

  auto db = database::Initialize(options.db_type, options.db_dsn);
  if (!db) return Fail(db.error());
  if (auto migrated = database::Migrate(**db); !migrated) return Fail(migrated.error());
  c->db_ = std::move(*db);
  db::Database& handle = *c->db_;
  c->raft_swap_ = cluster::raft::NewSwappableService();
  c->replicator_ = std::make_unique<cluster::raft::Replicator>(c->raft_swap_.get());

  c->cpu_repo_ = std::make_unique<m::cpu::CPURepository>(handle);
  c->memory_repo_ = std::make_unique<m::memory::MemoryRepository>(handle);
  c->disk_repo_ = m::disk::NewRepository(handle);
  c->network_repo_ = m::network::NewRepository(handle);
  c->gpu_repo_ = m::gpu::NewRepository(handle);
  c->metric_details_ = metrics::detail::NewStore(&handle);
  c->host_repo_ = cluster::hosts::NewRepository(handle);

  const metrics::kind::Roots& roots = options.roots;
  c->cpu_temperatures_ = std::make_unique<m::sensors::CPUTemperatures>(m::sensors::DefaultReader());
  c->cpu_collector_ = std::make_unique<m::cpu::CPUCollector>(
      logger, m::cpu::CollectorOptions{.roots = roots, .temperatures = c->cpu_temperatures_.get()});
  c->memory_collector_ = std::make_unique<m::memory::MemoryCollector>(logger, roots);
  c->disk_collector_ =
      std::make_unique<m::disk::Collector>(logger, m::disk::CollectorOptions{.roots = roots});
  c->network_collector_ =
      std::make_unique<m::network::Collector>(logger, m::network::CollectorOptions{.roots = roots});
  c->gpu_collector_ =
      std::make_unique<m::gpu::Collector>(logger, std::make_unique<m::gpu::DrmReader>(roots.sys));

  c->cpu_service_ = m::cpu::NewService(logger, *c->cpu_collector_, *c->cpu_repo_);
  c->memory_service_ = m::memory::NewService(logger, *c->memory_collector_, *c->memory_repo_);
  c->disk_service_ = m::disk::NewService(logger, *c->disk_collector_, *c->disk_repo_);
  c->network_service_ = m::network::NewService(logger, *c->network_collector_, *c->network_repo_);
  c->gpu_service_ = m::gpu::NewService(logger, *c->gpu_collector_, *c->gpu_repo_);

  c->host_statics_ =
      std::make_unique<HostStaticsAdapter>(*c->cpu_repo_, *c->memory_repo_, *c->disk_repo_);
  c->node_alerts_ = cluster::hosts::NewNodeAlertStore(std::chrono::seconds(180));
  c->host_service_ = std::make_unique<cluster::hosts::HostService>(
      logger, *c->host_repo_,
      cluster::hosts::ServiceOptions{.raft = c->replicator_.get(),
                                     .statics = c->host_statics_.get(),
                                     .alerts = c->node_alerts_.get()});

  c->health_service_ = std::make_unique<platform::health::HealthService>(
      logger,
      [repo = c->host_repo_.get()](const Context& ctx,
                                   std::uint32_t id) -> Result<platform::health::HostLiveness> {
        auto host = repo->GetHostByID(ctx, id);
        if (!host) return Fail(host.error());
        return platform::health::HostLiveness{
            .ID = host->ID, .LastSeen = host->LastSeen, .BootTime = host->BootTime};
      },
      options.start_time);
  c->sensors_service_ =
      m::sensors::NewService(logger, m::sensors::DefaultReader(), *c->metric_details_);

  // Containers: the collector talks to the Docker Engine named by DOCKER_HOST; a machine
  // without one gets an inventory that says so.
  c->docker_collector_ =
      m::docker::NewDockerCollector(logger, options.traefik_dirs, options.nginx_dirs);
  c->docker_repo_ = std::make_unique<m::docker::Repository>(handle);
  c->docker_service_ = m::docker::NewService(logger, *c->docker_collector_, *c->docker_repo_);
  c->snapshot_containers_ = std::make_unique<SnapshotContainers>(*c->docker_service_);

  // The snapshot of all kinds at once, and the loop that collects and stores it.
  c->system_service_ =
      collection::NewService(logger, collection::Parts{.cpu = *c->cpu_service_,
                                                       .memory = *c->memory_service_,
                                                       .disk = *c->disk_service_,
                                                       .network = *c->network_service_,
                                                       .docker = c->snapshot_containers_.get(),
                                                       .gpu = c->gpu_service_.get(),
                                                       .sensors = c->sensors_service_.get()});
  c->historical_metrics_ =
      collection::NewHistoricalMetricsService(logger, *c->system_service_, *c->host_service_);

  // Token lifetimes: duration text; anything else, or a value that is not positive, keeps the
  // default.
  const auto env_or_empty = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  namespace users = auth::users;
  c->user_repo_ = users::NewUserRepository(handle);
  c->refresh_repo_ = users::NewRefreshTokenRepository(handle);
  c->token_service_ = users::NewTokenService(
      *c->refresh_repo_, options.jwt_secret, options.refresh_secret,
      users::ParseTokenTTL(env_or_empty("AUTH_ACCESS_TTL"), users::kDefaultAccessTTL),
      users::ParseTokenTTL(env_or_empty("AUTH_REFRESH_TTL"), users::kDefaultRefreshTTL));
  c->invitation_repo_ = auth::invitations::NewRepository(handle);
  c->invitation_service_ = auth::invitations::NewService(*c->invitation_repo_, logger);
  c->user_service_ = users::NewUserService(*c->user_repo_, c->token_service_.get(),
                                           *c->invitation_service_, c->replicator_.get());
  return c;
}

}  // namespace keldra::app::di
