/*
 * Builds the backup service over the stored Docker inventories, a store for the repository and a
 * replicated move log, and mounts its endpoints. BuildListed collects settings, server values and
 * other modules' services into Deps; the constructor makes the parts bottom up and joins them with
 * lambdas. Requests reach the service through the handler that Routes() makes. The Docker
 * settings, the node's identity and whether the stack is managed from outside are asked at each
 * use, so a change counts without a restart.
 */
#include "app/backups/module.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/backups/internal.h"
#include "app/backups/settings.h"
#include "appbackup/restic.h"
#include "appbackup/server/federation.h"
#include "appbackup/server/handler.h"
#include "appbackup/server/moves.h"
#include "appbackup/server/runs.h"
#include "appbackup/server/service.h"
#include "appbackup/server/store.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/replicator.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "deploy/state/requests.h"
#include "lib/dockerclient/client.h"
#include "lib/log/logger.h"
#include "metrics/docker/applications.h"
#include "metrics/docker/registry.h"
#include "metrics/docker/repository.h"
#include "metrics/docker/settings.h"

namespace keldra::app::backups {

namespace {

namespace server = appbackup::server;
namespace docker = ::keldra::metrics::docker;

// The cluster-wide log of application moves.

class ClusterValue final : public server::ConfigValue {
 public:
  // Takes the store over by value; Get and Set pass straight through, so the class adds just the
  // interface the backup service expects.
  explicit ClusterValue(cluster::raft::ClusterConfigStore store) : store_(std::move(store)) {}
  Result<std::string> Get(const Context& ctx) override { return store_.Get(ctx); }
  Status Set(const Context& ctx, const std::string& value) override {
    return store_.Set(ctx, value);
  }

 private:
  cluster::raft::ClusterConfigStore store_;
};

// Where this node's daemon keeps its volumes, for a restore that recreates them.
Result<std::string> VolumeRoot(const Context& ctx, const docker::SettingsSource& settings) {
  // Makes a client for each call from the settings as they are now, so a changed daemon address
  // counts at the next restore.
  auto client = dockerclient::Client::New(docker::Ask(settings).daemon);
  if (!client) return Fail(client.error());
  auto root = (*client)->DockerRootDir(ctx);
  if (!root) return Fail(root.error());
  // With a Docker root of /var/lib/docker this gives /var/lib/docker/volumes.
  return *root + "/volumes";
}

// The reference members must outlive the module. The struct itself is a temporary in BuildListed,
// so whatever runs later has to hold its own copy.
struct Deps {
  log::Logger logger;
  db::Database& db;
  // The cluster repository is a connector row, sealed and replicated as the others are.
  connectors::registry::Repository& connector_rows;
  connectors::registry::Cipher& cipher;
  connectors::registry::RaftReplicator& connector_writes;
  cluster::raft::Replicator& replicator;
  // This node's (site, node) identity, stamped on its snapshots and moves.
  std::function<std::pair<std::string, std::string>()> identity;
  // The directory shared with the deployment controller (job queue, statuses, restic).
  std::string data_dir;
  // The database type and address are passed on with the request for a backup mount.
  std::string db_type;
  std::string db_dsn;
  std::string host_root;
  std::string stack_host_dir;
  appbackup::ResticChoice restic;
  ::keldra::metrics::docker::SettingsSource docker;
  // Whether the server runs in a container, and whether an outside orchestrator runs its stack
  // (asked each time).
  bool in_container = false;
  // May be empty, which the constructor's lambdas read as not managed from outside.
  std::function<bool()> managed_externally;
};

class Module final : public module::Module {
 public:
  explicit Module(const Deps& deps);
  // The service's lambdas and references point at the other members, so the object has to stay
  // where it was built.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  module::Routes Routes() override;
  // The backups keep no table of their own in the cluster: only how their move log crosses
  // between clusters is declared.
  cluster::raft::CommandSet Commands();

 private:
  log::Logger logger_;
  // The service refers to the four members around it that hold the inventory, runs, moves and
  // repositories. It is declared last, so it is destroyed first, while they still exist.
  std::unique_ptr<docker::DockerRepository> inventory_;
  std::unique_ptr<server::RunRepository> runs_;
  std::unique_ptr<server::ConfigValue> moves_;
  std::unique_ptr<server::RepoStore> repos_;
  std::unique_ptr<server::Service> service_;
};

// The order of the steps matters: the service is made last because it takes references and raw
// pointers to the parts made before it.
Module::Module(const Deps& deps) : logger_(deps.logger) {
  // The applications are those of the inventories the collection stores, this machine's and
  // the others' alike: planning never asks the daemon itself.
  inventory_ = std::make_unique<docker::Repository>(deps.db);
  runs_ = server::NewRunRepository(deps.db, SystemClock());
  // One replicated value under kMovesKey holds the move log, read and written through
  // ClusterValue.
  moves_ = std::make_unique<ClusterValue>(cluster::raft::NewClusterConfigStore(
      &deps.db, &deps.replicator, std::string(server::kMovesKey)));
  // Copied out of deps because the lambdas below run long after it is gone.
  auto managed = deps.managed_externally;
  const bool in_container = deps.in_container;
  // Only a stack the controller runs gets its mount; elsewhere the request files nothing.
  auto deployment = [in_container, managed] {
    // Put together at each request: whether this is a container is fixed at start, but who manages
    // the stack is asked again. An empty function counts as false and is not called.
    return deploy::Deployment{.in_container = in_container,
                              .managed_externally = managed && managed()};
  };
  repos_ = std::make_unique<server::RepoStore>(server::RepoStoreDeps{
      .logger = deps.logger,
      .db = deps.db,
      .connectors = deps.connector_rows,
      .cipher = deps.cipher,
      .replicator = &deps.connector_writes,
      .data_dir = deps.data_dir,
      .restic = deps.restic,
      .in_container = in_container,
      .managed_externally = [managed] { return managed && managed(); },
      .host_root = deps.host_root,
      .stack_host_dir = deps.stack_host_dir,
      .request_mount = [dir = deps.data_dir, type = deps.db_type, dsn = deps.db_dsn,
                        deployment](const std::string& host_path) -> Status {
        // What a filed request returns is dropped, as the store needs to know just whether filing
        // failed.
        auto filed = deploy::RequestBackupMount(dir, type, dsn, host_path, deployment());
        if (!filed) return Fail(filed.error());
        return Ok();
      }});
  // May be empty too; the site and host name are then empty strings.
  auto identity = deps.identity;
  service_ = std::make_unique<server::Service>(server::ServiceDeps{
      .logger = deps.logger,
      .runs = *runs_,
      .repos = *repos_,
      .applications = [inventory = inventory_.get(), settings = deps.docker](
                          const Context& ctx, std::uint64_t host, const std::string& project)
          -> Result<std::optional<docker::DockerApplication>> {
        // A failed read is an error, while a host without a stored inventory yields an empty
        // optional, the same answer as for a project that is not found below.
        auto latest = inventory->GetLatestMetricByHost(ctx, host);
        if (!latest) return Fail(latest.error());
        if (!*latest) return std::optional<docker::DockerApplication>();
        for (auto& app :
             docker::BuildApplications(&**latest, docker::Ask(settings).prefix_grouping)) {
          // The stored inventory is grouped into applications first, with the prefix grouping set
          // now, and then searched by project name; the first match is returned.
          if (app.Project != project) continue;
          // Stamps the host the caller asked for, so the application names its machine from here
          // on.
          app.HostID = host;
          return std::optional(std::move(app));
        }
        return std::optional<docker::DockerApplication>();
      },
      .data_dir = deps.data_dir,
      .restic = deps.restic,
      .readiness = [repos = repos_.get()] { return repos->Blocker(); },
      .site = [identity] { return identity ? identity().first : std::string(); },
      .host_name = [identity] { return identity ? identity().second : std::string(); },
      .volume_root = [settings =
                          deps.docker](const Context& ctx) { return VolumeRoot(ctx, settings); },
      .host_root = deps.host_root,
      .moves = moves_.get(),
      .tags =
          [docker = deps.docker](const Context& ctx, const std::string& image) {
            // The registry settings are asked at each call, like the daemon address in VolumeRoot.
            return docker::ListImageTags(ctx, image, docker::Ask(docker).registry);
          }});
}

// The returned function keeps the handler alive, but the handler refers to the service and the
// repository store, so the module must outlive the routes.
module::Routes Module::Routes() {
  auto handler = std::make_shared<server::Handler>(logger_, *service_, *repos_);
  return [handler](const module::Web& web) { server::Register(web.api, handler, web.guards); };
}

// Captures nothing and ignores the applier's environment: it just declares to the registry how the
// move log crosses clusters.
cluster::raft::CommandSet Module::Commands() {
  return {[](cluster::raft::CommandRegistry& registry, const cluster::raft::ApplierEnv&) {
    return server::DeclareFederation(registry);
  }};
}

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  // The joined rows are read twice: here for the restic jobs, and below for the stack's directory
  // on the host.
  const appbackup::AppJobSettings jobs = b.Settings<appbackup::AppJobSettings>(SettingRows());
  // Whether the server runs in a container is asked once here and kept, while the identity and the
  // outside-management check are passed on as functions.
  auto m = std::make_unique<Module>(
      Deps{.logger = b.logger,
           .db = b.db,
           .connector_rows = b.Find<connectors::registry::Repository>(),
           .cipher = b.Find<connectors::registry::Cipher>(),
           .connector_writes = b.Find<connectors::registry::RaftReplicator>(),
           .replicator = b.Find<cluster::raft::Replicator>(),
           .identity = b.server.identity,
           .data_dir = b.server.data_dir,
           .db_type = b.server.db_type,
           .db_dsn = b.server.db_dsn,
           .host_root = b.server.host_root,
           .stack_host_dir = b.Settings<Settings>(SettingRows()).stack_host_dir,
           // The same restic the jobs run.
           .restic = appbackup::ChooseRestic(jobs.restic, jobs.restic_release_url),
           .docker = b.Find<const metrics::docker::SettingsSource>(),
           .in_container = b.server.in_container(),
           .managed_externally = b.server.managed_externally});
  // Contributed after construction; the command set holds no pointer to the module.
  b.Contribute(m->Commands());
  return m;
}

}  // namespace

// The host-owned tables are contributed by the declare step, which needs no built module.
module::Entry ModuleEntry() {
  return {.migrate_failure = "failed to migrate application backups",
          .schema = Schema,
          .settings = SettingRows,
          .declare = [](const module::Declare& to) { to.Contribute(HostOwnedTables()); },
          .build = BuildListed};
}

}  // namespace keldra::app::backups
