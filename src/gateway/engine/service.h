#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/engine/config.h"
#include "gateway/engine/docker_networks.h"
#include "gateway/engine/materializer.h"
#include "gateway/engine/preflight.h"
#include "gateway/engine/request.h"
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
  // Only tests lower it.
  int BcryptCost = 10;
  // The Docker Engine of this node (the preflight's port owners and networks) and the compose
  // project of this server's stack.
  DockerDaemon Docker;
  std::string Project = "keldra";
};

class Service {
 public:
  explicit Service(ServiceDeps deps);
  ~Service();

  // {config, routes, status, capabilities}.
  Result<nlohmann::ordered_json> GetState(const Context& ctx);
  Result<Config> SetConfig(const Context& ctx, Config cfg);
  Result<nlohmann::ordered_json> CreateRoute(const Context& ctx, const RouteRequest& req);
  Result<nlohmann::ordered_json> UpdateRoute(const Context& ctx, std::string_view route_id,
                                             const RouteRequest& req);
  Status DeleteRoute(const Context& ctx, std::string_view route_id);
  // The files that drive Traefik on the gateway node.
  Result<std::vector<ConfigFile>> Files(const Context& ctx);
  // Traefik's last log lines on the gateway node.
  Result<std::string> Logs(const Context& ctx, int lines) const {
    if (deps_.Mat == nullptr) return Failf("logs unavailable");
    return deps_.Mat->Logs(ctx, lines);
  }
  Result<std::vector<Block>> ListBlocks(const Context& ctx);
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
  // Imports a Traefik or native import document through the route writes above; a document
  // that does not parse is refused as a validation error.
  Result<importer::ImportResult> Import(const Context& ctx, std::string_view document,
                                        bool dry_run);
  // The same writes as a target of the importer (the dropped-file watcher uses it too).
  importer::Target& ImportTarget() { return *import_target_; }

  // The view of a route under the configuration.
  nlohmann::ordered_json ToView(const Context& ctx, const Route& route, const Config& cfg) const;

 private:
  Status CheckDomainConflict(const Context& ctx, const Route& route);
  Status Persist(const Context& ctx, const Route& route);
  Status DeleteRow(const Context& ctx, std::string_view route_id);
  nlohmann::ordered_json View(const Context& ctx, const Route& route) const;
  // Converts, checks and writes; the route as written.
  Result<Route> Write(const Context& ctx, Route route, const Route* stored,
                      const RouteRequest& req);
  Result<Route> CreateRecord(const Context& ctx, const RouteRequest& req);
  Result<Route> UpdateRecord(const Context& ctx, std::string_view route_id,
                             const RouteRequest& req);
  friend class ServiceImportTarget;
  void Wake() const;

  ServiceDeps deps_;
  // Two writes on this node never both pass the conflict check for the same host name; writes
  // of other nodes are ordered by the log and meet the check there.
  std::mutex write_mu_;
  std::unique_ptr<importer::Target> import_target_;
};

}  // namespace keldra::gateway::engine
