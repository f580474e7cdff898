#include "app/netbirdpublish/module.h"

#include "app/gateway/module.h"
#include "app/integrations/module.h"
#include "app/netbirdwatch/module.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/replicator.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/repository.h"
#include "gateway/engine/service.h"
#include "netbird/monitor/store.h"
#include "netbird/publish/engine.h"
#include "netbird/publish/handler.h"
#include "netbird/publish/route_store.h"
#include "netbird/publish/routes.h"
#include "netbird/publish/service.h"

namespace keldra::app::netbirdpublish {

namespace publish = ::keldra::netbird::publish;

Module::Module(const Deps& deps)
    : logger_(deps.logger),
      store_(publish::NewRouteStore(deps.gateway.RouteRepo(), &deps.replicator)) {
  integrations::Module& conns = deps.connectors;
  netbird::Store& snapshots = deps.netbird.Store();
  deps_ = std::make_unique<publish::Deps>(publish::Deps{
      .Logger = deps.logger,
      .Routes = store_.get(),
      .Connectors = &conns.Repo(),
      .Decrypt = [cipher = &conns.Cipher()](std::string_view s) { return cipher->Decrypt(s); },
      .Snapshots = [&snapshots](
                       const Context& ctx,
                       std::string_view fingerprint) { return snapshots.Get(ctx, fingerprint); },
      .Owns = [&conns](const connectors::registry::Connector& c) { return conns.Owns(c); },
      .RequireCapability = [r = &deps.replicator](
                               const Context& ctx,
                               std::string_view cap) { return r->RequireCapability(ctx, cap); },
      .CaughtUp = deps.caught_up,
      .ClusterID = deps.cluster_id});
  engine_ = std::make_unique<publish::Engine>(*deps_);
  service_ = std::make_unique<publish::Service>(*deps_, engine_.get());
  deps.gateway.Service().SetRouteDecorator(
      [svc = service_.get()](const Context& ctx, std::vector<::keldra::gateway::Route>& routes) {
        svc->Decorate(ctx, routes);
      });
  deps.netbird.SetOnSnapshot([engine = engine_.get()] { engine->Trigger(); });
  // Members without this release refuse routes exposed through NetBird (the route's options would
  // be lost when such a member leads).
  cluster::raft::RegisterCapability("netbird-publish");
}

Module::~Module() { Stop(); }

void Module::Stop() {
  if (stop_) (*stop_)();
  loop_.reset();
}

module::Routes Module::Routes() {
  auto handler = std::make_shared<publish::Handler>(logger_, *service_);
  return [handler](const module::Web& web) { publish::Register(web.api, handler, web.guards); };
}

std::vector<module::Task> Module::Tasks() {
  return {{.name = "netbird publish",
           .start =
               [this](const Context& ctx) {
                 auto [run, cancel] = WithCancel(ctx);
                 stop_ = std::move(cancel);
                 loop_ = std::make_unique<std::jthread>(
                     [e = engine_.get(), run = run] { e->Run(run); });
               },
           .stop = [this] { Stop(); }}};
}

std::unique_ptr<Module> Build(const Deps& deps) { return std::make_unique<Module>(deps); }

namespace {

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  std::unique_ptr<Module> m =
      Build({.logger = b.logger,
             .replicator = b.Find<cluster::raft::Replicator>(),
             .connectors = b.Find<integrations::Module>(),
             .netbird = b.Find<netbirdwatch::Module>(),
             .gateway = b.Find<gateway::Module>(),
             .cluster_id = [identity = b.server.identity] { return identity().first; },
             .caught_up = b.server.caught_up});
  b.tasks.Add(m->Tasks());
  return m;
}

}  // namespace

module::Entry ModuleEntry() { return {.build = BuildListed}; }

}  // namespace keldra::app::netbirdpublish
