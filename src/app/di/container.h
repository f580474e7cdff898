#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/database/migrate.h"
#include "app/modules/modules.h"
#include "cluster/raft/options.h"
#include "deploy/state/requests.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "module/entry.h"
#include "module/token_secrets.h"

namespace keldra {
class Clock;
}  // namespace keldra
namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::stream {
class Broker;
}  // namespace keldra::platform::stream
namespace keldra::connectors::registry {
class Repository;
}  // namespace keldra::connectors::registry
namespace keldra::cluster::raft {
class Service;
class SwappableService;
class Replicator;
}  // namespace keldra::cluster::raft

namespace keldra::app::di {

// What the process hands the composition root beside its configuration: the application context
// (the work that collection starts ends when it is cancelled) and the hooks into the settings
// file and the deployment controller, each absent in tests.
struct Process {
  // The process's start (uptime).
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  Context app_ctx = Context::Background();
  // A test's record of the cluster node's writes to the settings file, in place of the writes
  // through `env_writer`: the identity an activation ran with (cluster id, node id), and
  // variables set (an empty value clears one).
  std::function<void(const std::string& cluster_id, const std::string& node_id)> persist_identity;
  std::function<Status(const std::map<std::string, std::string>&)> write_env;
  // Hands the machine's new IPv4 address to the deployment controller's desired state (inside
  // a controller-run stack; elsewhere it files nothing and reports false).
  std::function<Result<bool>(const std::string& ipv4)> request_ipv4;
  // Where the server runs, asked on every check (outside a container, run by nobody else, when
  // absent).
  deploy::DeploymentSource deployment;
  // The one writer of the .env file, shared with the routes; when absent (tests) the root makes
  // one over the configured file for the routes, and the cluster node's activations and resets
  // write nothing.
  std::shared_ptr<platform::setup::ConfigWriter> env_writer;
  // Ends the server for its service manager to start it again (see settings::ServiceRestart).
  std::function<void()> restart_service;
};

// The composition root: the database handle, the consensus layer as every module sees it, and
// one module per subsystem of the module list, in the order they are built (the cluster node
// the list's last, since it finds what the others provide). Built once at start; what its getters
// hand out lives as long as it does.
class Container {
 public:
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const log::Logger& GetLogger() const { return logger_; }
  db::Database& GetDB();
  platform::stream::Broker& GetBroker();
  cluster::raft::Service& GetRaftService();
  cluster::raft::Replicator& GetRaftReplicator();

  // What the module list's subsystems and the root provide, by type: null when nothing is.
  template <class T>
  T* Find() {
    return services_.Find<T>();
  }
  // The routes of the module list's subsystems, mounted in list order, those of `extra` after
  // the list's last.
  module::Routes ListedRoutes();
  // The modules' background tasks: started by the server once it is ready, stopped in reverse
  // before the modules go.
  module::Tasks& Tasks() { return tasks_; }
  // What the module list's subsystems provide one another, and the root's own services.
  module::Services& Services() { return services_; }
  const module::Server& ServerFacts() const { return server_; }
  const platform::settings::Texts& ModuleSettings() const { return cfg_.ModuleSettings; }
  const platform::settings::Texts& LaunchModuleSettings() const {
    return cfg_.LaunchModuleSettings;
  }

 private:
  friend Result<std::unique_ptr<Container>> NewContainer(log::Logger logger,
                                                         const config::Config& cfg, Process process,
                                                         std::span<const module::Entry> extra);
  friend struct Wiring;
  Container(log::Logger logger, const config::Config& cfg);

  log::Logger logger_;
  // The configuration as the server started: the root's services below point into it.
  const config::Config cfg_;
  module::Server server_;
  // What the modules hand one another; filled as they are built.
  module::Services services_;
  // Declared first so that it is destroyed last: live streams still finishing on the HTTP
  // server's threads unsubscribe from it.
  std::unique_ptr<platform::stream::Broker> broker_;
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<cluster::raft::SwappableService> raft_swap_;
  std::unique_ptr<cluster::raft::Replicator> replicator_;
  std::unique_ptr<module::TokenSecrets> secrets_;
  std::shared_ptr<platform::setup::ConfigWriter> env_writer_;

  // The module list's subsystems, in list order (those of `extra` last), destroyed in reverse.
  module::Built listed_{services_};
  // Declared after the modules, so that their tasks stop before any module goes.
  module::Tasks tasks_;
};

// Every module's tables and hand migrations, in build order: the module list's first, those of
// `extra` last.
database::Schema Schema(std::span<const module::Entry> extra = {});

// The first refusal of the module list's subsystems to run with the settings in `texts`, in
// list order.
Status CheckSettings(const platform::settings::Texts& texts);

// Opens and migrates the database and builds the modules in order from the basics: the module
// list's subsystems, then those of `extra` (a test's own). Fails only when the database cannot
// be opened or migrated.
Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, const config::Config& cfg,
                                                Process process = {},
                                                std::span<const module::Entry> extra = {});

}  // namespace keldra::app::di
