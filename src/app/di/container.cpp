#include "app/di/container.h"

#include <functional>

#include "app/database/database.h"
#include "app/database/migrate.h"
#include "app/settings/handler.h"
#include "cluster/raft/membership.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "collection/starter.h"
#include "deploy/controller/settings.h"
#include "deploy/state/requests.h"
#include "lib/db/database.h"
#include "metrics/registry/registry.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/hostnet/hostnet.h"
#include "platform/settings/live.h"
#include "platform/settings/row.h"
#include "platform/stream/broker.h"

namespace keldra::app::di {

Container::Container(log::Logger logger, const config::Config& cfg)
    : logger_(std::move(logger)),
      cfg_(cfg),
      broker_(std::make_unique<platform::stream::Broker>()) {}

Container::~Container() {
  // The pollers and feeds stop before the modules go; the cluster node, the list's last, goes
  // first, and a module's late call finds what it provided no more (`module::Built`).
  tasks_.Stop();
}

db::Database& Container::GetDB() { return *db_; }

platform::stream::Broker& Container::GetBroker() { return *broker_; }
cluster::raft::Service& Container::GetRaftService() { return *raft_swap_; }
cluster::raft::Replicator& Container::GetRaftReplicator() { return *replicator_; }

namespace {

// The server's files: KELDRA_DATA_DIR, else /app/data inside a container, else ./data.
std::string DataDir(const config::Config& cfg) { return platform::dockerenv::DataDir(cfg.DataDir); }

std::string DatabaseType(const config::Config& cfg) {
  return std::string(config::DatabaseTypeName(cfg.Database.Type));
}

// Whether an outside orchestrator runs the stack, asked on every check.
std::function<bool()> ManagedExternally(const Process& p) {
  return [deployment = p.deployment] { return deployment && deployment().managed_externally; };
}

// The port of a listen address (":8080", "0.0.0.0:7000", "[::]:7000") or of a bare number;
// 0 when it names none.
std::int64_t PortOf(std::string_view address) {
  std::string_view digits = address.substr(address.rfind(':') + 1);
  std::int64_t port = 0;
  if (digits.empty() || digits.size() > 5) return 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    port = port * 10 + (ch - '0');
  }
  return port <= 65535 ? port : 0;
}

// What this server's stack publishes: the dashboard on the port browsers reach it at (the
// machine's port a stack publishes it on, else its listen port), what the listed subsystems'
// settings make it listen on (the consensus traffic on its bind port), and the port the set-up
// proposes for the consensus traffic.
std::vector<module::Server::Port> OwnPorts(const config::Config& cfg) {
  std::vector<module::Server::Port> ports;
  auto add = [&](std::int64_t port, std::string what) {
    if (port > 0) ports.push_back({.number = port, .what = std::move(what)});
  };
  add(PortOf(cfg.ReachAddr()), "the dashboard");
  for (const module::Entry& entry : modules::Listed()) {
    if (entry.listens == nullptr) continue;
    for (module::Listen& listen : entry.listens(cfg.ModuleSettings)) {
      add(PortOf(listen.address), std::move(listen.what));
    }
  }
  add(PortOf(cfg.Setup.raft_port), "the cluster's Raft traffic");
  return ports;
}

}  // namespace

// What each module is built from: its settings records, the process's hooks and the modules
// before it that it uses.
struct Wiring {
  // What the module list's subsystems find from the root: the server's facts and the settings
  // sources asked again while it runs.
  static void ProvideRoot(Container& c, const Process& p) {
    const config::Config& cfg = c.cfg_;
    c.server_ = {
        .data_dir = DataDir(cfg),
        .configured_data_dir = cfg.DataDir,
        .controller_data_dir = cfg.ControllerDataDir(),
        .marker_root = cfg.MarkerRoot,
        .db_type = DatabaseType(cfg),
        .db_dsn = cfg.Database.DSN,
        .host_root = cfg.HostRoot,
        .start_time = p.start_time,
        .app_ctx = p.app_ctx,
        // Under the same root as the self-update's test, so that a test server on a build
        // machine that is itself a container can run as a plain process.
        .in_container = [root = cfg.MarkerRoot] { return platform::dockerenv::Running(root); },
        .managed_externally = ManagedExternally(p),
        .build_version = cfg.BuildVersion,
        .cookie_secure = cfg.CookieSecure,
        .jwt_secret = cfg.JWTSecret,
        .refresh_secret = cfg.RefreshSecret,
        .signing_secret = [s = c.secrets_.get()] { return s->Current(); },
        .boot_secrets = [s = c.secrets_.get()] { return s->Boot(); },
        .identity =
            [raft = c.raft_swap_.get()] {
              return cluster::raft::NodeIdentity(*raft, config::StableHostName);
            },
        .caught_up = [raft = c.raft_swap_.get()] { return cluster::raft::LogCaughtUp(*raft); },
        .ports = OwnPorts(cfg)};
    c.services_.Provide<platform::stream::Broker>(*c.broker_);
    c.services_.Provide<cluster::raft::Service>(*c.raft_swap_);
    // The consensus layer as every module sees it (off until the cluster is switched on).
    c.services_.Provide<cluster::raft::Replicator>(*c.replicator_);
    c.services_.Provide<const metrics::kind::Roots>(cfg.Roots);
    c.services_.Provide<const platform::hostnet::HostTreesSource>(cfg.HostNetwork);
    c.services_.Provide<const platform::setup::ManagedSettingsSource>(cfg.Managed);
    c.env_writer_ = p.env_writer ? p.env_writer : config::NewEnvWriter(cfg);
    c.services_.Provide<platform::setup::ConfigWriter>(*c.env_writer_);
    c.services_.Keep<const settings::RunningValues>({.set = config::SetRunningValue});
    c.services_.Keep<const settings::ServiceRestart>({.request = p.restart_service});
    c.services_.Keep<const platform::settings::Live>(config::LiveSettings());
    c.services_.Keep<const collection::Intervals>(
        {.interval = cfg.MetricsInterval, .persist_interval = cfg.MetricsPersistInterval});
    c.services_.Keep<const deploy::DeploymentSource>(p.deployment);
    c.services_.Provide<const deploy::controller::Settings>(cfg.Controller);
    // What the cluster node, the list's last, takes from the root.
    c.services_.Provide<cluster::raft::SwappableService>(*c.raft_swap_);
    c.services_.Provide<module::TokenSecrets>(*c.secrets_);
    c.services_.Keep<const cluster::raft::MembershipHooks>({.http_addr = cfg.ReachAddr(),
                                                            .tls = cfg.TLS,
                                                            .settings_file = p.env_writer.get(),
                                                            .persist_identity = p.persist_identity,
                                                            .write_env = p.write_env,
                                                            .request_ipv4 = p.request_ipv4});
  }
};

namespace {

void AddSchema(database::Schema& steps, std::span<const module::Entry> entries) {
  for (const module::Entry& entry : entries) {
    if (entry.schema != nullptr) {
      for (database::Step& step : entry.schema()) steps.push_back(std::move(step));
    }
    if (entry.tables != nullptr) {
      steps.push_back(database::TablesStep(entry.migrate_failure, entry.tables()));
    }
  }
}

// What each module of the list is built from; the same for all.
module::Basics BasicsOf(Container& c) {
  return {.logger = c.GetLogger(),
          .db = c.GetDB(),
          .config = c.ModuleSettings(),
          .launch_config = c.LaunchModuleSettings(),
          .tasks = c.Tasks(),
          .server = c.ServerFacts(),
          .services = c.Services()};
}

}  // namespace

database::Schema Schema(std::span<const module::Entry> extra) {
  database::Schema steps;
  AddSchema(steps, modules::Listed());
  AddSchema(steps, extra);
  return steps;
}

Status CheckSettings(const platform::settings::Texts& texts) {
  for (const module::Entry& entry : modules::Listed()) {
    if (entry.settings == nullptr) continue;
    // A row bound to a member of another type is the module's own fault: say which before its
    // first read would stop the start without a name.
    if (std::string why = platform::settings::Mismatch(entry.settings()); !why.empty()) {
      return Failf("a listed module's settings cannot be read: {}", why);
    }
  }
  for (const module::Entry& entry : modules::Listed()) {
    if (entry.check == nullptr) continue;
    if (Status st = entry.check(texts); !st) return st;
  }
  return Ok();
}

module::Routes Container::ListedRoutes() {
  std::vector<module::Routes> all;
  for (const std::unique_ptr<module::Module>& m : listed_) {
    if (module::Routes routes = m->Routes()) all.push_back(std::move(routes));
  }
  return [all = std::move(all)](const module::Web& web) {
    for (const module::Routes& mount : all) mount(web);
  };
}

Result<std::unique_ptr<Container>> NewContainer(log::Logger logger, const config::Config& cfg,
                                                Process p, std::span<const module::Entry> extra) {
  std::unique_ptr<Container> c(new Container(logger, cfg));
  auto db = database::Initialize(DatabaseType(cfg), cfg.Database.DSN);
  if (!db) return Fail(db.error());
  if (auto migrated = database::Migrate(**db, Schema(extra)); !migrated) {
    return Fail(migrated.error());
  }
  c->db_ = std::move(*db);
  c->raft_swap_ = cluster::raft::NewSwappableService();
  c->replicator_ = std::make_unique<cluster::raft::Replicator>(c->raft_swap_.get());
  c->secrets_ = std::make_unique<module::TokenSecrets>(cfg.JWTSecret, cfg.RefreshSecret);

  Wiring::ProvideRoot(*c, p);
  // The host registry and retention, early in the list, work through what owners built after
  // them declare.
  for (std::span<const module::Entry> entries : {modules::Listed(), extra}) {
    module::DeclareAll(entries, c->services_);
  }

  // The modules, each before those that use it: the list's first.
  const module::Basics basics = BasicsOf(*c);
  for (std::span<const module::Entry> entries : {modules::Listed(), extra}) {
    for (const module::Entry& entry : entries) {
      if (Status st = c->listed_.Add([&] { return entry.build(basics); }); !st) {
        return Fail(st.error());
      }
    }
  }
  return c;
}

}  // namespace keldra::app::di
