#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/invitations/service.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "collection/loop.h"
#include "collection/snapshot_service.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"
#include "metrics/cpu/collector.h"
#include "metrics/cpu/repository.h"
#include "metrics/cpu/service.h"
#include "metrics/detail/store.h"
#include "metrics/disk/collector.h"
#include "metrics/disk/repository.h"
#include "metrics/docker/collector.h"
#include "metrics/docker/repository.h"
#include "metrics/docker/service.h"
#include "metrics/gpu/collector.h"
#include "metrics/gpu/repository.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/memory/collector.h"
#include "metrics/memory/repository.h"
#include "metrics/memory/service.h"
#include "metrics/network/collector.h"
#include "metrics/network/repository.h"
#include "metrics/sensors/cpu_temperatures.h"
#include "metrics/sensors/service.h"
#include "platform/health/service.h"
#include "platform/hostnet/hostnet.h"
#include "platform/stream/broker.h"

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
  std::chrono::nanoseconds access_ttl = auth::users::kDefaultAccessTTL;
  std::chrono::nanoseconds refresh_ttl = auth::users::kDefaultRefreshTTL;
  // Settings asked again while the server runs; nothing set when empty.
  cluster::hosts::SettingsSource host;
  platform::hostnet::HostTreesSource host_network;
  ::keldra::metrics::docker::SettingsSource docker;
};

// Gives the host listings the static hardware facts of a host from its latest stored samples.
class HostStaticsAdapter final : public cluster::hosts::StaticHardwareSource {
 public:
  HostStaticsAdapter(::keldra::metrics::cpu::Repository& cpu,
                     ::keldra::metrics::memory::Repository& mem,
                     ::keldra::metrics::disk::Repository& disk)
      : cpu_(cpu), mem_(mem), disk_(disk) {}
  cluster::hosts::HostStatics HostStatics(const Context& ctx,
                                          cluster::hosts::HostID host_id) override;

 private:
  ::keldra::metrics::cpu::Repository& cpu_;
  ::keldra::metrics::memory::Repository& mem_;
  ::keldra::metrics::disk::Repository& disk_;
};

// The snapshot's view of the Docker service: this machine's inventory with its applications in
// their wire form, and storage of an inventory.
class SnapshotContainers final : public collection::ContainerService {
 public:
  explicit SnapshotContainers(::keldra::metrics::docker::Service& docker) : docker_(docker) {}
  Result<collection::Containers> Collect(const Context& ctx) override;
  Status Save(const Context& ctx, const collection::ContainerInventory& inventory,
              std::uint64_t host_id) override;

 private:
  ::keldra::metrics::docker::Service& docker_;
};

// The one object that owns the database handle, the repositories and the core services of the
// process, and the consensus layer as every subsystem sees it. Built once at start; what its
// getters hand out lives as long as it does.
class Container {
 public:
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const log::Logger& GetLogger() const { return logger_; }
  db::Database& GetDB() { return *db_; }

  ::keldra::metrics::cpu::Repository& GetCPURepository() { return *cpu_repo_; }
  ::keldra::metrics::memory::Repository& GetMemoryRepository() { return *memory_repo_; }
  ::keldra::metrics::disk::Repository& GetDiskRepository() { return *disk_repo_; }
  ::keldra::metrics::network::Repository& GetNetworkRepository() { return *network_repo_; }
  ::keldra::metrics::gpu::Repository& GetGPURepository() { return *gpu_repo_; }
  metrics::detail::Store& GetMetricDetailStore() { return *metric_details_; }
  cluster::hosts::Repository& GetHostRepository() { return *host_repo_; }

  ::keldra::metrics::cpu::Service& GetCPUService() { return *cpu_service_; }
  ::keldra::metrics::memory::Service& GetMemoryService() { return *memory_service_; }
  ::keldra::metrics::disk::Service& GetDiskService() { return *disk_service_; }
  ::keldra::metrics::network::Service& GetNetworkService() { return *network_service_; }
  ::keldra::metrics::gpu::Service& GetGPUService() { return *gpu_service_; }
  ::keldra::metrics::sensors::Service& GetSensorsService() { return *sensors_service_; }
  ::keldra::metrics::docker::Service& GetDockerService() { return *docker_service_; }
  cluster::hosts::Service& GetHostService() { return *host_service_; }
  cluster::hosts::NodeAlertStore& GetNodeAlerts() { return *node_alerts_; }
  // The machine's network as every part of the server sees it.
  platform::hostnet::View& GetHostNetwork() { return *host_network_; }
  platform::health::Service& GetHealthService() { return *health_service_; }

  auth::users::UserRepository& GetUserRepository() { return *user_repo_; }
  auth::users::RefreshTokenRepository& GetRefreshTokenRepository() { return *refresh_repo_; }
  auth::users::TokenService& GetTokenService() { return *token_service_; }
  auth::users::UserService& GetUserService() { return *user_service_; }
  auth::invitations::Service& GetInvitationService() { return *invitation_service_; }
  platform::stream::Broker& GetBroker() { return broker_; }
  collection::Service& GetSystemService() { return *system_service_; }
  collection::HistoricalMetricsService& GetHistoricalMetricsService() {
    return *historical_metrics_;
  }

  cluster::raft::Service& GetRaftService() { return *raft_swap_; }
  cluster::raft::Replicator& GetRaftReplicator() { return *replicator_; }

  // This node's identity: the cluster and node id while the consensus layer runs with both set;
  // otherwise "standalone-<host>" and the host name ("node" when it is unknown).
  std::pair<std::string, std::string> NodeIdentity() const;
  // True while the consensus layer is off; otherwise only on a caught-up leader.
  bool MayMintClusterState() const;
  // The access-token signing secret in force, and the one the environment gave at start.
  std::string CurrentClusterHMACSecret() const;
  std::vector<std::string> BootSecrets() const;
  void SetClusterHMACSecret(std::string secret);

  // Closes the consensus layer; the database stays open.
  Status Close();

 private:
  friend Result<std::unique_ptr<Container>> NewContainer(log::Logger logger,
                                                         ContainerOptions options);
  explicit Container(log::Logger logger) : logger_(std::move(logger)) {}

  log::Logger logger_;
  // Declared first so that it is destroyed last: live streams still finishing on the HTTP
  // server's threads unsubscribe from it.
  platform::stream::Broker broker_;
  std::unique_ptr<db::Database> db_;

  // Collectors read this machine; the services hold references to them.
  std::unique_ptr<platform::hostnet::View> host_network_;
  std::unique_ptr<::keldra::metrics::sensors::CPUTemperatures> cpu_temperatures_;
  std::unique_ptr<::keldra::metrics::cpu::CPUCollector> cpu_collector_;
  std::unique_ptr<::keldra::metrics::memory::MemoryCollector> memory_collector_;
  std::unique_ptr<::keldra::metrics::disk::Collector> disk_collector_;
  std::unique_ptr<::keldra::metrics::network::Collector> network_collector_;
  std::unique_ptr<::keldra::metrics::gpu::Collector> gpu_collector_;

  std::unique_ptr<::keldra::metrics::cpu::Repository> cpu_repo_;
  std::unique_ptr<::keldra::metrics::memory::Repository> memory_repo_;
  std::unique_ptr<::keldra::metrics::disk::Repository> disk_repo_;
  std::unique_ptr<::keldra::metrics::network::Repository> network_repo_;
  std::unique_ptr<::keldra::metrics::gpu::Repository> gpu_repo_;
  std::unique_ptr<metrics::detail::Store> metric_details_;
  std::unique_ptr<cluster::hosts::Repository> host_repo_;

  std::unique_ptr<::keldra::metrics::cpu::Service> cpu_service_;
  std::unique_ptr<::keldra::metrics::memory::Service> memory_service_;
  std::unique_ptr<::keldra::metrics::disk::Service> disk_service_;
  std::unique_ptr<::keldra::metrics::network::Service> network_service_;
  std::unique_ptr<::keldra::metrics::gpu::Service> gpu_service_;
  std::unique_ptr<::keldra::metrics::sensors::Service> sensors_service_;
  std::unique_ptr<::keldra::metrics::docker::DockerMetricsCollector> docker_collector_;
  std::unique_ptr<::keldra::metrics::docker::Repository> docker_repo_;
  std::unique_ptr<::keldra::metrics::docker::Service> docker_service_;
  std::unique_ptr<SnapshotContainers> snapshot_containers_;
  std::unique_ptr<HostStaticsAdapter> host_statics_;
  std::unique_ptr<cluster::hosts::NodeAlertStore> node_alerts_;
  std::unique_ptr<cluster::hosts::HostService> host_service_;
  std::unique_ptr<platform::health::HealthService> health_service_;

  std::unique_ptr<collection::SnapshotService> system_service_;
  std::unique_ptr<collection::MetricsLoop> historical_metrics_;

  std::unique_ptr<auth::users::UserRepository> user_repo_;
  std::unique_ptr<auth::users::RefreshTokenRepository> refresh_repo_;
  std::unique_ptr<auth::users::TokenService> token_service_;
  std::unique_ptr<auth::invitations::Repository> invitation_repo_;
  std::unique_ptr<auth::invitations::Service> invitation_service_;
  std::unique_ptr<auth::users::UserService> user_service_;

  std::shared_ptr<cluster::raft::SwappableService> raft_swap_;
  std::unique_ptr<cluster::raft::Replicator> replicator_;

  // The one lock of the object: the current cluster secret (and later the cluster-layer
  // objects).
  mutable std::mutex activate_mu_;
  std::string jwt_secret_;
  std::string env_jwt_secret_;
  std::string env_refresh_secret_;
};

// Opens and migrates the database and builds every repository and core service. Fails only when
// the database cannot be opened or migrated.
Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, ContainerOptions options);

}  // namespace keldra::app::di
