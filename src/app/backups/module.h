#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "appbackup/restic.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/command_registry.h"
#include "lib/log/logger.h"
#include "metrics/docker/settings.h"
#include "module/module.h"
#include "module/schema.h"
#include "platform/settings/row.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::cluster::raft {
class Replicator;
}  // namespace keldra::cluster::raft
namespace keldra::app::integrations {
class Module;
}  // namespace keldra::app::integrations
namespace keldra::metrics::docker {
class DockerRepository;
}  // namespace keldra::metrics::docker
namespace keldra::appbackup::server {
class ConfigValue;
class RepoStore;
class RunRepository;
class Service;
}  // namespace keldra::appbackup::server

// Application backup on the server's side: where the repository is kept, the backup service
// over the Docker view's applications, and its endpoints. The jobs themselves run in the
// deployment controller's helper containers; the server has no task of its own.
namespace keldra::app::backups {

// Where the stack lives on the host (KELDRA_STACK_HOST_DIR): a filesystem repository is
// proposed below it.
struct Settings {
  std::string stack_host_dir;
};
// Its rows: the stack's directory, then the restic the jobs run (appbackup::AppJobSettings).
std::span<const platform::settings::Setting> SettingRows();

struct Deps {
  log::Logger logger;
  db::Database& db;
  // The cluster repository is a connector row, sealed and replicated as the others are.
  integrations::Module& connectors;
  cluster::raft::Replicator& replicator;
  // This node's (site, node) identity, stamped on its snapshots and moves.
  std::function<std::pair<std::string, std::string>()> identity;
  // The directory shared with the deployment controller (job queue, statuses, restic).
  std::string data_dir;
  std::string db_type;
  std::string db_dsn;
  std::string host_root;
  std::string stack_host_dir;
  appbackup::ResticChoice restic;
  metrics::docker::SettingsSource docker;
  // Whether the server runs in a container, and whether an outside orchestrator runs its stack
  // (asked each time).
  bool in_container = false;
  std::function<bool()> managed_externally;
};

class Module : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  appbackup::server::Service& Service() { return *service_; }
  appbackup::server::RepoStore& Repos() { return *repos_; }

  module::Routes Routes() override;
  // The backups keep no table of their own in the cluster: only how their move log crosses
  // between clusters is declared.
  cluster::raft::CommandSet Commands();

 private:
  log::Logger logger_;
  std::unique_ptr<metrics::docker::DockerRepository> inventory_;
  std::unique_ptr<appbackup::server::RunRepository> runs_;
  std::unique_ptr<appbackup::server::ConfigValue> moves_;
  std::unique_ptr<appbackup::server::RepoStore> repos_;
  std::unique_ptr<appbackup::server::Service> service_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables whose rows belong to a host, and how they follow it.
std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables();

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list: it finds the connectors before it.
module::Entry ModuleEntry();

}  // namespace keldra::app::backups
