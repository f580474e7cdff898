#include "app/accounts/module.h"
#include "app/clusternode/controller.h"
#include "app/hosts/module.h"
#include "app/integrations/module.h"
#include "cluster/raft/service.h"
#include "collection/starter.h"
#include "metrics/registry/registry.h"
#include "module/cluster_hooks.h"
#include "platform/hostnet/hostnet.h"
#include "platform/stream/broker.h"

namespace keldra::app::clusternode {

namespace {

// The replicated commands of the modules built so far, in build order.
std::vector<module::Commands> CommandsOf(const module::Built& built) {
  std::vector<module::Commands> all;
  for (const std::unique_ptr<module::Module>& m : built) {
    if (module::Commands add = m->Commands()) all.push_back(std::move(add));
  }
  return all;
}

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  BootSettings boot = ReadBootSettings(b.config, b.server.configured_data_dir);
  if (boot.moved) {
    b.logger.Warn("Setting points into another data directory; using the same place in this one",
                  {{"variable", boot.moved->Variable},
                   {"stored", boot.moved->Stored},
                   {"used", boot.moved->Used}});
  }
  const ProcessHooks& process = b.Find<const ProcessHooks>();
  std::unique_ptr<Controller> node =
      Build({.logger = b.logger,
             .db = b.db,
             .broker = b.Find<platform::stream::Broker>(),
             .raft = b.Find<cluster::raft::SwappableService>(),
             .replicator = b.replicator,
             .secrets = b.Find<Secrets>(),
             .kinds = b.Find<metrics::registry::Kinds>(),
             .hosts = b.Find<hosts::Module>(),
             .accounts = b.Find<accounts::Module>(),
             .connectors = b.Find<integrations::Module>(),
             // Asked at each activation, so that a module built after this one (a test's own) is
             // among them.
             .commands = [&built = b.Find<const module::Built>()] { return CommandsOf(built); },
             .boot = boot.raft,
             .http_addr = process.http_addr,
             .data_dir = b.server.configured_data_dir,
             .identity = b.server.identity,
             .network = &b.Find<platform::hostnet::View>(),
             .metrics_persist_interval = b.Find<const collection::Intervals>().persist_interval,
             .persist_identity = process.persist_identity,
             .write_env = process.write_env,
             .request_ipv4 = process.request_ipv4,
             .batch_members = b.services.Contributions<cluster::metricstream::MemberSet>(),
             .hooks = b.services.Contributions<module::ClusterHooks>()});
  b.Provide<Controller>(*node);
  b.Provide<cluster::metricstream::Broadcaster>(*node);
  b.Provide<collection::BatchSender>(*node);
  // The layer starts when its settings say so, the list built: the moment it always started.
  if (boot.raft.Enabled) node->ActivateAtBoot(boot.raft);
  return node;
}

}  // namespace

module::Entry ModuleEntry() {
  return {
      .schema = Schema, .settings = SettingRows, .carried = CarriedTables, .build = BuildListed};
}

}  // namespace keldra::app::clusternode
