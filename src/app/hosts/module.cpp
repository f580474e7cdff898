#include "app/hosts/module.h"

#include <chrono>
#include <memory>
#include <vector>

#include "app/hosts/internal.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/handler.h"
#include "cluster/hosts/hearing.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/routes.h"
#include "cluster/hosts/service.h"
#include "cluster/hosts/settings.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/submitter.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"
#include "metrics/registry/registry.h"
#include "platform/health/service.h"
#include "platform/hostnet/hostnet.h"
#include "platform/hostnet/machine.h"

namespace keldra::app::hosts {

namespace {

// How long a peer's node alert stays shown without being repeated.
constexpr auto kNodeAlertTTL = std::chrono::seconds(180);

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
  // What the server's health answer reports as wrong (the cluster node, built later).
  std::function<const platform::health::Problems*()> problems;
};

class Module final : public module::Module, public cluster::hosts::ApplierRepositories {
 public:
  explicit Module(const Deps& deps);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  cluster::hosts::Repository& Repo() { return *repo_; }
  cluster::hosts::NodeAlertStore& Alerts() { return *alerts_; }
  cluster::hosts::Service& Service() { return *service_; }
  cluster::hosts::Hearing& Hearing() { return hearing_; }
  platform::health::Service& Health() { return *health_; }
  // The registry's routes under /api/v1/hosts.
  module::Routes Routes() override;
  cluster::hosts::Repository& ApplierRepo(const Clock& command_clock) override;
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
  cluster::hosts::Hearing hearing_;
  std::unique_ptr<platform::health::HealthService> health_;
};

Module::Module(const Deps& deps)
    : logger_(deps.logger),
      db_(deps.db),
      host_owned_(deps.host_owned),
      repo_(cluster::hosts::NewRepository(deps.db, {.host_owned = host_owned_})),
      alerts_(cluster::hosts::NewNodeAlertStore(kNodeAlertTTL)),
      replicator_(std::make_unique<cluster::hosts::ClusterReplicator>(deps.raft)) {
  service_ = std::make_unique<cluster::hosts::HostService>(
      deps.logger, *repo_,
      cluster::hosts::ServiceOptions{.settings = deps.settings,
                                     .view = &deps.network,
                                     .raft = replicator_.get(),
                                     .statics = &deps.statics,
                                     .alerts = alerts_.get()});
  health_ = std::make_unique<platform::health::HealthService>(
      deps.logger,
      [repo = repo_.get()](const Context& ctx,
                           std::uint32_t id) -> Result<platform::health::HostLiveness> {
        auto host = repo->GetHostByID(ctx, id);
        if (!host && host.error().Is(db::kErrRecordNotFound)) {
          return Fail(platform::health::kErrUnknownHost);
        }
        if (!host) return Fail(host.error());
        return platform::health::HostLiveness{
            .ID = host->ID, .LastSeen = host->LastSeen, .BootTime = host->BootTime};
      },
      deps.start_time, nullptr, deps.problems);
}

module::Routes Module::Routes() {
  std::shared_ptr<cluster::hosts::Handler> handler = cluster::hosts::NewHandler(logger_, *service_);
  handler->SetHearing(&hearing_);
  return
      [handler](const module::Web& web) { cluster::hosts::Register(web.api, handler, web.guards); };
}

cluster::hosts::Repository& Module::ApplierRepo(const Clock& command_clock) {
  return applier_repos_.Get(command_clock, [this](const Clock& clock) {
    return cluster::hosts::NewRepository(db_, {.clock = &clock, .host_owned = host_owned_});
  });
}

cluster::raft::CommandSet Module::Commands() {
  return {[this](cluster::raft::CommandRegistry& registry, const cluster::raft::ApplierEnv& env) {
    return cluster::hosts::RegisterCommands(registry,
                                            {.Env = env, .Repo = &ApplierRepo(*env.Clock)});
  }};
}

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  // What the operator says about this machine follows a settings change (the pinned address, the
  // name); the root's certificate names read the pinned address too.
  b.services.Keep<const cluster::hosts::SettingsSource>(
      b.LiveSettings<cluster::hosts::Settings>(platform::hostnet::MachineSettingRows()));
  const std::vector<cluster::hosts::HostOwnedTable> owned =
      b.services.Contributions<cluster::hosts::HostOwnedTable>();
  auto m = std::make_unique<Module>(
      Deps{.logger = b.logger,
           .db = b.db,
           .settings = b.Find<const cluster::hosts::SettingsSource>(),
           .network = b.Find<platform::hostnet::View>(),
           .raft = b.Find<cluster::raft::Replicator>(),
           .statics = b.Find<metrics::registry::Kinds>(),
           .start_time = b.server.start_time,
           .host_owned = owned,
           .problems = b.services.Later<const platform::health::Problems>()});
  b.Provide<cluster::hosts::Repository>(m->Repo());
  b.Provide<cluster::hosts::ApplierRepositories>(*m);
  b.Provide<cluster::hosts::NodeAlertStore>(m->Alerts());
  b.Provide<cluster::hosts::Service>(m->Service());
  // Marked by the cluster node when its metric stream starts.
  b.Provide<cluster::hosts::Hearing>(m->Hearing());
  b.Provide<platform::health::Service>(m->Health());
  b.Contribute(m->Commands());
  return m;
}

}  // namespace

module::Entry ModuleEntry() {
  return {.migrate_failure = "failed to migrate hosts",
          .schema = Schema,
          .carried = CarriedTables,
          .build = BuildListed};
}

}  // namespace keldra::app::hosts
