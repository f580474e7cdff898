#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "cluster/hosts/repository.h"
#include "cluster/hosts/settings.h"
#include "cluster/raft/command_registry.h"
#include "lib/log/logger.h"
#include "module/module.h"
#include "module/schema.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::hostnet {
class View;
}  // namespace keldra::platform::hostnet
namespace keldra::platform::health {
class Service;
class HealthService;
}  // namespace keldra::platform::health
namespace keldra::cluster::hosts {
class Service;
class HostService;
class Repository;
class NodeAlertStore;
class ClusterReplicator;
class StaticHardwareSource;
}  // namespace keldra::cluster::hosts
namespace keldra::cluster::raft {
class Submitter;
}  // namespace keldra::cluster::raft
namespace keldra {
class Clock;
}  // namespace keldra

// The host registry (this machine is row 1; other nodes' hosts arrive through the cluster), the
// node alerts the peers report, and the liveness answer of /health built on the registry.
namespace keldra::app::hosts {

struct Deps {
  log::Logger logger;
  db::Database& db;
  // The operator's settings (the name this machine is listed under), asked again while the
  // server runs.
  cluster::hosts::SettingsSource settings;
  platform::hostnet::View& network;
  // Where host rows are submitted while the cluster layer runs.
  cluster::raft::Submitter& raft;
  // The static hardware facts of listed hosts (the metric kinds).
  cluster::hosts::StaticHardwareSource& statics;
  // The process's start (uptime).
  std::chrono::steady_clock::time_point start_time;
  // The tables whose rows go with a removed host and follow a merged one.
  std::vector<cluster::hosts::HostOwnedTable> host_owned;
};

class Module : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  cluster::hosts::Repository& Repo() { return *repo_; }
  cluster::hosts::NodeAlertStore& Alerts() { return *alerts_; }
  cluster::hosts::Service& Service();
  platform::health::Service& Health();
  // The registry's routes under /api/v1/hosts.
  module::Routes Routes() override;
  // The registry's table as the consensus layer's appliers write it, its rows stamped by
  // `command_clock` (other subsystems' appliers remove machine rows too).
  cluster::hosts::Repository& ApplierRepo(const Clock& command_clock);
  // The registry's replicated commands.
  cluster::raft::CommandSet Commands();

 private:
  log::Logger logger_;
  db::Database& db_;
  const std::vector<cluster::hosts::HostOwnedTable> host_owned_;
  module::PerClock<cluster::hosts::Repository> applier_repos_;
  std::unique_ptr<cluster::hosts::Repository> repo_;
  std::unique_ptr<cluster::hosts::NodeAlertStore> alerts_;
  // The registry's replicated writes.
  std::unique_ptr<cluster::hosts::ClusterReplicator> replicator_;
  std::unique_ptr<cluster::hosts::HostService> service_;
  std::unique_ptr<platform::health::HealthService> health_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables that a database switch carries into the new database, parents first.
std::vector<module::CarriedTable> CarriedTables();

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list. It binds the operator's host settings over the live settings the
// root provides and provides them (cluster::hosts::SettingsSource), itself (hosts::Module), the
// registry's service (cluster::hosts::Service) and the liveness answer
// (platform::health::Service), and finds the network view and the kinds of the host metrics
// before it and every listed subsystem's host-owned tables (cluster::hosts::HostOwnedTable), which
// the entries contribute before anything is built. It contributes its replicated commands.
module::Entry ModuleEntry();

}  // namespace keldra::app::hosts
