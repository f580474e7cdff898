#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "module/module.h"

namespace keldra::cluster::raft {
class Replicator;
}  // namespace keldra::cluster::raft
namespace keldra::app::integrations {
class Module;
}  // namespace keldra::app::integrations
namespace keldra::app::netbirdwatch {
class Module;
}  // namespace keldra::app::netbirdwatch
namespace keldra::app::gateway {
class Module;
}  // namespace keldra::app::gateway
namespace keldra::netbird::publish {
class Engine;
class RouteStore;
class Service;
struct Deps;
}  // namespace keldra::netbird::publish

// NetBird publishing: the engine that keeps one NetBird reverse-proxy service per published
// gateway domain, and the administrator's services view with adoption and release. It decorates
// the gateway's route list and is woken by the NetBird poller.
namespace keldra::app::netbirdpublish {

struct Deps {
  log::Logger logger;
  cluster::raft::Replicator& replicator;
  integrations::Module& connectors;
  netbirdwatch::Module& netbird;
  gateway::Module& gateway;
  // The cluster id, or "standalone-<host>" without a cluster.
  std::function<std::string()> cluster_id;
  // Whether this node has applied the cluster's log up to its commit index.
  std::function<bool()> caught_up;
};

class Module final : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  netbird::publish::Engine& Engine() { return *engine_; }
  netbird::publish::Service& Service() { return *service_; }

  module::Routes Routes() override;
  // The publishing loop.
  std::vector<module::Task> Tasks();

 private:
  void Stop();

  log::Logger logger_;
  std::unique_ptr<netbird::publish::RouteStore> store_;
  std::unique_ptr<netbird::publish::Deps> deps_;
  std::unique_ptr<netbird::publish::Engine> engine_;
  std::unique_ptr<netbird::publish::Service> service_;
  std::unique_ptr<std::jthread> loop_;
  std::optional<Canceler> stop_;
};

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list: after the connectors, the NetBird watch and the gateway it finds.
module::Entry ModuleEntry();

}  // namespace keldra::app::netbirdpublish
