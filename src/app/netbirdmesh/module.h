#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/database/migrate.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "module/module.h"
#include "netbird/mesh/settings.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/agents.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::cluster::hosts {
class Repository;
}  // namespace keldra::cluster::hosts
namespace keldra::app::integrations {
class Module;
}  // namespace keldra::app::integrations
namespace keldra::app::netbirdwatch {
class Module;
}  // namespace keldra::app::netbirdwatch
namespace keldra::netbird::mesh {
class Engine;
class Runtime;
class Service;
class StateStore;
}  // namespace keldra::netbird::mesh

// NetBird mesh membership: this node joins the account as client, router or exit peer and
// leaves it again, with its agent run by the deployment controller.
namespace keldra::app::netbirdmesh {

struct Deps {
  log::Logger logger;
  db::Database& db;
  integrations::Module& connectors;
  netbirdwatch::Module& netbird;
  cluster::hosts::Repository& hosts;
  // This node's (cluster, node) identity.
  std::function<std::pair<std::string, std::string>()> identity;
  // Whether the server runs in a container, asked once at start: it picks the agent runtime.
  bool in_container = false;
  // Asked anew on every check.
  std::function<bool()> managed_externally;
  // Where the controller's files are, and what seeds a desired state the server creates.
  std::string data_dir;
  std::string db_type, db_dsn;
  std::string host_root;
  netbird::mesh::RuntimeOptions options;
};

// Listed after the NetBird watch, whose agent feed and peer check ask it for this machine's
// agents and peer.
class Module : public module::Module, public netbird::MeshAgents {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  netbird::mesh::Engine& Engine() { return *engine_; }
  netbird::mesh::Runtime& Runtime() { return *runtime_; }
  // The agents of this machine as the agent feed collects them.
  std::vector<netbird::Agent> Agents(const Context& ctx) override;
  // Makes the runtime's agent list current, where the runtime can.
  Status RefreshAgents(const Context& ctx) override;
  // This node's NetBird peer while it has joined the mesh.
  std::string LocalPeer(const Context& ctx) override;

  module::Routes Routes() override;
  // Resumes an interrupted operation or agent update; ends with the application context.
  std::vector<module::Task> Tasks();

 private:
  bool in_container_;
  std::string agents_file_;
  std::unique_ptr<netbird::mesh::Runtime> runtime_;
  std::unique_ptr<netbird::mesh::StateStore> store_;
  std::unique_ptr<netbird::mesh::Engine> engine_;
  std::unique_ptr<netbird::mesh::Service> service_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
database::Schema Schema();

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list: after the NetBird watch, which it finds and answers.
module::Entry ModuleEntry();

}  // namespace keldra::app::netbirdmesh
