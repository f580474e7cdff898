/*
 * Wires the NetBird mesh into the application: a runtime chosen by whether the server runs in a
 * container, a state store on the database, an engine over both, and a service the web handler
 * calls. The engine reaches the connector account, node name, node key and address through
 * closures, so these are looked up when it asks and not fixed at start. The module is also offered
 * to other modules as the source of this machine's agents and peer. Its task starts the engine and
 * waits for it at the end.
 */
#include "app/netbirdmesh/module.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/netbirdmesh/internal.h"
#include "appbackup/process.h"
#include "cluster/hosts/repository.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/repository.h"
#include "deploy/state/files.h"
#include "deploy/state/requests.h"
#include "lib/base/context.h"
#include "lib/crypto/sha256.h"
#include "lib/log/logger.h"
#include "netbird/mesh/engine.h"
#include "netbird/mesh/routes.h"
#include "netbird/mesh/runtime.h"
#include "netbird/mesh/service.h"
#include "netbird/mesh/settings.h"
#include "netbird/mesh/state.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/agents.h"
#include "netbird/monitor/client.h"
#include "netbird/monitor/store.h"
#include "netbird/view/service.h"
#include "platform/setup/hints.h"

namespace keldra::app::netbirdmesh {

namespace mesh = netbird::mesh;

namespace {

// Read only while the module is being constructed. The objects behind the references must outlive
// the module, because its closures and parts keep their addresses.
struct Deps {
  log::Logger logger;
  db::Database& db;
  // The NetBird connector's row and sealed token.
  connectors::registry::Repository& connector_rows;
  connectors::registry::Cipher& cipher;
  // The NetBird watch's snapshots, views and agent reports.
  netbird::Store& snapshots;
  netbird::view::Service& views;
  netbird::AgentStore& agent_reports;
  cluster::hosts::Repository& hosts;
  // This node's (cluster, node) identity.
  std::function<std::pair<std::string, std::string>()> identity;
  // Whether the server runs in a container, asked once at start: it picks the agent runtime.
  bool in_container = false;
  // Asked anew on every check.
  std::function<bool()> managed_externally;
  // Where the controller's files are, and what seeds a desired state the server creates.
  std::string data_dir;
  // Passed to the container runtime alone; the native one gets neither.
  std::string db_type, db_dsn;
  std::string host_root;
  mesh::RuntimeOptions options;
};

// Listed after the NetBird watch, whose agent feed and peer check ask it for this machine's
// agents and peer.
class Module final : public module::Module, public netbird::MeshAgents {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The agents of this machine as the agent feed collects them.
  std::vector<netbird::Agent> Agents(const Context& ctx) override;
  // Makes the runtime's agent list current, where the runtime can.
  Status RefreshAgents(const Context& ctx) override;
  // This node's NetBird peer while it has joined the mesh.
  std::string LocalPeer(const Context& ctx) override;

  module::Routes Routes() override;
  // Resumes an interrupted operation or agent update; ends with the application context.
  std::vector<module::Task> Tasks();

 private:
  bool in_container_;
  std::string agents_file_;
  // The order of these four matters. The engine holds plain pointers to the runtime and the store,
  // and the service to the engine and the runtime; members are destroyed in reverse, so each user
  // goes before what it uses.
  std::unique_ptr<mesh::Runtime> runtime_;
  std::unique_ptr<mesh::StateStore> store_;
  std::unique_ptr<mesh::Engine> engine_;
  std::unique_ptr<mesh::Service> service_;
};

// The first enabled NetBird connector, opened, as the account the mesh works in.
std::function<Result<mesh::Account>(const Context&)> ConnectorAccount(const Deps& deps) {
  // Captures the addresses of the long-lived objects and not of deps, which is gone by the time
  // this is called. The rows are read on each call, so an edited connector is picked up without a
  // restart.
  return [logger = deps.logger, rows_of = &deps.connector_rows, cipher = &deps.cipher,
          snapshots = &deps.snapshots](const Context& ctx) -> Result<mesh::Account> {
    auto rows = rows_of->List(ctx);
    if (!rows) return Fail(rows.error());
    for (const auto& c : *rows) {
      if (c.Type != connectors::registry::kTypeNetBird || !c.Enabled) continue;
      auto token = cipher->Decrypt(c.SecretEnc);
      // A token that cannot be opened ends the search; a later enabled connector is not tried in
      // its place.
      if (!token) return Fail(token.error());
      netbird::VersionPin pin = netbird::AgentVersionPin(&c);
      // A rejected pin is only logged, and the account is still returned.
      if (!pin.Rejected.empty()) {
        logger.Warn("netbird mesh: ignoring an invalid config.agent_version",
                    {{"value", pin.Rejected}});
      }
      // The snapshot serves only to work out the agent version. If it cannot be read or is not
      // found, UpdateTarget gets a null pointer and the account is still built.
      std::optional<netbird::Snapshot> snapshot;
      if (auto stored = snapshots->Get(ctx, c.Fingerprint); stored && stored->Found) {
        snapshot = std::move(stored->Value);
      }
      return mesh::Account{
          .API = mesh::ClientAPI(netbird::Client::New(c.Endpoint, std::move(*token))),
          .ManagementURL = c.Endpoint,
          .AgentVersion = netbird::UpdateTarget(&c, snapshot ? &*snapshot : nullptr)};
    }
    // Reached when there are no rows, or none that is both of the NetBird type and enabled.
    return Fail(mesh::kErrNotConfigured);
  };
}

// Runs a program to its end for the native runtime. The output is returned beside the error, so
// what a failing program printed is kept.
mesh::ExecResult SystemExec(const Context& ctx, const std::vector<std::string>& env,
                            const std::string& program, const std::vector<std::string>& args) {
  appbackup::SystemCommandRunner runner;
  auto out = runner.Run(ctx, appbackup::Command{.program = program,
                                                .args = args,
                                                .env = env.empty() ? std::vector<std::string>{}
                                                                   : appbackup::MergedEnv(env)});
  return {.output = std::move(out.output), .err = std::move(out.err)};
}

// The system's program directories, where a host's NetBird client is installed.
bool OnPath(const std::string& name) {
  // A fixed list, so the answer does not depend on the PATH the server was started with. The error
  // code overload makes a directory that cannot be examined count as a miss instead of throwing.
  for (const char* dir :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(dir) / name, ec)) return true;
  }
  return false;
}

// Picks the runtime once. Both kinds get the data directory, host root, netstack choice and the
// external management check; the rest differs by branch.
std::unique_ptr<mesh::Runtime> NewRuntime(const Deps& deps) {
  if (deps.in_container) {
    auto r = std::make_unique<mesh::DockerRuntime>();
    r->DataDir = deps.data_dir;
    r->DBType = deps.db_type;
    r->DBDSN = deps.db_dsn;
    r->HostRoot = deps.host_root;
    r->Netstack = deps.options.netstack;
    r->ManagedExternally = deps.managed_externally;
    // Owns a copy of the check and calls it for each request, so the answer is current. An unset
    // check counts as not managed, where calling it would throw.
    r->Request = [managed = deps.managed_externally](
                     const std::string& dir, const std::string& type, const std::string& dsn,
                     const deploy::NetBirdProvision& p) {
      return deploy::RequestNetBirdState(
          dir, type, dsn, p,
          deploy::Deployment{.in_container = true, .managed_externally = managed && managed()});
    };
    return r;
  }
  auto r = std::make_unique<mesh::NativeRuntime>();
  r->DataDir = deps.data_dir;
  r->Exec = SystemExec;
  r->ReleaseBase = deps.options.release_base;
  // Here an empty host root means the machine's own root: "" becomes "/", while "/host" stays as
  // it is. The container branch passes the value on unchanged.
  r->HostRoot = deps.host_root.empty() ? "/" : deps.host_root;
  r->Netstack = deps.options.netstack;
  r->ManagedExternally = deps.managed_externally;
  r->OnPath = OnPath;
  return r;
}

// Host 1 is this machine; when it cannot be read the names fall back as a stranger's would.
std::optional<cluster::hosts::Host> LocalHost(cluster::hosts::Repository& hosts,
                                              const Context& ctx) {
  // The read error is dropped, and each caller chooses its own fallback: the system hostname, an
  // empty MAC address or an empty IPv4.
  auto h = hosts.GetHostByID(ctx, cluster::hosts::kLocalHostID);
  if (!h) return std::nullopt;
  return std::move(*h);
}

// Builds from the bottom up: runtime and store first, then the engine that uses them, then the
// service on top.
Module::Module(const Deps& deps)
    : in_container_(deps.in_container),
      agents_file_((std::filesystem::path(deps.data_dir) / deploy::kNetBirdAgentsFile).string()),
      runtime_(NewRuntime(deps)),
      store_(std::make_unique<mesh::Store>(&deps.db)) {
  // The closures below copy this pointer, since deps itself does not outlive the constructor.
  cluster::hosts::Repository* hosts = &deps.hosts;
  mesh::Deps d;
  d.Logger = deps.logger;
  d.Store = store_.get();
  d.Runtime = runtime_.get();
  d.Account = ConnectorAccount(deps);
  d.NodeName = [hosts](const Context& ctx) {
    if (auto h = LocalHost(*hosts, ctx)) return h->Name;
    return platform::setup::SystemHostname();
  };
  // Cluster "c1" with node "n2" gives "c1-n2". For a standalone server the node is replaced by six
  // hex digits of a hash over MAC and node, so machines with the same cluster and node names but
  // different MACs get different keys. For MAC "aa:bb" and node "1" the hashed text is "aa:bb|1";
  // when the host row cannot be read it is "|1".
  d.NodeKey = [hosts, identity = deps.identity](const Context& ctx) {
    auto [cluster, node] = identity();
    if (!cluster.starts_with("standalone-")) return cluster + "-" + node;
    std::string mac;
    if (auto h = LocalHost(*hosts, ctx)) mac = h->MacAddress;
    return cluster + "-" + crypto::Sha256Hex(mac + "|" + node).substr(0, 6);
  };
  d.PrimaryIPv4 = [hosts](const Context& ctx) {
    if (auto h = LocalHost(*hosts, ctx)) return h->IPv4;
    return std::string();
  };
  engine_ = std::make_unique<mesh::Engine>(std::move(d));
  service_ =
      std::make_unique<mesh::Service>(mesh::ServiceDeps{.Engine = engine_.get(),
                                                        .Runtime = runtime_.get(),
                                                        .View = &deps.views,
                                                        .Agents = &deps.agent_reports,
                                                        .LocalHostID = cluster::hosts::kLocalHostID,
                                                        .Netstack = deps.options.netstack});
}

// Waits while the store and runtime still exist, because the engine's work uses them. The task's
// stop waits as well, so Wait has to bear being called again.
Module::~Module() { engine_->Wait(); }

std::vector<netbird::Agent> Module::Agents(const Context& ctx) {
  // The runtime's agents come first and those from the controller's file are appended. Inside a
  // container the file is not read here.
  std::vector<netbird::Agent> agents = runtime_->Agents(ctx);
  // Outside a container a controller may still report agent containers beside this server.
  if (!in_container_) {
    for (auto& a : netbird::AgentFileRuntime(agents_file_).Agents(ctx)) {
      agents.push_back(std::move(a));
    }
  }
  return agents;
}

Status Module::RefreshAgents(const Context& ctx) {
  // Refreshing is an optional ability of a runtime. One without it reports success and does
  // nothing.
  if (auto* r = dynamic_cast<mesh::Refresher*>(runtime_.get())) return r->Refresh(ctx);
  return Ok();
}

std::string Module::LocalPeer(const Context& ctx) { return engine_->LocalPeerID(ctx); }

module::Routes Module::Routes() {
  // The returned function shares ownership of the handler, but the handler refers to the service,
  // so the module must outlive the routes.
  auto handler = std::make_shared<mesh::Handler>(*service_);
  return [handler](const module::Web& web) { mesh::Register(web.api, handler, web.guards); };
}

std::vector<module::Task> Module::Tasks() {
  // Stop does not cancel anything itself: it waits for work that ends with the context given to
  // start. Both closures hold this module's address, so it must live as long as its tasks.
  return {{.name = "netbird mesh",
           .start = [this](const Context& ctx) { engine_->Start(ctx); },
           .stop = [this] { engine_->Wait(); }}};
}

// Looks up what earlier modules provide, so this one must be listed after them. The container
// question is answered here once, while the external management check is handed on as a function
// to be asked again. The module sits on the heap, so the address held by its tasks and by the
// provided MeshAgents stays valid when the pointer is returned.
std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  auto m = std::make_unique<Module>(
      Deps{.logger = b.logger,
           .db = b.db,
           .connector_rows = b.Find<connectors::registry::Repository>(),
           .cipher = b.Find<connectors::registry::Cipher>(),
           .snapshots = b.Find<netbird::Store>(),
           .views = b.Find<netbird::view::Service>(),
           .agent_reports = b.Find<netbird::AgentStore>(),
           .hosts = b.Find<cluster::hosts::Repository>(),
           .identity = b.server.identity,
           .in_container = b.server.in_container(),
           .managed_externally = b.server.managed_externally,
           .data_dir = b.server.data_dir,
           .db_type = b.server.db_type,
           .db_dsn = b.server.db_dsn,
           .host_root = b.server.host_root,
           .options = b.Settings<netbird::mesh::RuntimeOptions>(netbird::mesh::SettingRows())});
  b.tasks.Add(m->Tasks());
  b.Provide<netbird::MeshAgents>(*m);
  return m;
}

}  // namespace

module::Entry ModuleEntry() {
  // The setting rows named here are the same ones BuildListed reads back into RuntimeOptions.
  return {.schema = Schema, .settings = netbird::mesh::SettingRows, .build = BuildListed};
}

}  // namespace keldra::app::netbirdmesh
