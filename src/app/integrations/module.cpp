/*
 * Assembles the connectors subsystem and enters it in the module list. BuildListed gathers what it
 * finds into Deps, the constructor builds the stores, cipher, probers, services and pollers from
 * that, and BuildListed then provides the results and contributes batch members and commands. The
 * pollers and the connector service ask which node polls a connector through callbacks that read
 * the current raft status. Statuses travel both ways: ConnectorStatusReports collects those of the
 * connectors polled here, and ApplyConnectorStatus writes those another node sent. The pollers are
 * started and stopped through Tasks.
 */
#include "app/integrations/module.h"

#include <atomic>

#include "app/connectorsraft/connectorsraft.h"
#include "app/integrations/batch_members.h"
#include "app/integrations/internal.h"
#include "app/integrations/settings.h"
#include "cluster/hosts/dashboard_urls.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/broadcaster.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "connectors/pbs/poller.h"
#include "connectors/pbs/prober.h"
#include "connectors/pbs/routes.h"
#include "connectors/proxmox/poller.h"
#include "connectors/proxmox/prober.h"
#include "connectors/proxmox/samples.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/detector.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/routes.h"
#include "connectors/registry/service.h"
#include "connectors/registry/settings.h"
#include "connectors/wallpaper/routes.h"
#include "connectors/wallpaper/service.h"
#include "metrics/detail/store.h"
#include "metrics/kind/hostfiles.h"
#include "platform/stream/broker.h"

namespace keldra::app::integrations {

namespace {

// Each liveness answer costs two reads of this node's database.
constexpr std::chrono::seconds kNodeAliveBudget{2};

}  // namespace

// What the constructor needs. The module keeps references to some of these objects and owns none
// of them, so they must outlive it.
struct Deps {
  log::Logger logger;
  db::Database& db;
  platform::stream::Broker& broker;
  cluster::raft::Service& raft;
  cluster::raft::Replicator& replicator;
  cluster::hosts::Repository& hosts;
  // The signing secret in force and the start-up ones: connector credentials are sealed under
  // the first and still open under the others.
  std::function<std::string()> secret;
  std::function<std::vector<std::string>()> boot_secrets;
  // This node's name while no cluster runs.
  std::function<std::string()> node_name;
  // An empty proc or sys path falls back to /proc or /sys in the constructor.
  metrics::kind::Roots roots;
  std::string pexels_api_base;
  // The hypervisor attached at start.
  connectors::registry::AutoConnectSettings proxmox_auto_connect;
  // Attach it only on a server that has been set up: its credential is sealed under the
  // token-signing secret.
  bool attach_at_start = false;
  // Handed to both pollers, which may call it from the time they are started.
  Broadcast broadcast;
};

// The objects are built from the bottom up, because later ones take references or raw pointers to
// earlier ones. Moving a step above something it dereferences, such as the wallpaper service above
// the cipher, would dereference a null pointer.
Module::Module(const Deps& deps)
    : logger_(deps.logger),
      db_(deps.db),
      raft_(deps.raft),
      node_name_(deps.node_name),
      attach_at_start_(deps.attach_at_start),
      repo_(connectors::registry::NewRepository(deps.db)),
      replicator_(std::make_unique<connectorsraft::Replicator>(deps.replicator)) {
  const log::Logger& logger = deps.logger;
  // Connector credentials are sealed under the cluster secret; data sealed before this node took
  // the cluster's secret still opens under its own, with a reminder (at most every 10 minutes)
  // to re-save it so that every node can open it.
  cipher_ = std::make_unique<connectors::registry::Cipher>(deps.secret);
  // Shared, so that copies of the callback count against one time limit. It starts at 0, far
  // behind the current epoch seconds, so the first fallback logs.
  auto last_warning = std::make_shared<std::atomic<std::int64_t>>(0);
  cipher_->WithFallbacks(deps.boot_secrets).OnFallback([logger, last_warning] {
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    std::int64_t seen = last_warning->load();
    // After a warning at second 1000, a fallback at 1599 stays silent (599 < 600) and one at 1600
    // logs. When two threads get past the time check together, the exchange lets one of them log
    // and the other returns.
    if (now - seen < 600 || !last_warning->compare_exchange_strong(seen, now)) return;
    logger.Warn(
        "connectors: a connector secret opened only with this node's boot secret, not the "
        "cluster secret — re-save that connector (admin → Connectors) so every node can read "
        "it");
  });
  detector_ = std::make_unique<connectors::registry::Detector>(
      logger, connectors::registry::DetectorOptions{
                  .proc_root = deps.roots.proc.empty() ? std::string("/proc") : deps.roots.proc,
                  .sys_root = deps.roots.sys.empty() ? std::string("/sys") : deps.roots.sys});
  proxmox_prober_ = std::make_unique<connectors::proxmox::Prober>();
  pbs_prober_ = std::make_unique<connectors::pbs::Prober>();
  // One client serves two users: the wallpaper searcher and, as the prober for Pexels, the
  // connector service.
  pexels_client_ = std::make_unique<connectors::wallpaper::Client>(deps.pexels_api_base);
  pexels_searcher_ = std::make_unique<connectors::wallpaper::ClientSearcher>(*pexels_client_);
  wallpaper_service_ =
      std::make_unique<connectors::wallpaper::Service>(logger, *repo_, *cipher_, *pexels_searcher_);
  service_ = std::make_unique<connectors::registry::Service>(
      logger, *repo_, deps.hosts, *cipher_, *proxmox_prober_,
      connectors::registry::ServiceOptions{.detector = detector_.get(),
                                           .pbs_prober = pbs_prober_.get(),
                                           .pexels_prober = pexels_client_.get(),
                                           .raft = replicator_.get(),
                                           .auto_connect = deps.proxmox_auto_connect});
  proxmox_samples_ = connectors::proxmox::NewSampleStore(deps.db);
  auto publish = [broker = &deps.broker](std::string m) {
    broker->Publish(std::make_shared<const std::string>(std::move(m)));
  };
  // Ownership is passed as a callback and worked out anew at each call, so a change of leader or
  // membership takes effect without rebuilding the poller. The callback holds this module's
  // address, which stays fixed because the module cannot be copied or assigned.
  proxmox_poller_ = std::make_unique<connectors::proxmox::Poller>(connectors::proxmox::PollerDeps{
      .logger = logger,
      .connectors = *repo_,
      .cipher = *cipher_,
      .hosts = deps.hosts,
      .detector = detector_.get(),
      .raft = replicator_.get(),
      .owns = [this](const connectors::registry::Connector& c) { return Owns(c); },
      .samples = proxmox_samples_.get(),
      .publish = publish,
      .broadcast = deps.broadcast});
  pbs_details_ = std::make_unique<metrics::detail::Store>(&deps.db);
  pbs_poller_ = std::make_unique<connectors::pbs::Poller>(connectors::pbs::PollerDeps{
      .logger = logger,
      .connectors = *repo_,
      .cipher = *cipher_,
      .hosts = deps.hosts,
      // One node of a cluster polls; the others get its host rows
      // through the log.
      .raft = replicator_.get(),
      .owns = [this](const connectors::registry::Connector& c) { return Owns(c); },
      .samples = proxmox_samples_.get(),
      .publish = publish,
      .broadcast = deps.broadcast,
      .details = pbs_details_.get()});
  // Set last, as a callback rather than a stored view, because the cluster status can change while
  // the server runs.
  service_->SetPollerInfo([this] { return PollerView(); });
}

Module::~Module() {
  // The attach at start ends with the application context; it is waited for before the
  // service it uses goes.
  if (auto_connect_.joinable()) auto_connect_.join();
}

connectors::registry::RaftReplicator& Module::Replicator() { return *replicator_; }

void Module::TriggerSync() {
  proxmox_poller_->TriggerSync();
  pbs_poller_->TriggerSync();
}

connectors::registry::PollerView Module::PollerView() const {
  const cluster::raft::RaftStatus st = raft_.Status();
  // With the cluster layer off, or while this node has no id, the view has no leader, members or
  // liveness callbacks, and the node goes by its configured name.
  if (!st.Enabled || st.NodeID.empty()) {
    return connectors::registry::PollerView{.Standalone = true, .Self = node_name_()};
  }
  connectors::registry::PollerView view{.Self = st.NodeID, .Leader = st.LeaderID};
  for (const auto& p : st.Peers) view.Members.push_back(p.ID);
  // A pinned node is passed over only while it is away, so that exactly one node polls.
  view.Alive = [this](std::string_view id) { return NodeAlive(id); };
  // Both callbacks run when the view's user asks, not while the view is built, so building one
  // costs no database read here. They point into this module, so a view must not outlive it.
  view.SeenAt = [this](std::string_view id) { return NodeSeenAt(id); };
  view.AliveWindow = cluster::raft::control::kNodeAliveWindow;
  return view;
}

// The metric stream's evidence is the machine registry's to read.
cluster::raft::control::MachinesAtURL Module::Machines() const {
  // Captures the database pointer rather than the module, so the lookup depends on the database
  // alone.
  return {.last_seen = [db = &db_](const Context& c, const std::string& url,
                                   const std::string& browser) {
    return cluster::hosts::LastSeenAtDashboardURL(c, *db, url, browser);
  }};
}

bool Module::NodeAlive(std::string_view node_id) const {
  const cluster::raft::RaftStatus st = raft_.Status();
  // An empty id counts as alive, as does this node's own, and neither touches the database.
  if (node_id.empty() || node_id == st.NodeID) return true;
  // The view's callback passes no context, so the reads run under a background one, with a
  // two-second limit to keep a slow database from holding up the caller.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kNodeAliveBudget);
  return cluster::raft::control::NodeAlive(ctx, db_, Machines(), st.ClusterID, std::string(node_id),
                                           std::chrono::system_clock::now());
}

std::optional<std::chrono::system_clock::time_point> Module::NodeSeenAt(
    std::string_view node_id) const {
  // Unlike NodeAlive, there is no shortcut for an empty id or this node's own: the lookup goes to
  // the database either way.
  const cluster::raft::RaftStatus st = raft_.Status();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kNodeAliveBudget);
  return cluster::raft::control::NodeLastSeen(ctx, db_, Machines(), st.ClusterID,
                                              std::string(node_id));
}

std::vector<connectors::registry::StatusReport> Module::ConnectorStatusReports(const Context& ctx) {
  namespace registry = connectors::registry;
  std::vector<registry::StatusReport> out;
  auto rows = repo_->List(ctx);
  // A failed listing looks the same to the caller as having nothing to report.
  if (!rows) return out;
  for (const registry::Connector& c : *rows) {
    if (c.Type != registry::kTypeProxmox && c.Type != registry::kTypePBS &&
        c.Type != registry::kTypeNetBird) {
      continue;
    }
    // Reporting only what is polled here keeps a node from passing on a status it merely copied
    // from another.
    if (!c.Enabled || !Owns(c)) continue;
    // The fingerprint identifies the connector instead of the row id, since the receiver finds its
    // own row by fingerprint.
    out.push_back({.Type = c.Type,
                   .Fingerprint = c.Fingerprint,
                   .Status = c.Status,
                   .LastError = c.LastError,
                   .LastSyncAt = c.LastSyncAt});
  }
  return out;
}

void Module::ApplyConnectorStatus(const Context& ctx,
                                  const std::vector<connectors::registry::StatusReport>& reports) {
  for (const auto& r : reports) {
    auto c = repo_->GetByFingerprint(ctx, r.Fingerprint);
    // An unknown fingerprint, a failed lookup or a differing type skips that report and goes on
    // with the next. A connector polled here is skipped as well, so another node's report cannot
    // overwrite what this node found itself.
    if (!c || c->Type != r.Type || Owns(*c)) continue;
    // Saves a write when nothing changed. The sync time is compared too, so a later sync with the
    // same status is still written.
    if (c->Status == r.Status && c->LastError == r.LastError && c->LastSyncAt == r.LastSyncAt) {
      continue;
    }
    (void)repo_->UpdateLocalStatus(ctx, c->ID, r.Status, r.LastError, r.LastSyncAt);
  }
}

// Takes a fresh view per call, so a loop over connectors reads the raft status once for each. With
// members a and b, leader b and no pin, the connector belongs to b: the answer is true on b and
// false on a.
bool Module::Owns(const connectors::registry::Connector& c) const {
  connectors::registry::PollerView view = PollerView();
  return connectors::registry::PollerOf(view, c) == view.Self;
}

connectors::registry::Repository* Module::ApplierStore(const Clock& command_clock) {
  // The pointer refers to a store held in applier_stores_, so the caller must not delete it.
  return &applier_stores_.Get(command_clock, [this](const Clock& clock) {
    return connectors::registry::NewRepository(db_, clock);
  });
}

cluster::raft::CommandSet Module::Commands(
    std::function<cluster::hosts::Repository&(const Clock& command_clock)> hosts) {
  // Both stores are looked up when the commands are registered, using the applier's clock, so
  // connector rows and machine rows are written against the same clock. That clock pointer is
  // dereferenced here and must not be null.
  return {[this, hosts = std::move(hosts)](cluster::raft::CommandRegistry& registry,
                                           const cluster::raft::ApplierEnv& env) {
    return connectors::registry::RegisterCommands(
        registry,
        {.Env = env, .Repo = ApplierStore(*env.Clock), .Hosts = &hosts(*env.Clock), .DB = &db_});
  }};
}

cluster::raft::CommandSet Module::Commands() {
  // Only BuildListed sets applier_hosts_, after construction. Without it the set is empty and
  // brings no connector commands.
  if (!applier_hosts_) return {};
  return Commands(applier_hosts_);
}

module::Routes Module::Routes() {
  auto connectors = std::make_shared<connectors::registry::Handler>(*service_, logger_);
  auto pbs = std::make_shared<connectors::pbs::Handler>(*pbs_poller_);
  auto wallpaper = std::make_shared<connectors::wallpaper::Handler>(logger_, *wallpaper_service_);
  // Copies the shared pointers, so the handlers live as long as the returned function does and are
  // shared by its copies.
  return [=](const module::Web& web) {
    connectors::registry::Register(web.api, connectors, web.guards);
    connectors::pbs::Register(web.api, pbs, web.guards);
    connectors::wallpaper::Register(web.api, wallpaper, web.guards);
  };
}

std::vector<module::Task> Module::Tasks() {
  // The pollers ignore the start context and end through their stop functions; the attach passes
  // its context on to the work it starts.
  return {
      {.name = "proxmox poller",
       .start = [this](const Context&) { proxmox_poller_->Start(); },
       .stop = [this] { proxmox_poller_->Stop(); }},
      {.name = "pbs poller",
       .start = [this](const Context&) { pbs_poller_->Start(); },
       .stop = [this] { pbs_poller_->Stop(); }},
      {.name = "proxmox attach at start",
       .start =
           [this](const Context& ctx) {
             if (!attach_at_start_) return;
             // Runs on its own thread so that start returns without waiting for the attach. The
             // context is captured by copy because the reference may be gone by the time the
             // thread uses it.
             auto_connect_ = std::jthread([this, ctx] { service_->BootstrapProxmoxFromEnv(ctx); });
           },
       .stop =
           [this] {
             // Not joinable when the attach was skipped or has already been joined, so this and
             // the join in the destructor do not clash.
             if (auto_connect_.joinable()) auto_connect_.join();
           }},
  };
}

// Has to stay outside the unnamed namespace: internal.h declares this very function a friend,
// which lets it set the private applier_hosts_.
std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  // The host registry's entry provides this and the repository found below, so it has to be built
  // before this one.
  cluster::hosts::ApplierRepositories& hosts = b.Find<cluster::hosts::ApplierRepositories>();
  auto m = std::make_unique<Module>(Deps{
      .logger = b.logger,
      .db = b.db,
      .broker = b.Find<platform::stream::Broker>(),
      .raft = b.Find<cluster::raft::Service>(),
      .replicator = b.Find<cluster::raft::Replicator>(),
      .hosts = b.Find<cluster::hosts::Repository>(),
      .secret = b.server.signing_secret,
      .boot_secrets = b.server.boot_secrets,
      .node_name = [identity = b.server.identity] { return identity().second; },
      .roots = b.Find<const metrics::kind::Roots>(),
      .pexels_api_base = b.Settings<Settings>(SettingRows()).pexels_api_base,
      .proxmox_auto_connect = b.Settings<connectors::registry::AutoConnectSettings>(SettingRows()),
      // Only on a server that has been set up: the credential is sealed under the
      // token-signing secret.
      .attach_at_start = !b.server.jwt_secret.empty(),
      // The cluster node is built after the list; its batches start once the server runs.
      .broadcast =
          [cluster = b.services.Later<cluster::metricstream::Broadcaster>()](
              const Context&, cluster::metricstream::MetricBatchPayload batch) {
            // Null until the broadcaster exists; a batch handed over before then is dropped, not
            // queued.
            if (cluster::metricstream::Broadcaster* to = cluster()) {
              to->BroadcastMetricBatch(std::move(batch));
            }
          }});
  // The capture refers to the object found above, not to something local, so it stays usable after
  // this function returns for as long as that registry lives.
  m->applier_hosts_ = [&hosts](const Clock& clock) -> cluster::hosts::Repository& {
    return hosts.ApplierRepo(clock);
  };
  // Tasks, provided references and member sets point at the module object itself. Returning m
  // hands over the pointer and leaves the object where it is, so they stay valid.
  b.tasks.Add(m->Tasks());
  b.Provide<connectors::registry::Service>(m->Service());
  // A second type for the service provided just above, not a second instance.
  b.Provide<connectors::registry::NetBirdHooks>(m->Service());
  b.Provide<connectors::registry::Repository>(m->Repo());
  b.Provide<connectors::registry::RaftReplicator>(m->Replicator());
  b.Provide<connectors::registry::Polling>(*m);
  b.Provide<connectors::registry::Cipher>(m->Cipher());
  // The loop keeps the returned vector alive until it ends, so its sets can be moved out.
  for (cluster::metricstream::MemberSet& set : BatchMembers(*m)) b.Contribute(std::move(set));
  // Must follow the assignment of applier_hosts_, or the contributed set would be empty.
  b.Contribute(m->Commands());
  return m;
}

module::Entry ModuleEntry() {
  // The settings rows named here are the ones BuildListed reads twice, once into Settings and once
  // into AutoConnectSettings.
  return {.migrate_failure = "failed to migrate connectors",
          .schema = Schema,
          .settings = SettingRows,
          .carried = CarriedTables,
          .build = BuildListed};
}

}  // namespace keldra::app::integrations
