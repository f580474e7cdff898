/*
 * Wires the NetBird publishing engine into the server and runs its loop as a background task.
 * BuildListed gathers the services it needs, and the Module constructor builds the route store,
 * the shared dependencies, the engine and the service in that order. Control then enters by three
 * ways: a snapshot notice triggers the engine, the gateway passes its route list through the
 * service, and web requests reach a handler over the same service. The loop runs on its own thread
 * from task start until Stop cancels and joins it.
 */
#include "app/netbirdpublish/module.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/raft/capabilities.h"
#include "cluster/raft/replicator.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/polling.h"
#include "connectors/registry/repository.h"
#include "gateway/engine/service.h"
#include "gateway/model/repository.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "netbird/monitor/poller.h"
#include "netbird/monitor/store.h"
#include "netbird/publish/engine.h"
#include "netbird/publish/handler.h"
#include "netbird/publish/route_store.h"
#include "netbird/publish/routes.h"
#include "netbird/publish/service.h"

namespace keldra::app::netbirdpublish {

namespace publish = ::keldra::netbird::publish;

namespace {

// The references have to stay valid as long as the Module does: the constructor keeps their
// addresses in pointers and lambdas that outlast this struct.
struct Deps {
  log::Logger logger;
  cluster::raft::Replicator& replicator;
  // The NetBird connectors' rows, sealed tokens and pollers.
  connectors::registry::Repository& connector_rows;
  connectors::registry::Cipher& cipher;
  connectors::registry::Polling& polling;
  // The NetBird watch's snapshots, and its hook on every poll.
  netbird::Store& snapshots;
  netbird::SnapshotNotices& snapshot_notices;
  // The gateway's route table, and its route list, which it decorates.
  ::keldra::gateway::Repository& gateway_routes;
  ::keldra::gateway::engine::RouteDecoration& gateway;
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

  module::Routes Routes() override;
  // The publishing loop.
  std::vector<module::Task> Tasks();

 private:
  void Stop();

  log::Logger logger_;
  // Declared in build order, so destruction runs in reverse and the service and engine go before
  // the dependencies and the store they were built from.
  std::unique_ptr<publish::RouteStore> store_;
  std::unique_ptr<publish::Deps> deps_;
  std::unique_ptr<publish::Engine> engine_;
  std::unique_ptr<publish::Service> service_;
  std::unique_ptr<std::jthread> loop_;
  std::optional<Canceler> stop_;
};

Module::Module(const Deps& deps)
    : logger_(deps.logger), store_(publish::NewRouteStore(deps.gateway_routes, &deps.replicator)) {
  connectors::registry::Polling& polling = deps.polling;
  netbird::Store& snapshots = deps.snapshots;
  // The lambdas capture the services themselves or copies of the callbacks, not deps, which is a
  // temporary in BuildListed and gone once the constructor returns.
  deps_ = std::make_unique<publish::Deps>(publish::Deps{
      .Logger = deps.logger,
      .Routes = store_.get(),
      .Connectors = &deps.connector_rows,
      .Decrypt = [cipher = &deps.cipher](std::string_view s) { return cipher->Decrypt(s); },
      .Snapshots = [&snapshots](
                       const Context& ctx,
                       std::string_view fingerprint) { return snapshots.Get(ctx, fingerprint); },
      .Owns = [&polling](const connectors::registry::Connector& c) { return polling.Owns(c); },
      .RequireCapability = [r = &deps.replicator](
                               const Context& ctx,
                               std::string_view cap) { return r->RequireCapability(ctx, cap); },
      .CaughtUp = deps.caught_up,
      .ClusterID = deps.cluster_id});
  engine_ = std::make_unique<publish::Engine>(*deps_);
  service_ = std::make_unique<publish::Service>(*deps_, engine_.get());
  deps.gateway.SetRouteDecorator(
      [svc = service_.get()](const Context& ctx, std::vector<::keldra::gateway::Route>& routes) {
        svc->Decorate(ctx, routes);
      });
  // Set while the module is being built, ahead of the poller's task. The watch keeps a single
  // hook, so another SetOnSnapshot call would replace this one.
  deps.snapshot_notices.SetOnSnapshot([engine = engine_.get()] { engine->Trigger(); });
}

Module::~Module() { Stop(); }

// Runs as the task's stop and again from the destructor; the second time, or when the task was
// never started, loop_ is already empty and there is nothing to join.
void Module::Stop() {
  // Cancelling has to come first: resetting the jthread joins it, and its own stop request does
  // not reach Run, which is given just the context.
  if (stop_) (*stop_)();
  loop_.reset();
}

module::Routes Module::Routes() {
  // Shared, because the returned function keeps the handler alive after this call ends and hands
  // it on to the registered routes.
  auto handler = std::make_shared<publish::Handler>(logger_, *service_);
  return [handler](const module::Web& web) { publish::Register(web.api, handler, web.guards); };
}

std::vector<module::Task> Module::Tasks() {
  return {{.name = "netbird publish",
           .start =
               [this](const Context& ctx) {
                 auto [run, cancel] = WithCancel(ctx);
                 // Stored before the thread starts, so a running loop can be cancelled by Stop.
                 stop_ = std::move(cancel);
                 // The context is copied into the thread, as the local one ends when this start
                 // function returns.
                 loop_ = std::make_unique<std::jthread>(
                     [e = engine_.get(), run = run] { e->Run(run); });
               },
           .stop = [this] { Stop(); }}};
}

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  auto m = std::make_unique<Module>(
      Deps{.logger = b.logger,
           .replicator = b.Find<cluster::raft::Replicator>(),
           .connector_rows = b.Find<connectors::registry::Repository>(),
           .cipher = b.Find<connectors::registry::Cipher>(),
           .polling = b.Find<connectors::registry::Polling>(),
           .snapshots = b.Find<netbird::Store>(),
           .snapshot_notices = b.Find<netbird::SnapshotNotices>(),
           .gateway_routes = b.Find<::keldra::gateway::Repository>(),
           .gateway = b.Find<::keldra::gateway::engine::RouteDecoration>(),
           .cluster_id = [identity = b.server.identity] { return identity().first; },
           .caught_up = b.server.caught_up});
  // The tasks capture the module's address, which stays the same when the unique_ptr is returned.
  b.tasks.Add(m->Tasks());
  // Members without this release refuse routes exposed through NetBird (the route's options would
  // be lost when such a member leads).
  b.Contribute(cluster::raft::Capability{"netbird-publish"});
  return m;
}

}  // namespace

module::Entry ModuleEntry() { return {.build = BuildListed}; }

}  // namespace keldra::app::netbirdpublish
