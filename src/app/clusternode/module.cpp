#include "app/clusternode/module.h"

#include "app/clusternode/cluster_routes.h"
#include "app/clusternode/controller.h"
#include "app/clusternode/settings.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/hosts/hearing.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/membership.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "collection/starter.h"
#include "connectors/registry/repository.h"
#include "metrics/registry/registry.h"
#include "module/cluster_hooks.h"
#include "module/token_secrets.h"
#include "platform/health/service.h"
#include "platform/hostnet/hostnet.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"
#include "platform/stream/broker.h"

namespace keldra::app::clusternode {

namespace {

// A node told to run the consensus layer must be told who it is and where to listen.
Status CheckBootSettings(const platform::settings::Texts& texts) {
  return CheckRaftSettings(
      platform::settings::Read<cluster::raft::RaftConfig>(cluster::raft::SettingRows(), texts));
}

// Its consensus traffic, on the bind port its settings name.
std::vector<module::Listen> Listens(const platform::settings::Texts& texts) {
  return {{.address = platform::settings::Read<cluster::raft::RaftConfig>(
                          cluster::raft::SettingRows(), texts)
                          .BindAddr,
           .what = "the cluster's Raft traffic"}};
}

// The process's hooks into the settings file: a test's own record of the writes, else the writes
// through the process's writer, else none.
cluster::raft::MembershipHooks SettingsFileHooks(cluster::raft::MembershipHooks hooks,
                                                 const log::Logger& logger) {
  platform::setup::ConfigWriter* file = hooks.settings_file;
  if (file == nullptr) return hooks;
  if (!hooks.persist_identity) {
    hooks.persist_identity = [file, logger](const std::string& cluster, const std::string& node) {
      PersistRaftIdentity(*file, logger, cluster, node);
    };
  }
  if (!hooks.write_env) {
    hooks.write_env = [file](const std::map<std::string, std::string>& lines) {
      return WriteRaftEnvLines(*file, lines);
    };
  }
  return hooks;
}

// The cluster node in the module list: its controller, and the cluster's routes mounted over it.
class Listed final : public module::Module {
 public:
  Listed(std::unique_ptr<Controller> node, RouteOptions routes, const module::Services& services)
      : node_(std::move(node)), routes_(std::move(routes)), services_(services) {}

  module::Routes Routes() override {
    RouteOptions options = routes_;
    // Where this node's proposed identity comes from is the router's, handed over before it
    // mounts the modules' routes.
    if (const auto* hints = services_.Find<const platform::setup::HintSources>()) {
      options.hints = *hints;
    }
    return clusternode::Routes(*node_, std::move(options));
  }

 private:
  std::unique_ptr<Controller> node_;
  const RouteOptions routes_;
  const module::Services& services_;
};

// What the cluster's routes take from the server: they record the cluster's settings through
// the one writer of the settings file.
RouteOptions RouteOptionsOf(const module::Basics& b,
                            const cluster::raft::MembershipHooks& process) {
  return {.logger = b.logger,
          .server = {.version = b.server.build_version,
                     .http_addr = process.http_addr,
                     .tls = process.tls},
          .users = b.Find<auth::users::UserService>(),
          .hints = {},
          .write_env = [&file = b.Find<platform::setup::ConfigWriter>()](
                           const std::map<std::string, std::string>& lines) {
            return WriteRaftEnvLines(file, lines);
          }};
}

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  BootSettings boot = ReadBootSettings(b.config, b.server.configured_data_dir);
  if (boot.moved) {
    b.logger.Warn("Setting points into another data directory; using the same place in this one",
                  {{"variable", boot.moved->Variable},
                   {"stored", boot.moved->Stored},
                   {"used", boot.moved->Used}});
  }
  const cluster::raft::MembershipHooks process =
      SettingsFileHooks(b.Find<const cluster::raft::MembershipHooks>(), b.logger);
  // The modules' commands, asked for at each activation, so that a module built after this one
  // (a test's own) is among them, and one gone is not.
  auto commands = [&services = b.services] {
    return services.Contributions<cluster::raft::CommandSet>();
  };
  auto node = std::make_unique<Controller>(
      Deps{.logger = b.logger,
           .db = b.db,
           .broker = b.Find<platform::stream::Broker>(),
           .raft = b.Find<cluster::raft::SwappableService>(),
           .replicator = b.Find<cluster::raft::Replicator>(),
           .secrets = b.Find<module::TokenSecrets>(),
           .kinds = b.Find<metrics::registry::Kinds>(),
           .hosts = b.Find<cluster::hosts::Repository>(),
           .host_appliers = b.Find<cluster::hosts::ApplierRepositories>(),
           .host_service = b.Find<cluster::hosts::Service>(),
           .node_alerts = b.Find<cluster::hosts::NodeAlertStore>(),
           .users = b.Find<auth::users::UserRepository>(),
           .tokens = b.Find<auth::users::TokenService>(),
           .connectors = b.Find<connectors::registry::Repository>(),
           .commands = commands,
           .boot = boot.raft,
           .http_addr = process.http_addr,
           .data_dir = b.server.configured_data_dir,
           .version = b.server.build_version,
           .capabilities = cluster::raft::ContributedCapabilities(b.services),
           .identity = b.server.identity,
           .network = &b.Find<platform::hostnet::View>(),
           .metrics_persist_interval = b.Find<const collection::Intervals>().persist_interval,
           .persist_identity = process.persist_identity,
           .write_env = process.write_env,
           .request_ipv4 = process.request_ipv4,
           .batch_members = b.services.Contributions<cluster::metricstream::MemberSet>(),
           .hooks = b.services.Contributions<module::ClusterHooks>(),
           .hearing = b.services.Find<cluster::hosts::Hearing>()});
  b.Provide<Controller>(*node);
  b.Provide<cluster::raft::Membership>(*node);
  b.Provide<cluster::metricstream::Broadcaster>(*node);
  b.Provide<collection::BatchSender>(*node);
  b.Provide<const platform::health::Problems>(*node);
  // The layer starts when its settings say so, the list built: the moment it always started.
  if (boot.raft.Enabled) node->ActivateAtBoot(boot.raft);
  return std::make_unique<Listed>(std::move(node), RouteOptionsOf(b, process), b.services);
}

}  // namespace

module::Entry ModuleEntry() {
  return {.schema = Schema,
          .settings = SettingRows,
          .carried = CarriedTables,
          .check = CheckBootSettings,
          .listens = Listens,
          .build = BuildListed};
}

}  // namespace keldra::app::clusternode
