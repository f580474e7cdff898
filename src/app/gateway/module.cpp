/*
 * Builds the gateway's parts and plugs them into the server. The module's constructor makes the
 * stores and sources first, then the materializer and the service on top of them, joined by raw
 * pointers, so the order of creation matters. BuildListed gathers the dependencies, creates the
 * module and registers its tasks, services, cluster hooks, batch members and commands, which lead
 * back to that one object. Once the task starts, four threads share one cancelable context, and
 * Stop cancels it and joins them before the members they use are destroyed.
 */
#include "app/gateway/module.h"

#include "app/gateway/batch_members.h"
#include "app/gateway/internal.h"
#include "cluster/hosts/dashboard_urls.h"
#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "connectors/registry/cipher.h"
#include "deploy/controller/settings.h"
#include "gateway/engine/acme_replica.h"
#include "gateway/engine/autoblock.h"
#include "gateway/engine/backfill.h"
#include "gateway/engine/config.h"
#include "gateway/engine/handler.h"
#include "gateway/engine/materializer.h"
#include "gateway/engine/node_health.h"
#include "gateway/engine/proxy_route_source.h"
#include "gateway/engine/routes.h"
#include "gateway/engine/service.h"
#include "gateway/engine/targets.h"
#include "gateway/engine/traefik_logs.h"
#include "gateway/importer/import.h"
#include "gateway/model/commands.h"
#include "gateway/model/entities.h"
#include "gateway/model/repository.h"
#include "gateway/tracker/tracker.h"
#include "metrics/docker/applications.h"
#include "metrics/docker/proxy_routes.h"
#include "metrics/docker/repository.h"
#include "metrics/docker/settings.h"
#include "module/cluster_hooks.h"
#include "platform/hostnet/host_namespace.h"
#include "platform/hostnet/settings.h"

namespace keldra::app::gateway {

namespace engine = ::keldra::gateway::engine;

// What the module takes from outside. The parts built from it keep references or pointers to the
// database, the replicator and the host repository, so these three must outlive the module;
// settings that may change while the server runs come as functions instead of values.
struct Deps {
  log::Logger logger;
  db::Database& db;
  cluster::raft::Replicator& replicator;
  cluster::hosts::Repository& hosts;
  // The gateway data directory (Traefik's files live under traefik/ in it).
  std::string data_dir;
  std::string db_type;
  std::string db_dsn;
  ::keldra::gateway::engine::Settings settings;
  // How the Docker integration groups containers into applications, for the target list.
  ::keldra::metrics::docker::SettingsSource docker;
  // Where the server runs, asked on every pass and view.
  deploy::DeploymentSource deployment;
  // BuildListed replaces this with the deploy controller's project; the default serves a caller
  // that leaves the field out.
  std::string compose_project = "keldra";
  // The Docker Engine of this node, asked afresh on each use.
  ::keldra::gateway::engine::DockerDaemon docker_daemon;
  // Seals a route's NetBird password or PIN (the connector cipher).
  std::function<Result<std::string>(std::string_view)> seal;
  // The cluster secret in force, which seals the certificate store the nodes pass around.
  std::function<std::string()> cluster_secret;
  // On the cluster's leader, the host rows of every member of the cluster; none on other nodes,
  // with the layer off, or when a member's row cannot be told (then nothing is concluded).
  std::function<std::optional<std::vector<std::uint64_t>>(const Context&)> leader_member_hosts;
  // The ports this server publishes (dashboard, consensus), kept clear of the gateway's.
  std::vector<::keldra::gateway::engine::StackPort> stack_ports;
  // Where the host's /proc is seen from here, for the machine's listening ports.
  platform::hostnet::HostTreesSource host_trees;
};

// Members are initialized in the order the class declares them, not the order written here, and
// autoblock_ needs the policy and exemption stores to exist already. config_ and local_config_
// share one key; the null replicator is what keeps writes through local_config_ out of the
// cluster's log.
Module::Module(const Deps& deps)
    : routes_(::keldra::gateway::NewRepository(deps.db)),
      blocks_(::keldra::gateway::NewBlockRepository(deps.db)),
      config_(engine::NewClusterConfigStore(cluster::raft::NewClusterConfigStore(
          &deps.db, &deps.replicator, std::string(::keldra::gateway::kConfigKey)))),
      local_config_(engine::NewClusterConfigStore(cluster::raft::NewClusterConfigStore(
          &deps.db, nullptr, std::string(::keldra::gateway::kConfigKey)))),
      autoblock_policy_(engine::NewClusterConfigStore(cluster::raft::NewClusterConfigStore(
          &deps.db, &deps.replicator, std::string(::keldra::gateway::kAutoBlockKey)))),
      autoblock_exempt_(engine::NewClusterConfigStore(cluster::raft::NewClusterConfigStore(
          &deps.db, &deps.replicator, std::string(::keldra::gateway::kAutoBlockExemptKey)))),
      autoblock_(engine::NewSplitAutoBlockStore(*autoblock_policy_, *autoblock_exempt_)),
      hosts_(engine::NewHostSource(deps.hosts)),
      replicator_(engine::NewReplicator(deps.replicator)),
      leader_member_hosts_(deps.leader_member_hosts),
      logger_(deps.logger),
      data_dir_(deps.data_dir),
      db_(deps.db) {
  // The parts below need pointers to one another, so they are made in the body, each after the
  // ones it borrows.
  tracker_ = std::make_unique<::keldra::gateway::tracker::ConnTracker>(deps.logger);
  inventory_ = std::make_unique<::keldra::metrics::docker::Repository>(deps.db);
  targets_ = engine::NewDockerTargetSource(
      [hosts = &deps.hosts](const Context& ctx) { return hosts->GetAllHosts(ctx); },
      [inventory = inventory_.get(), settings = deps.docker](const Context& ctx, std::uint64_t host)
          -> Result<std::vector<::keldra::metrics::docker::DockerApplication>> {
        // A failed read is passed on as an error, while a host without a stored metric gives an
        // empty list, so one host that has not reported yet does not look like a failure. The
        // grouping setting is asked on each call, so a change to it shows in the next target list.
        auto latest = inventory->GetLatestMetricByHost(ctx, host);
        if (!latest) return Fail(latest.error());
        if (!*latest) return std::vector<::keldra::metrics::docker::DockerApplication>{};
        return ::keldra::metrics::docker::BuildApplications(
            &**latest, ::keldra::metrics::docker::Ask(settings).prefix_grouping);
      });
  // The two overrides are independent: setting just one leaves the default service in place for
  // the other.
  engine::PublicCheckServices public_check = engine::DefaultPublicCheckServices();
  if (!deps.settings.ip_echo.empty()) public_check.Echo = deps.settings.ip_echo;
  if (!deps.settings.tcp_probe.empty()) public_check.Probe = deps.settings.tcp_probe;
  // The repositories, stores, host source and tracker are borrowed here. They are declared before
  // materializer_ in the class, so they are destroyed after it; keep that order when adding a
  // member the materializer points to.
  materializer_ = std::make_unique<engine::Materializer>(engine::MaterializerDeps{
      .Logger = deps.logger,
      .Repo = routes_.get(),
      .Config = config_.get(),
      .Hosts = hosts_.get(),
      .DataDir = deps.data_dir,
      .DBType = deps.db_type,
      .DBDSN = deps.db_dsn,
      .Blocks = blocks_.get(),
      .ACMEStaging = deps.settings.acme_staging,
      .Where = deps.deployment,
      .Tracker = tracker_.get(),
      .ExternalAccessLog = deps.settings.access_log,
      .DockerLogs =
          [daemon = deps.docker_daemon](const Context& ctx, const std::string& project, int lines) {
            return engine::TraefikContainerLogs(ctx, daemon, project, lines);
          },
      .Project = deps.compose_project});
  // Created after the materializer but declared before it in the class, so the pointer handed over
  // on the next line stays valid until the materializer is gone. The secret is passed as a
  // function, not as a value fixed at construction.
  acme_ = std::make_unique<engine::ACMEReplica>(deps.logger, deps.data_dir, deps.cluster_secret);
  materializer_->SetACMEReplica(acme_.get());
  // The service borrows the materializer and the target source, so it comes after both. The stack
  // ports are a copy taken now, whereas the machine's listening ports are looked up whenever the
  // service asks.
  service_ = std::make_unique<engine::Service>(engine::ServiceDeps{
      .Logger = deps.logger,
      .Repo = routes_.get(),
      .Blocks = blocks_.get(),
      .Config = config_.get(),
      .Hosts = hosts_.get(),
      .Raft = replicator_.get(),
      .Mat = materializer_.get(),
      .Tracker = tracker_.get(),
      .Where = deps.deployment,
      .Auto = autoblock_.get(),
      .Docker = deps.docker_daemon,
      .Project = deps.compose_project,
      .Seal = deps.seal,
      .RequireCapability = [r = &deps.replicator](
                               const Context& ctx,
                               std::string_view cap) { return r->RequireCapability(ctx, cap); },
      .Targets = targets_.get(),
      .PublicCheck = public_check,
      .StackPorts = [ports = deps.stack_ports] { return ports; },
      .ListeningPorts =
          [trees = deps.host_trees] {
            return platform::hostnet::MachineListeningPorts(trees ? trees().proc : "");
          },
      .DataDir = data_dir_});

  // Works on the same replicator and tables as the service; ReconcileCluster runs it.
  backfill_ = std::make_unique<engine::BackfillReconciler>(deps.logger, *replicator_, *routes_,
                                                           blocks_.get());
}

// The threads use the service, the materializer and the logger, so they must have ended before the
// first member is destroyed.
Module::~Module() { Stop(); }

::keldra::metrics::docker::ProxyRouteSource Module::ProxyRoutes() const {
  // Each call builds a new source over this module's own configuration and route table, so whoever
  // keeps one, as BuildListed does, relies on the module staying alive.
  return engine::NewProxyRouteSource(*config_, *routes_, logger_);
}

// The thread functions take no stop token, so the stop request a jthread makes on destruction does
// not reach them; cancelling the shared context first is what lets the joins in the resets finish.
// Before a start, stop_ is empty and the resets do nothing. This may run twice, from the task's
// stop and from the destructor; the second time the canceler is called again and the resets find
// empty pointers.
void Module::Stop() {
  if (stop_) (*stop_)();
  loop_.reset();
  import_watcher_.reset();
  block_expiry_.reset();
  autoblock_loop_.reset();
}

// Goes through local_config_ because config_ would send the change to the replicator of a cluster
// this node has left. A failure is logged and not returned, so the caller does not learn of it.
void Module::LeftCluster(const Context& ctx) {
  if (auto named = materializer_->LeaveGatewayNode(ctx, *local_config_); !named) {
    logger_.Warn("gateway: could not step down as gateway node after leaving",
                 {{"error", named.error()}});
  }
}

// The backfill runs before the membership question because it does not depend on being leader; the
// rest of the turn does.
void Module::ReconcileCluster(const Context& ctx) {
  backfill_->Run(ctx);
  if (!leader_member_hosts_) return;
  auto members = leader_member_hosts_(ctx);
  // No list means the membership is unknown, not that the cluster is empty, so the gateway node is
  // left as it is.
  if (!members) return;
  auto dropped = engine::DropDepartedGatewayNode(ctx, *config_, *hosts_, *members, logger_);
  if (!dropped) {
    logger_.Warn("gateway: could not drop the departed gateway node (will retry)",
                 {{"error", dropped.error()}});
  } else if (*dropped) {
    // Poked only when a gateway node was really dropped; on an ordinary turn there is nothing new
    // for the materializer to act on.
    materializer_->Poke();
  }
}

// The returned function shares ownership of the handler, but the handler works on this module's
// service, so its routes must not be served once the module is gone.
module::Routes Module::Routes() {
  auto handler = std::make_shared<engine::Handler>(logger_, *service_);
  return [handler](const module::Web& web) { engine::Register(web.api, handler, web.guards); };
}

// Passed on with the current time to the service, which also runs the automatic blocking loop.
void Module::NoteAdminAddress(std::string_view ip) {
  service_->NoteAdminAddress(ip, std::chrono::system_clock::now());
}

// A single task stands for all four loops, so they start together and end together through Stop.
std::vector<module::Task> Module::Tasks() {
  return {{.name = "gateway materializer",
           .start =
               [this](const Context& ctx) {
                 auto [run, cancel] = WithCancel(ctx);
                 // Stored before the first thread starts, so that Stop can cancel whatever is
                 // already running.
                 stop_ = std::move(cancel);
                 // Done before the threads exist, because three of them work with the service.
                 service_->BindLifetime(run);
                 loop_ = std::make_unique<std::jthread>(
                     [m = materializer_.get(), run = run] { m->Run(run); });
                 import_watcher_ = std::make_unique<std::jthread>([this, run = run] {
                   ::keldra::gateway::importer::RunImportWatcher(
                       run, logger_, service_->ImportTarget(), data_dir_);
                 });
                 block_expiry_ = std::make_unique<std::jthread>(
                     [s = service_.get(), run = run] { s->RunBlockExpiry(run); });
                 autoblock_loop_ = std::make_unique<std::jthread>(
                     [s = service_.get(), run = run] { s->RunAutoBlock(run); });
               },
           .stop = [this] { Stop(); }}};
}

// The appliers get repositories of their own, built with the clock of their environment, unlike
// routes_ and blocks_, which are built without one. They are held in applier_repos_ under that
// clock because the registered commands receive raw pointers and use them after this function has
// returned.
cluster::raft::CommandSet Module::Commands() {
  return {[this](cluster::raft::CommandRegistry& registry, const cluster::raft::ApplierEnv& env) {
    ApplierRepos& repos = applier_repos_.Get(*env.Clock, [this](const Clock& clock) {
      return std::make_unique<ApplierRepos>(
          ApplierRepos{.routes = ::keldra::gateway::NewRepository(db_, clock),
                       .blocks = ::keldra::gateway::NewBlockRepository(db_, clock)});
    });
    // The machine addresses are passed as a function, so they are read from the database when a
    // command asks, not at registration.
    return ::keldra::gateway::RegisterCommands(
        registry, {.Env = env,
                   .Routes = repos.routes.get(),
                   .Blocks = repos.blocks.get(),
                   .DB = &db_,
                   .MachineAddresses = [this] { return cluster::hosts::MachineAddresses(db_); }});
  }};
}

namespace {

// The host rows of the cluster's members, as the leader tells them from the peer catalog.
std::optional<std::vector<std::uint64_t>> LeaderMemberHosts(const Context& ctx,
                                                            cluster::raft::Service& raft,
                                                            db::Database& db) {
  // ReconcileCluster takes an empty optional as a reason to conclude nothing, so nodes that are
  // not the leader stop there.
  if (!raft.IsLeader()) return std::nullopt;
  const cluster::raft::RaftStatus st = raft.Status();
  const cluster::raft::control::MachinesAtURL machines{
      .ids = [&db](const Context& c, const std::string& url, const std::string& browser) {
        return cluster::hosts::IDsAtDashboardURL(c, db, url, browser);
      }};
  std::vector<std::uint64_t> hosts;
  for (const cluster::raft::Peer& p : st.Peers) {
    // This node's own row has a fixed id and needs no lookup in the catalog.
    if (p.ID == st.NodeID) {
      hosts.push_back(cluster::hosts::kLocalHostID);
      continue;
    }
    auto id = cluster::raft::control::NodeHostID(ctx, db, machines, st.ClusterID, p.ID);
    // One unresolved peer voids the whole answer. With three peers of which two resolve, a list of
    // two would make the third look departed, and if it were the gateway node it could be dropped
    // while still a member.
    if (!id) return std::nullopt;
    hosts.push_back(*id);
  }
  return hosts;
}

std::vector<engine::StackPort> StackPorts(const module::Server& server) {
  std::vector<engine::StackPort> ports;
  for (const module::Server::Port& p : server.ports) {
    ports.push_back({.port = p.number, .what = p.what});
  }
  return ports;
}

// The captured addresses of the cipher, the consensus service and the database are used long after
// this function returns, so those objects must outlive the module.
std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  const ::keldra::metrics::docker::SettingsSource& docker =
      b.Find<const ::keldra::metrics::docker::SettingsSource>();
  auto m = std::make_unique<Module>(Deps{
      .logger = b.logger,
      .db = b.db,
      .replicator = b.Find<cluster::raft::Replicator>(),
      .hosts = b.Find<cluster::hosts::Repository>(),
      .data_dir = b.server.data_dir,
      .db_type = b.server.db_type,
      .db_dsn = b.server.db_dsn,
      .settings = b.Settings<engine::Settings>(engine::SettingRows()),
      .docker = docker,
      .deployment = b.Find<const deploy::DeploymentSource>(),
      .compose_project = b.Find<const deploy::controller::Settings>().project,
      .docker_daemon = [docker] { return ::keldra::metrics::docker::Ask(docker).daemon; },
      .seal = [cipher = &b.Find<connectors::registry::Cipher>()](
                  std::string_view plain) { return cipher->Encrypt(plain); },
      .cluster_secret = b.server.signing_secret,
      .leader_member_hosts = [raft = &b.Find<cluster::raft::Service>(), db = &b.db](
                                 const Context& ctx) { return LeaderMemberHosts(ctx, *raft, *db); },
      .stack_ports = StackPorts(b.server),
      .host_trees = b.Find<const platform::hostnet::HostTreesSource>()});
  // From here on, references and pointers to the module and its parts are handed out. Returning m
  // moves only the owning pointer, not the object, so they remain valid as long as the server
  // keeps the module.
  b.tasks.Add(m->Tasks());
  b.Provide<::keldra::gateway::Repository>(m->RouteRepo());
  b.Provide<engine::RouteDecoration>(m->Service());
  // The container view shows the gateway's routes as the public URLs of their containers.
  b.services.Keep<const ::keldra::metrics::docker::GatewayRoutes>({m->ProxyRoutes()});
  b.Provide<api::middleware::AdminAddresses>(*m);
  // A node out of its cluster is no longer the gateway node the cluster chose.
  b.Contribute(module::ClusterHooks{
      .left_cluster = [gateway = m.get()](const Context& ctx) { gateway->LeftCluster(ctx); },
      .reconcile = [gateway = m.get()](const Context& ctx) { gateway->ReconcileCluster(ctx); }});
  b.Contribute(BatchMembers(*m));
  b.Contribute(m->Commands());
  return m;
}

}  // namespace

// Hands over functions, not their results: the module comes into being when build is called, after
// the tables named by the schema have been migrated.
module::Entry ModuleEntry() {
  return {.schema = Schema,
          .settings = engine::SettingRows,
          .carried = CarriedTables,
          .build = BuildListed};
}

}  // namespace keldra::app::gateway
