#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/engine/config.h"
#include "gateway/engine/docker_networks.h"
#include "gateway/engine/materializer.h"
#include "gateway/engine/preflight.h"
#include "gateway/engine/public_check.h"
#include "gateway/engine/request.h"
#include "gateway/engine/target_check.h"
#include "gateway/engine/targets.h"
#include "gateway/importer/import.h"
#include "gateway/model/entities.h"
#include "gateway/model/repository.h"
#include "gateway/tracker/tracker.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// The administrator's side of the gateway: the cluster-wide configuration, the overview, and
// the routes with their checks, conflicts and views. It never renders: after each successful
// write it wakes the materializer, which renders on the gateway node.
namespace keldra::gateway::engine {

// What this node can manage.
struct Capabilities {
  bool CanManage = false;
  std::string ManageKind;
  std::string ManageReason;
  bool RunningInDocker = false;
  bool ManagedExternally = false;
  std::uint64_t LocalHostID = 1;
  std::string LocalMAC;
  std::string ManagedDynamicDir;
};
nlohmann::ordered_json ToJson(const Capabilities& c);

// One file the gateway shows for inspection.
struct ConfigFile {
  std::string Name;
  std::string Kind;
  std::string Path;
  std::string Content;
  std::int64_t Size = 0;
  std::optional<std::chrono::system_clock::time_point> Modified;
  bool Missing = false;
  std::string Note;
};
nlohmann::ordered_json ToJson(const ConfigFile& f);

// An administrator's block of one address or range.
struct BlockRequest {
  std::string CIDR;
  std::string Reason;
  double TTLHours = 0;  // 0 or below: permanent
  // Allows a block that covers the caller's own address.
  bool Force = false;
  // From the request, never from its body.
  std::string AdminIP;
  std::string AdminEmail;
};
// The body of a block create; members of the wrong JSON type refuse it.
Result<BlockRequest> BlockRequestFromJson(const nlohmann::json& j);

struct UnblockOptions {
  // Also spare the range from automatic blocking from now on.
  bool Exempt = false;
  std::string AdminEmail;
};

// An administrator's change of the automatic-blocking policy.
struct AutoBlockRequest {
  AutoBlockConfig Policy;
  std::string AdminIP;
  std::string AdminEmail;
};
// The body of a policy change; members of the wrong JSON type refuse it.
Result<AutoBlockConfig> AutoBlockConfigFromJson(const nlohmann::json& j);

struct ServiceDeps {
  log::Logger Logger = log::Logger();
  Repository* Repo = nullptr;
  BlockRepository* Blocks = nullptr;
  const ConfigStore* Config = nullptr;
  const HostSource* Hosts = nullptr;
  Replicator* Raft = nullptr;
  Materializer* Mat = nullptr;
  // The gateway node's picture of its clients; absent: no connection statistics.
  const tracker::ConnTracker* Tracker = nullptr;
  std::function<deploy::Deployment()> Where;
  // Called after every successful write in place of the materializer's Poke (tests).
  std::function<void()> Poke;
  // The automatic-blocking policy (both of its keys as one document); absent: it reads as off
  // and cannot be saved.
  const ConfigStore* Auto = nullptr;
  // Read in place of the materializer's status (tests).
  std::function<MaterializerStatus()> NodeStatus;
  // How long an address an administrator worked from stays spared by automatic blocking after
  // their last request.
  std::chrono::seconds AdminPresence = std::chrono::hours(24);
  // Only tests lower it.
  int BcryptCost = 10;
  // The Docker Engine of this node (the preflight's port owners and networks) and the compose
  // project of this server's stack.
  DockerDaemon Docker;
  std::string Project = "keldra";
  // Seals a route's NetBird password or PIN; absent until the connector cipher exists.
  NetBirdSealer Seal;
  // Asks every cluster member for a capability (the mixed-versions error names those lacking
  // it); absent: nothing is asked.
  std::function<Status(const Context&, std::string_view)> RequireCapability;
  // The upstream candidates of the fleet; absent: an empty list.
  const TargetSource* Targets = nullptr;
  // The outside services of the public reachability check.
  PublicCheckServices PublicCheck = DefaultPublicCheckServices();
  // A PEM bundle trusted in place of the system's roots by the target check (tests).
  std::string TrustedRootsFile;
  // The ports this server's own stack publishes (the dashboard's, the consensus traffic's),
  // which the gateway's ports and stream routes must leave alone, as they must SSH's; absent:
  // only SSH's.
  std::function<std::vector<StackPort>()> StackPorts;
  // The TCP ports this machine listens on (the host's, from inside a container): the
  // preflight's holders that are no container, such as a web server of the machine. Absent or
  // failing: only containers are asked.
  std::function<Result<std::set<int>>()> ListeningPorts;
  // The gateway's data directory, where an import leaves its mark while it runs (see
  // importer::kRunningFile); empty: no mark.
  std::filesystem::path DataDir;
};

// One page of the overview's routes, in list order.
struct RoutePage {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
};
// The largest page an overview answers, and the page of a request that names only its offset.
inline constexpr std::int64_t kMaxRoutePage = 1000;
inline constexpr std::int64_t kDefaultRoutePage = 100;

// Adds the live publishing state to the routes of the overview; nothing is written.
using RouteDecorator = std::function<void(const Context&, std::vector<Route>&)>;

// What another subsystem may do to the gateway's route list: lay its own state over it (NetBird
// publishing marks what it publishes). Set once where the process is composed, before any
// request arrives.
class RouteDecoration {
 public:
  virtual ~RouteDecoration() = default;
  virtual void SetRouteDecorator(RouteDecorator decorate) = 0;
};

class Service : public RouteDecoration {
 public:
  explicit Service(ServiceDeps deps);
  ~Service();

  // {config, routes, status, capabilities}; with a page, only its routes and beside them
  // meta {total, offset, limit}, so that a page of thousands of routes stays quick to answer.
  Result<nlohmann::ordered_json> GetState(const Context& ctx,
                                          std::optional<RoutePage> page = std::nullopt);
  // The same answer as JSON text, each route encoded on its own: the whole overview of
  // thousands of routes is never held as one JSON value, only its rows and its text.
  Result<std::string> StateText(const Context& ctx, std::optional<RoutePage> page = std::nullopt);
  Result<Config> SetConfig(const Context& ctx, Config cfg);
  Result<nlohmann::ordered_json> CreateRoute(const Context& ctx, const RouteRequest& req);
  Result<nlohmann::ordered_json> UpdateRoute(const Context& ctx, std::string_view route_id,
                                             const RouteRequest& req);
  Status DeleteRoute(const Context& ctx, std::string_view route_id);
  // The files that drive Traefik on the gateway node.
  Result<std::vector<ConfigFile>> Files(const Context& ctx);
  // In external mode, the entry points those files name, which the administrator's Traefik
  // must declare; empty in managed mode, where the gateway's Traefik declares them itself.
  Result<std::vector<files::NamedEntryPoint>> ExternalEntryPoints(const Context& ctx);
  // Traefik's last log lines on the gateway node.
  Result<std::string> Logs(const Context& ctx, int lines) const {
    if (deps_.Mat == nullptr) return Failf("logs unavailable");
    return deps_.Mat->Logs(ctx, lines);
  }
  Result<std::vector<Block>> ListBlocks(const Context& ctx);
  Result<Block> CreateBlock(const Context& ctx, const BlockRequest& req);
  // Deleting an id that does not exist succeeds.
  Status DeleteBlock(const Context& ctx, std::string_view block_id, const UnblockOptions& opts);
  // Every 60 s on the gateway node, removes the blocks that have expired; ends with ctx.
  void RunBlockExpiry(const Context& ctx);
  // One sweep at `now`; the number of blocks removed.
  int ExpireBlocks(const Context& ctx, TimePoint now);

  // The automatic-blocking policy; its exemptions are always a list.
  Result<AutoBlockConfig> GetAutoBlock(const Context& ctx);
  Result<AutoBlockConfig> SetAutoBlock(const Context& ctx, AutoBlockRequest req);
  // Every 10 s on the gateway node, blocks the clients the policy finds; ends with ctx.
  void RunAutoBlock(const Context& ctx);
  // One pass at `now`; the number of clients blocked.
  int AutoBlockPass(const Context& ctx, TimePoint now);
  // Remembers that an administrator worked from this address (every administrator request).
  void NoteAdminAddress(std::string_view ip, TimePoint now);
  // Who reaches the gateway, with the stored blocks marked; it never fails, it says why it has
  // nothing instead.
  tracker::ConnectionsView Connections(const Context& ctx, int top, int recent);
  Capabilities NodeCapabilities(const Context& ctx) const;
  // Whether this node can host the gateway as configured; only an unreadable configuration
  // fails it.
  Result<engine::Preflight> Preflight(const Context& ctx);
  Result<std::vector<DockerNetwork>> DockerNetworks(const Context& ctx) const {
    return ListDockerNetworks(ctx, deps_.Docker, deps_.Project);
  }
  // Every published TCP port of the fleet's containers, as ready-made upstreams.
  Result<std::vector<Target>> Targets(const Context& ctx) const;
  // Whether this node reaches the upstream (and its TLS); unreachable is an answer, not a failure.
  Result<TargetCheck> CheckTarget(const Context& ctx, std::string_view host,
                                  const std::string& host_mac, std::int64_t port) const;
  // Whether the internet reaches the gateway's HTTP and HTTPS ports at the target (empty: this
  // node's public address); only an unreadable configuration fails it.
  Result<PublicCheckResult> CheckPublic(const Context& ctx, std::string_view target) const;
  // Imports a Traefik or native import document through the route writes above, under the
  // import slot the caller took (importer::TakeImportSlot); a document that does not parse is
  // refused as a validation error.
  Result<importer::ImportResult> Import(const importer::ImportSlot& slot, const Context& ctx,
                                        std::string_view document, bool dry_run);
  // The server's lifetime: an import through the API ends when it does (a stop), writing
  // nothing. Set where the process starts its tasks.
  void BindLifetime(const Context& lifetime);
  // The same writes as a target of the importer (the dropped-file watcher uses it too).
  importer::Target& ImportTarget() { return *import_target_; }
  void SetRouteDecorator(RouteDecorator decorate) override { decorate_ = std::move(decorate); }

  // The view of a route under the configuration.
  nlohmann::ordered_json ToView(const Context& ctx, const Route& route, const Config& cfg) const;

 private:
  // Hands the overview's members to `member` in the answer's order, the routes (one view each,
  // in order) to `route` in place of the "routes" member.
  Status VisitState(const Context& ctx, std::optional<RoutePage> page,
                    const std::function<void(std::string_view, nlohmann::ordered_json)>& member,
                    const std::function<void(nlohmann::ordered_json)>& route);
  Status CheckDomainConflict(const Context& ctx, const Route& route);
  // Wakes the materializer after the write unless told not to (an import wakes it once).
  Status Persist(const Context& ctx, const Route& route, bool wake = true);
  Status DeleteRow(const Context& ctx, std::string_view route_id);
  nlohmann::ordered_json View(const Context& ctx, const Route& route) const;
  // The configuration SetConfig would store, or why it refuses it.
  Result<Config> CheckedConfig(const Context& ctx, Config cfg) const;
  // The route with the request applied and checked, not yet checked for conflicts.
  Result<Route> Prepared(const Context& ctx, Route route, const Route* stored,
                         const RouteRequest& req) const;
  // What a create (stored null) or an update of `stored` would write, with every check of the
  // write, conflicts judged against `known`; nothing is written.
  Result<Route> CheckRecord(const Context& ctx, const Route* stored, const RouteRequest& req,
                            const RouteClaims& known) const;
  // Converts, checks and writes; the route as written.
  Result<Route> Write(const Context& ctx, Route route, const Route* stored,
                      const RouteRequest& req);
  Result<Route> CreateRecord(const Context& ctx, const RouteRequest& req);
  Result<Route> UpdateRecord(const Context& ctx, std::string_view route_id,
                             const RouteRequest& req);
  // An import's routes, checked under its hold, stored at once: in one transaction on a node in
  // no cluster; in a cluster one command each, ending between two when `ctx` ends.
  Status PersistAll(const Context& ctx, const std::vector<Route>& routes);
  friend class ServiceImportTarget;
  void Wake() const;
  MaterializerStatus NodeStatus() const;
  // SSH's port and the stack's own.
  std::vector<StackPort> StackPortsNow() const;
  Status PersistBlock(const Context& ctx, const Block& block);
  Status ExemptCIDR(const Context& ctx, std::string_view cidr, std::string_view note,
                    std::string_view created_by);
  Status SaveAutoBlock(const Context& ctx, const AutoBlockConfig& policy);
  int AutoBlockApply(const Context& ctx, const AutoBlockConfig& policy,
                     const std::vector<tracker::AutoBlockCandidate>& candidates, TimePoint now);
  // The IPv4 addresses of the cluster's machines, in canonical form.
  std::vector<std::string> ClusterIPs(const Context& ctx) const;
  // The addresses administrators worked from lately.
  std::vector<std::string> AdminAddresses(TimePoint now);

  ServiceDeps deps_;
  // Two writes on this node never both pass the conflict check for the same host name; writes
  // of other nodes are ordered by the log and meet the check there.
  std::mutex write_mu_;
  // Whether the import holding write_mu_ has written a route (under write_mu_).
  bool import_wrote_ = false;
  std::unique_ptr<importer::Target> import_target_;
  std::mutex lifetime_mu_;
  Context lifetime_ = Context::Background();
  // One change of the exemption list at a time, so that neither loses the other's addition.
  std::mutex exempt_mu_;
  // Outside a cluster, one block write at a time, so that two never both take the last room.
  std::mutex blocks_mu_;
  std::mutex admins_mu_;
  std::map<std::string, TimePoint, std::less<>> admins_;
  RouteDecorator decorate_;
};

}  // namespace keldra::gateway::engine
