#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/middleware/guards.h"
#include "cluster/raft/command_registry.h"
#include "deploy/state/requests.h"
#include "gateway/engine/docker_networks.h"
#include "gateway/engine/request.h"
#include "gateway/engine/settings.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "metrics/docker/proxy_routes.h"
#include "metrics/docker/settings.h"
#include "module/entry.h"
#include "module/schema.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::cluster::hosts {
class Repository;
}  // namespace keldra::cluster::hosts
namespace keldra::metrics::docker {
class DockerRepository;
}  // namespace keldra::metrics::docker
namespace keldra::cluster::raft {
class Replicator;
}  // namespace keldra::cluster::raft
namespace keldra::gateway {
class Repository;
class BlockRepository;
}  // namespace keldra::gateway
namespace keldra::gateway::tracker {
class ConnTracker;
}  // namespace keldra::gateway::tracker
namespace keldra::gateway::engine {
class ACMEReplica;
class BackfillReconciler;
class ConfigStore;
class HostSource;
class Replicator;
class Materializer;
class TargetSource;
class Service;
}  // namespace keldra::gateway::engine

namespace keldra::app::gateway {

struct Deps;

// Its note of administrators' addresses is what the router finds by type.
class Module final : public module::Module, public api::middleware::AdminAddresses {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  ::keldra::gateway::engine::Materializer& Materializer() { return *materializer_; }
  ::keldra::gateway::engine::Service& Service() { return *service_; }
  // The sealed copy of the certificate store that travels in the metric batches.
  ::keldra::gateway::engine::ACMEReplica& ACME() { return *acme_; }
  // The route table of this node (NetBird publishing reads and writes it too).
  ::keldra::gateway::Repository& RouteRepo() { return *routes_; }
  // The routes as the container view reads them.
  ::keldra::metrics::docker::ProxyRouteSource ProxyRoutes() const;

  module::Routes Routes() override;
  // The route and block commands.
  cluster::raft::CommandSet Commands();
  // This node left its cluster (a leave, reset or factory reset): it stops acting as the gateway
  // node, on its own copy of the configuration only.
  void LeftCluster(const Context& ctx);
  // One turn of the cluster's reconciler, on a node whose layer is on and whose log has caught
  // up: routes and blocks made before the cluster go into its log (once per process), and the
  // leader drops a gateway node that is no longer a member.
  void ReconcileCluster(const Context& ctx);
  // Automatic blocking spares the addresses administrators work from.
  void NoteAdminAddress(std::string_view ip) override;
  // The materializer's loop, the watcher of dropped import files, the block expiry and the
  // automatic blocking.
  std::vector<module::Task> Tasks();

 private:
  void Stop();
  // The tables as the consensus layer's appliers write them.
  struct ApplierRepos {
    std::unique_ptr<::keldra::gateway::Repository> routes;
    std::unique_ptr<::keldra::gateway::BlockRepository> blocks;
  };

  std::unique_ptr<::keldra::gateway::Repository> routes_;
  std::unique_ptr<::keldra::gateway::BlockRepository> blocks_;
  std::unique_ptr<::keldra::gateway::engine::ConfigStore> config_;
  // The same setting, written on this node only.
  std::unique_ptr<::keldra::gateway::engine::ConfigStore> local_config_;
  std::unique_ptr<::keldra::gateway::engine::ConfigStore> autoblock_policy_;
  std::unique_ptr<::keldra::gateway::engine::ConfigStore> autoblock_exempt_;
  std::unique_ptr<::keldra::gateway::engine::ConfigStore> autoblock_;
  std::unique_ptr<::keldra::gateway::engine::HostSource> hosts_;
  std::unique_ptr<::keldra::gateway::engine::Replicator> replicator_;
  std::unique_ptr<::keldra::gateway::tracker::ConnTracker> tracker_;
  std::unique_ptr<::keldra::metrics::docker::DockerRepository> inventory_;
  std::unique_ptr<::keldra::gateway::engine::TargetSource> targets_;
  std::unique_ptr<::keldra::gateway::engine::ACMEReplica> acme_;
  std::unique_ptr<::keldra::gateway::engine::Materializer> materializer_;
  std::unique_ptr<::keldra::gateway::engine::Service> service_;
  std::unique_ptr<::keldra::gateway::engine::BackfillReconciler> backfill_;
  std::function<std::optional<std::vector<std::uint64_t>>(const Context&)> leader_member_hosts_;
  log::Logger logger_;
  std::string data_dir_;
  db::Database& db_;
  module::PerClock<ApplierRepos> applier_repos_;
  std::unique_ptr<std::jthread> loop_;
  std::unique_ptr<std::jthread> import_watcher_;
  std::unique_ptr<std::jthread> block_expiry_;
  std::unique_ptr<std::jthread> autoblock_loop_;
  std::optional<Canceler> stop_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables that a database switch carries into the new database, parents first.
std::vector<module::CarriedTable> CarriedTables();

}  // namespace keldra::app::gateway
