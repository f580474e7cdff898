#include "app/netbirdwatch/module.h"

#include "app/netbirdwatch/batch_members.h"
#include "app/netbirdwatch/internal.h"
#include "app/netbirdwatch/settings.h"
#include "cluster/hosts/dashboard_urls.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/control/catalog.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/polling.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "metrics/detail/store.h"
#include "metrics/network/repository.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/distribution.h"
#include "netbird/monitor/host_facts.h"
#include "netbird/monitor/poller.h"
#include "netbird/monitor/prober.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/runner.h"
#include "netbird/probe/settings.h"
#include "netbird/probe/store.h"
#include "netbird/view/check.h"
#include "netbird/view/handler.h"
#include "netbird/view/routes.h"
#include "netbird/view/service.h"

namespace keldra::app::netbirdwatch {

struct Deps {
  log::Logger logger;
  db::Database& db;
  // The NetBird connectors live in the connector registry, which also tests them through the
  // prober made here and wakes the poller made here.
  connectors::registry::NetBirdHooks& registry;
  connectors::registry::Repository& connector_rows;
  connectors::registry::Cipher& cipher;
  connectors::registry::Polling& polling;
  cluster::hosts::Repository& hosts;
  // This node's (site, node) identity.
  std::function<std::pair<std::string, std::string>()> identity;
  // How often the accounts are read, and the hosted dashboard's origin for peer links.
  netbird::Settings settings;
  // This node's mesh membership, built after the watch and so asked at each use: null until it
  // is, which lists no agents and names no peer.
  std::function<netbird::MeshAgents*()> mesh;
  netbird::probe::Options probes;
};

namespace {

// A view asks for each node's host row while it answers a request.
constexpr std::chrono::seconds kNodeHostBudget{2};

// The mesh membership once it is built; null before, or when none is handed in.
netbird::MeshAgents* MeshNow(const std::function<netbird::MeshAgents*()>& mesh) {
  return mesh ? mesh() : nullptr;
}

// This machine's agents as the mesh membership lists them; none before it is built.
class MeshRuntime final : public netbird::AgentRuntime {
 public:
  explicit MeshRuntime(std::function<netbird::MeshAgents*()> mesh) : mesh_(std::move(mesh)) {}
  std::vector<netbird::Agent> Agents(const Context& ctx) override {
    netbird::MeshAgents* mesh = MeshNow(mesh_);
    return mesh == nullptr ? std::vector<netbird::Agent>{} : mesh->Agents(ctx);
  }

 private:
  std::function<netbird::MeshAgents*()> mesh_;
};

// Runs the connector probes with the extra CA bundle the settings name (ignored, with a warning,
// when it cannot be read).
std::unique_ptr<netbird::probe::Runner> NewProbeRunner(
    const Deps& deps, netbird::probe::Store& store, netbird::probe::PlanFunc plan,
    std::function<std::vector<std::string>()> extra_relays) {
  auto [checker, roots] =
      netbird::probe::Checker::WithExtraRoots(netbird::probe::kCAFileVariable, deps.probes.ca_file);
  if (!roots)
    deps.logger.Warn("netbird probe: extra CA bundle ignored", {{"error", roots.error()}});
  return std::make_unique<netbird::probe::Runner>(netbird::probe::RunnerDeps{
      .logger = deps.logger,
      .store = &store,
      .identity =
          [identity = deps.identity] {
            auto [site, node] = identity();
            return netbird::probe::Identity{node, site};
          },
      .plan = std::move(plan),
      .extra_relays = std::move(extra_relays),
      .checker = std::make_shared<const netbird::probe::Checker>(std::move(checker)),
      .infra_every = deps.probes.infra_every,
      .service_every = deps.probes.service_every,
      .cloud = deps.probes.cloud});
}

// The management endpoint of the enabled NetBird connector, empty when there is none.
std::string ManagementEndpoint(connectors::registry::Repository& repo) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto rows = repo.List(ctx);
  if (!rows) return std::string();
  for (const auto& r : *rows) {
    if (r.Type == connectors::registry::kTypeNetBird && r.Enabled) return r.Endpoint;
  }
  return std::string();
}

// Another node's host row is the one its metric batches keep under its advertised URL.
auto NodeHostLookup(const Deps& deps) {
  return [identity = deps.identity, db = &deps.db](
             const Context& ctx, const std::string& site,
             const std::string& node) -> std::optional<std::uint64_t> {
    if (node.empty()) return std::nullopt;
    auto [own_site, own_node] = identity();
    if (site == own_site && node == own_node) return cluster::hosts::kLocalHostID;
    auto [lookup, cancel] = WithTimeout(ctx, kNodeHostBudget);
    const cluster::raft::control::MachinesAtURL hosts{
        .ids = [db](const Context& c, const std::string& url, const std::string& browser) {
          return cluster::hosts::IDsAtDashboardURL(c, *db, url, browser);
        }};
    return cluster::raft::control::NodeHostID(lookup, *db, hosts, site, node);
  };
}

}  // namespace

// The poller's and the agent feed's Outgoing members and the presence stamp join the metric
// batch once the cluster's metric stream exists; until then snapshots and agent reports stay on
// the node that made them.
Module::Module(const Deps& deps)
    : store_(std::make_unique<netbird::Store>(&deps.db)),
      agent_store_(std::make_unique<netbird::AgentStore>(
          &deps.db,
          [hosts = &deps.hosts](const Context& ctx, std::uint64_t id) {
            auto host = hosts->GetHostByID(ctx, id);
            return host ? host->MacAddress : std::string();
          })),
      details_(std::make_unique<metrics::detail::Store>(&deps.db)) {
  const log::Logger& logger = deps.logger;
  connectors::registry::Polling& polling = deps.polling;
  connectors::registry::Repository& connector_rows = deps.connector_rows;
  // The connector test matches peers as the views do; the views are built below, before any
  // request can reach the prober.
  prober_ = std::make_unique<netbird::Prober>(
      [this](const Context& ctx) { return views_->HostFactsOf(ctx); },
      [this](const Context& ctx, const std::vector<netbird::Peer>& peers,
             const std::vector<netbird::HostFacts>& facts) {
        return views_->MatchPeersFor(ctx, peers, facts);
      });
  deps.registry.SetNetBirdProber(prober_.get());
  auto owns = [&polling](const connectors::registry::Connector& c) { return polling.Owns(c); };
  probe_store_ = std::make_unique<netbird::probe::Store>(&deps.db);
  probe_runner_ = NewProbeRunner(deps, *probe_store_,
                                 netbird::probe::NewProbePlanner(connector_rows, owns, *store_),
                                 [this] { return agent_feed_->ExtraRelays(); });
  poller_ = std::make_unique<netbird::Poller>(
      netbird::PollerDeps{.logger = logger,
                          .connectors = connector_rows,
                          .cipher = deps.cipher,
                          .store = *store_,
                          .owns = owns,
                          .probes = probe_runner_.get(),
                          .on_snapshot =
                              [this] {
                                if (on_snapshot_) on_snapshot_();
                              },
                          .interval = deps.settings.poll_interval});
  if (deps.mesh) agent_runtime_ = std::make_unique<MeshRuntime>(deps.mesh);
  agent_feed_ = std::make_unique<netbird::AgentFeed>(logger, *agent_store_, agent_runtime_.get());
  presence_ = std::make_unique<netbird::Distribution>();
  presence_gate_ = std::make_unique<netbird::PresenceGate>();
  agent_feed_->SetManagement([repo = &connector_rows] { return ManagementEndpoint(*repo); });
  // The views read everything afresh on each request; the mesh membership names this node's own
  // peer once it has joined.
  views_ = netbird::view::NewService(netbird::view::ViewDeps{
      .NetworkDetails = [details = details_.get()](
                            const Context& ctx) -> Result<std::map<std::uint64_t, std::string>> {
        auto all = details->LoadAll(ctx, metrics::network::kDetailKind);
        if (!all) return Fail(all.error());
        std::map<std::uint64_t, std::string> out;
        for (auto& [host, doc] : *all) out.emplace(host, std::move(doc.data));
        return out;
      },
      .Connectors = &connector_rows,
      .HostRepo = &deps.hosts,
      .Store = store_.get(),
      .PollerInfo = [&polling] { return polling.PollerView(); },
      .Probes = probe_store_.get(),
      .Site = [identity = deps.identity] { return identity().first; },
      // Another node's host row is the one its metric batches keep under its advertised URL.
      .NodeHost = NodeHostLookup(deps),
      .LocalPeer =
          [mesh = deps.mesh](const Context& ctx) {
            netbird::MeshAgents* m = MeshNow(mesh);
            return m == nullptr ? std::string() : m->LocalPeer(ctx);
          },
      .Agents = agent_store_.get(),
      .NodeID = [identity = deps.identity] { return identity().second; },
      .Dist = presence_.get(),
      .CloudManagementHost = deps.probes.cloud.Management,
      .CloudDashboard = deps.settings.dashboard});
  peer_checker_ = std::make_unique<netbird::view::PeerChecker>(netbird::view::CheckDeps{
      .View = views_.get(),
      .Agents = agent_store_.get(),
      .Hosts = [hosts = &deps.hosts](const Context& ctx,
                                     std::uint64_t id) { return hosts->GetHostByID(ctx, id); },
      .LocalHostID = cluster::hosts::kLocalHostID,
      .Refresh = [feed = agent_feed_.get(), mesh = deps.mesh](const Context& ctx) -> Status {
        netbird::MeshAgents* m = MeshNow(mesh);
        Status st = m == nullptr ? Ok() : m->RefreshAgents(ctx);
        feed->Collect(ctx, std::chrono::system_clock::now());
        return st;
      },
      .Dial = [](const Context& ctx, const std::string& address) -> Status {
        auto r = netbird::probe::Checker().TCPConnect(ctx, address);
        if (r.OK) return Ok();
        return Fail(Error(r.Error));
      }});
  deps.registry.SetSyncTrigger([&polling, netbird = poller_.get()] {
    polling.TriggerSync();
    netbird->TriggerSync();
  });
}

Module::~Module() {
  // The poller hands its results to the probe runner: it stops first.
  if (poller_) poller_->Stop();
}

module::Routes Module::Routes() {
  auto views = std::make_shared<netbird::view::Handler>(*views_, peer_checker_.get());
  return [views](const module::Web& web) { netbird::view::Register(web.api, views, web.guards); };
}

std::vector<module::Task> Module::Tasks() {
  return {{.name = "netbird poller",
           .start = [this](const Context&) { poller_->Start(); },
           .stop = [this] { poller_->Stop(); }},
          {.name = "netbird agents",
           .start = [this](const Context&) { agent_feed_->Start(); },
           .stop = [this] { agent_feed_->Stop(); }},
          {.name = "netbird probes",
           .start = [this](const Context&) { probe_runner_->Start(); },
           .stop = [this] { probe_runner_->Stop(); }}};
}

namespace {

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  auto m =
      std::make_unique<Module>(Deps{.logger = b.logger,
                                    .db = b.db,
                                    .registry = b.Find<connectors::registry::NetBirdHooks>(),
                                    .connector_rows = b.Find<connectors::registry::Repository>(),
                                    .cipher = b.Find<connectors::registry::Cipher>(),
                                    .polling = b.Find<connectors::registry::Polling>(),
                                    .hosts = b.Find<cluster::hosts::Repository>(),
                                    .identity = b.server.identity,
                                    .settings = b.Settings<netbird::Settings>(SettingRows()),
                                    .mesh = b.services.Later<netbird::MeshAgents>(),
                                    .probes = b.Settings<netbird::probe::Options>(SettingRows())});
  b.Contribute(BatchMembers(*m, b.server.identity));
  b.tasks.Add(m->Tasks());
  b.Provide<netbird::Store>(m->Store());
  b.Provide<netbird::AgentStore>(m->AgentReports());
  b.Provide<netbird::view::Service>(m->Views());
  b.Provide<netbird::SnapshotNotices>(*m);
  return m;
}

}  // namespace

module::Entry ModuleEntry() {
  return {.schema = Schema,
          .settings = SettingRows,
          .declare = [](const module::Declare& to) { to.Contribute(HostOwnedTables()); },
          .build = BuildListed};
}

}  // namespace keldra::app::netbirdwatch
