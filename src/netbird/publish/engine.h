#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "gateway/model/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "netbird/monitor/client.h"
#include "netbird/monitor/store.h"

// NetBird publishing: one NetBird reverse-proxy service per domain of the gateway routes exposed
// through NetBird. The engine runs on every node and talks to NetBird only on the node that owns
// the NetBird connector; what it learns lives in the routes' replicated NetBird state, so a
// restart or a new owner node starts from there.
namespace keldra::netbird::publish {

using gateway::NetBirdState;
using gateway::Route;
using TimePoint = std::chrono::system_clock::time_point;

// Refusals wrap these in front of their detail ("validation error: …"); callers compare them by
// identity.
inline const Sentinel kErrValidation{"validation error"};
inline const Sentinel kErrNoConnector{"no NetBird connector is configured"};
inline const Sentinel kErrSyncInProgress{"a NetBird sync is in progress — retry in a moment"};
inline const Sentinel kErrNotFound{"not found"};

// "<sentinel>: <detail>", recognisable as the sentinel.
Error Refusal(const Sentinel& sentinel, std::string detail);

// The reverse-proxy service calls of the NetBird management API.
class API {
 public:
  virtual ~API() = default;
  virtual Result<ServiceSpec> CreateService(const Context& ctx, const Json& body) = 0;
  virtual Status DeleteService(const Context& ctx, std::string_view id) = 0;
  virtual Result<ServiceSpec> GetService(const Context& ctx, std::string_view id) = 0;
  // Available is false when the management has no reverse proxy.
  virtual Result<ProxyList<ServiceSpec>> ListServices(const Context& ctx) = 0;
  virtual Result<ServiceSpec> UpdateService(const Context& ctx, std::string_view id,
                                            const Json& body) = 0;
};

// The gateway routes as publishing reads and writes them. Reads are this node's table; writes go
// through the cluster's log while the layer is on.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
  virtual Status Delete(const Context& ctx, std::string_view route_id) = 0;
  virtual Result<Route> Get(const Context& ctx, std::string_view route_id) = 0;
  virtual Result<std::vector<Route>> List(const Context& ctx) = 0;
  // The routes that matter to publishing (Relevant), in List's order.
  virtual Result<std::vector<Route>> ListRelevant(const Context& ctx);
  // A short text that moves whenever a route is added, removed or written, read without reading
  // the routes; empty when the store cannot tell.
  virtual Result<std::string> ChangeMark(const Context&) { return std::string(); }
  // None clears the state.
  virtual Status SetState(const Context& ctx, std::string_view route_id,
                          const std::optional<NetBirdState>& state) = 0;
  virtual Status Upsert(const Context& ctx, const Route& route) = 0;
};

struct Deps {
  log::Logger Logger;
  RouteStore* Routes = nullptr;
  connectors::registry::Repository* Connectors = nullptr;
  // Opens what the connector cipher sealed (the connector's token, a route's password and PIN).
  std::function<Result<std::string>(std::string_view sealed)> Decrypt;
  // The stored account snapshot of a connector fingerprint.
  std::function<Result<StoredSnapshot>(const Context&, std::string_view fingerprint)> Snapshots;
  // Whether this node owns the connector; absent: it does.
  std::function<bool(const connectors::registry::Connector&)> Owns;
  // Absent: the NetBird client.
  std::function<std::unique_ptr<API>(std::string endpoint, std::string token)> NewAPI;
  // Asks every cluster member for a capability; absent: nothing is asked.
  std::function<Status(const Context&, std::string_view)> RequireCapability;
  // Whether this node's copy of the log has caught up; absent: it has.
  std::function<bool()> CaughtUp;
  // The cluster id, or "standalone-<host>" without a cluster.
  std::function<std::string()> ClusterID;
  std::function<TimePoint()> Now;

  Result<std::unique_ptr<API>> OpenAPI(const connectors::registry::Connector& c) const;
  // A route's sealed secret (standard base64) as plain text; empty for empty.
  Result<std::string> Open(std::string_view sealed) const;
  std::string Cluster() const { return ClusterID ? ClusterID() : std::string(); }
  TimePoint Time() const { return Now ? Now() : std::chrono::system_clock::now(); }
};

// The first connector of type netbird by id, enabled or not; none when there is none.
Result<std::optional<connectors::registry::Connector>> FindConnector(const Context& ctx,
                                                                     const Deps& deps);

// The NetBird client behind the API interface.
std::unique_ptr<API> NewClientAPI(std::string endpoint, std::string token,
                                  ClientOptions options = {});

inline constexpr auto kTick = std::chrono::seconds(5);
inline constexpr auto kForcedEvery = std::chrono::seconds(300);
inline constexpr auto kPassLimit = std::chrono::seconds(240);

class Engine {
 public:
  explicit Engine(Deps deps);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Asks for a pass soon; a request already waiting absorbs it. Never blocks.
  void Trigger();
  // The loop: a pass when the routes changed, kForcedEvery passed or a trigger arrived, looked
  // at every kTick; each pass bounded by kPassLimit. Returns when the context ends.
  void Run(const Context& ctx);
  // One look of the loop: whether a pass is wanted now. A look with the route table unchanged
  // since the last reads nothing but its change mark; a forced pass is wanted only while some
  // route matters to publishing, since a pass over none does nothing.
  bool PassWanted(const Context& ctx, bool trigger, bool forced);
  // One pass; failures inside NetBird become route states, only what stops the pass as a whole
  // is returned.
  Status SyncOnce(const Context& ctx);

  // The lock a pass and an adoption share: waits until it is free, or kErrSyncInProgress when
  // the context ends first.
  Status Acquire(const Context& ctx);
  void Release();

  // 16 hex characters over the routes that matter to publishing; empty when they can't be read.
  // `relevant` (when given) tells whether any route matters.
  std::string RoutesHash(const Context& ctx, bool* relevant = nullptr) const;

  const Deps& deps() const { return deps_; }

 private:
  Deps deps_;
  std::mutex mu_;
  bool locked_ = false;
  // A trigger ends the loop's current wait at once.
  std::mutex wake_mu_;
  bool triggered_ = false;
  std::optional<Canceler> wake_;
  // What the last look saw: the hash of the routes that matter, the table's change mark when it
  // was read, and whether any route mattered.
  std::string hash_;
  std::string mark_;
  bool relevant_ = true;
};

// Whether a service belongs to this cluster: its name carries our cluster id, or (for any name
// that does not name another cluster) it is exactly the name the routes recorded. The reason says
// why not.
std::pair<bool, std::string> NameOwned(std::string_view cluster, std::string_view name,
                                       std::string_view recorded);
// "keldra:<cluster>:<domain in lower case>".
std::string ServiceName(std::string_view cluster, std::string_view domain);
// The cluster id a "keldra:" name was made for when it is another cluster's (never a standalone
// node's); empty otherwise.
std::string OtherClusterOf(std::string_view name, std::string_view cluster);

// A route matters to publishing: exposed, recording a service, or a tombstone.
bool Relevant(const Route& r);

}  // namespace keldra::netbird::publish
