/*
 * Runs the publishing loop and decides which NetBird services belong to this cluster. The loop
 * sleeps until a tick or a trigger, asks whether the routes give reason for a pass, and then runs
 * one under a time limit. A pass takes the engine's lock, checks local conditions first, and only
 * then lists the services at NetBird and hands everything to detail::Pass, whose Flush ends it.
 * Ownership is read from the service name, which carries the cluster id.
 */
#include "netbird/publish/engine.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"
#include "netbird/publish/pass.h"

namespace keldra::netbird::publish {

namespace {

class ClientAPI final : public API {
 public:
  explicit ClientAPI(Client c) : c_(std::move(c)) {}
  Result<ServiceSpec> CreateService(const Context& ctx, const Json& body) override {
    return c_.CreateService(ctx, body);
  }
  Status DeleteService(const Context& ctx, std::string_view id) override {
    return c_.DeleteService(ctx, id);
  }
  Result<ServiceSpec> GetService(const Context& ctx, std::string_view id) override {
    return c_.GetService(ctx, id);
  }
  Result<ProxyList<ServiceSpec>> ListServices(const Context& ctx) override {
    return c_.ListServices(ctx);
  }
  Result<ServiceSpec> UpdateService(const Context& ctx, std::string_view id,
                                    const Json& body) override {
    return c_.UpdateService(ctx, id, body);
  }

 private:
  Client c_;
};

// Written by ServiceName and looked for by OtherClusterOf and NameOwned; with another value,
// services named earlier would no longer be recognised by their prefix.
constexpr std::string_view kPrefix = "keldra:";

}  // namespace

Error Refusal(const Sentinel& sentinel, std::string detail) {
  // The message copies the detail first, because the next line moves it away.
  std::string message = std::string(sentinel.Message()) + ": " + detail;
  return WrapAs(sentinel, std::move(message), Error(std::move(detail)));
}

std::unique_ptr<API> NewClientAPI(std::string endpoint, std::string token, ClientOptions options) {
  return std::make_unique<ClientAPI>(Client::New(endpoint, std::move(token), options));
}

Result<std::unique_ptr<API>> Deps::OpenAPI(const connectors::registry::Connector& c) const {
  Result<std::string> token =
      Decrypt ? Decrypt(c.SecretEnc) : Result<std::string>(Failf("no cipher"));
  if (!token) {
    return Fail(Wrap("cannot decrypt the NetBird token (JWT secret changed?)", token.error()));
  }
  std::string endpoint = c.Endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (NewAPI) return NewAPI(endpoint, std::move(*token));
  return NewClientAPI(endpoint, std::move(*token));
}

Result<std::string> Deps::Open(std::string_view sealed) const {
  // Checked before the cipher, so a route without a secret opens even where Decrypt is absent.
  if (sealed.empty()) return std::string();
  auto bytes = crypto::Base64Decode(sealed);
  if (!bytes) return Fail(bytes.error());
  if (!Decrypt) return Failf("no cipher");
  return Decrypt(*bytes);
}

Result<std::optional<connectors::registry::Connector>> FindConnector(const Context& ctx,
                                                                     const Deps& deps) {
  auto rows = deps.Connectors->List(ctx);
  if (!rows) return Fail(rows.error());
  for (auto& c : *rows) {
    if (c.Type == connectors::registry::kTypeNetBird) return std::optional(std::move(c));
  }
  return std::optional<connectors::registry::Connector>();
}

bool Relevant(const Route& r) {
  return r.ExposesNetBird() || !r.NetBirdServiceID().empty() || r.NetBirdDeleting;
}

std::string ServiceName(std::string_view cluster, std::string_view domain) {
  return std::string(kPrefix) + std::string(cluster) + ":" + strings::ToLower(domain);
}

// For cluster "c1", "keldra:c2:app.test" gives "c2". The own id, an id starting with "standalone-"
// and a name without the second colon give an empty string.
std::string OtherClusterOf(std::string_view name, std::string_view cluster) {
  if (!name.starts_with(kPrefix)) return "";
  std::string_view rest = name.substr(kPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view id = rest.substr(0, colon);
  if (id == cluster || id.starts_with("standalone-")) return "";
  return std::string(id);
}

// The cluster id in the name decides first: another cluster's id refuses even when the recorded
// name is identical. The recorded name matters only for standalone ids and names without a
// readable id. For "c1", "keldra:standalone-a:app.test" is owned if exactly that was recorded, and
// otherwise refused.
std::pair<bool, std::string> NameOwned(std::string_view cluster, std::string_view name,
                                       std::string_view recorded) {
  if (name.starts_with(kPrefix)) {
    std::string_view rest = name.substr(kPrefix.size());
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      std::string_view id = rest.substr(0, colon);
      if (id == cluster) return {true, ""};
      if (!id.starts_with("standalone-")) {
        return {false, fmt::format("owned elsewhere: named for cluster {} — rename it in NetBird "
                                   "to adopt",
                                   id)};
      }
    }
  }
  if (!recorded.empty() && recorded == name) return {true, ""};
  if (name.starts_with(kPrefix)) {
    return {false, fmt::format("owned elsewhere: {} is not this site's NetBird service — release "
                               "this route",
                               strings::Quoted(name))};
  }
  return {false, fmt::format("the NetBird service was renamed to {} — release this route or "
                             "adopt the service again",
                             strings::Quoted(name))};
}

Engine::Engine(Deps deps) : deps_(std::move(deps)) {}

// The flag is set as well as the wait cancelled, because between two waits wake_ is empty and the
// request would be lost.
void Engine::Trigger() {
  std::lock_guard lock(wake_mu_);
  triggered_ = true;
  if (wake_) (*wake_)();
}

// Polls a flag every 50 ms and holds mu_ only for the look, so a waiter can give up when its
// context ends. A free lock is taken without looking at the context. Each success must be paired
// with one Release.
Status Engine::Acquire(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        return Ok();
      }
    }
    if (ctx.Done() || ctx.WaitFor(std::chrono::milliseconds(50))) return Fail(kErrSyncInProgress);
  }
}

void Engine::Release() {
  std::lock_guard lock(mu_);
  locked_ = false;
}

Result<std::vector<Route>> RouteStore::ListRelevant(const Context& ctx) {
  auto routes = List(ctx);
  if (!routes) return Fail(routes.error());
  std::erase_if(*routes, [](const Route& r) { return !Relevant(r); });
  return routes;
}

// Ids, timestamps and the NetBird state are neutralised, so a pass that only writes status does
// not look like a route change and start the next one. The service id is added back, so a newly
// recorded service does count. A failed read returns before touching relevant.
std::string Engine::RoutesHash(const Context& ctx, bool* relevant) const {
  auto routes = deps_.Routes->ListRelevant(ctx);
  if (!routes) return "";
  if (relevant != nullptr) *relevant = !routes->empty();
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const Route& r : *routes) {
    nlohmann::ordered_json j = gateway::ToJson(r);
    j["id"] = 0;
    j["created_at"] = gateway::ToJson(Route{})["created_at"];
    j["updated_at"] = j["created_at"];
    j.erase("netbird_state");
    j["SID"] = r.NetBirdServiceID();
    all.push_back(std::move(j));
  }
  auto digest = crypto::Sha256(all.dump());
  return crypto::HexLower(digest.data(), 8);
}

bool Engine::PassWanted(const Context& ctx, bool trigger, bool forced) {
  auto mark = deps_.Routes->ChangeMark(ctx);
  const bool unchanged = mark && !mark->empty() && *mark == mark_;
  if (!unchanged) {
    // The mark is read before the routes: a write in between moves it again, and the next look
    // reads them once more.
    std::string hash = RoutesHash(ctx, &relevant_);
    // The mark is kept only if the routes could be read. After a failure it is empty, which never
    // counts as unchanged, so the next look reads them again.
    mark_ = mark && !hash.empty() ? *mark : std::string();
    if (hash != hash_) {
      hash_ = std::move(hash);
      // A pass over no route that matters does nothing; the hash is kept all the same, so that
      // routes that come to matter again are a change.
      return trigger || relevant_;
    }
  }
  return trigger || (forced && relevant_);
}

void Engine::Run(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_start;
  auto next_tick = Clock::now() + kTick;
  while (!ctx.Done()) {
    auto [wait, wake] = WithCancel(ctx);
    {
      std::lock_guard lock(wake_mu_);
      wake_.emplace(std::move(wake));
      // A trigger that came while no wait was in place left only the flag; cancelling here makes
      // the wait below return at once.
      if (triggered_) (*wake_)();
    }
    wait.WaitFor(std::max(next_tick - Clock::now(), Clock::duration::zero()));
    bool trigger = false;
    {
      std::lock_guard lock(wake_mu_);
      // Cleared before the pass, so a trigger that arrives during it survives and is seen on the
      // next round.
      trigger = std::exchange(triggered_, false);
      wake_.reset();
    }
    if (ctx.Done()) return;
    bool tick = Clock::now() >= next_tick;
    if (!trigger && !tick) continue;
    if (tick) next_tick = Clock::now() + kTick;
    // True for the first look. Later the 300 seconds count from the start of the last pass, failed
    // or not: after a pass of 200 seconds, 100 remain.
    const bool forced = !last_start || Clock::now() - *last_start >= kForcedEvery;
    if (!PassWanted(ctx, trigger, forced)) continue;
    auto start = Clock::now();
    auto [bounded, cancel] = WithTimeout(ctx, kPassLimit);
    if (auto st = SyncOnce(bounded); !st && !ctx.Done()) {
      deps_.Logger.Warn("netbird publish: sync failed", {{"error", st.error().Message()}});
    }
    last_start = start;
  }
}

Status Engine::SyncOnce(const Context& ctx) {
  if (auto st = Acquire(ctx); !st) return st;
  // Gives the lock back on every return below, so it must come right after a successful Acquire.
  struct Unlock {
    Engine* e;
    ~Unlock() { e->Release(); }
  } unlock{this};

  auto routes = deps_.Routes->List(ctx);
  if (!routes) return Fail(routes.error());
  if (std::none_of(routes->begin(), routes->end(), Relevant)) return Ok();
  // While the local copy is behind, the route table may be stale, so the pass ends before it
  // deletes or publishes anything.
  if (deps_.CaughtUp && !deps_.CaughtUp()) return Ok();
  auto found = FindConnector(ctx, deps_);
  if (!found) return Fail(found.error());
  auto owns = [&](const connectors::registry::Connector& c) {
    return !deps_.Owns || deps_.Owns(c);
  };
  if (!*found) {
    // Without a connector nothing is published any more; the tombstones can go, on one node.
    if (!owns(connectors::registry::Connector{})) return Ok();
    for (const Route& r : *routes) {
      if (!r.NetBirdDeleting) continue;
      if (auto st = deps_.Routes->Delete(ctx, r.RouteID); !st) return st;
    }
    return Ok();
  }
  const auto& conn = **found;
  if (!conn.Enabled || !owns(conn)) return Ok();
  auto snap = deps_.Snapshots(ctx, conn.Fingerprint);
  if (!snap) return Fail(snap.error());
  if (!snap->Found) return Ok();
  auto api = deps_.OpenAPI(conn);
  if (!api) return Fail(api.error());
  auto listed = (*api)->ListServices(ctx);
  if (!listed) return Fail(Wrap("list services", listed.error()));

  // The pass borrows the engine, the API object and the snapshot by pointer, so it must not
  // outlive this function's locals. The route list is moved in and is not usable here afterwards.
  detail::Pass pass;
  pass.engine = this;
  pass.api = api->get();
  pass.snapshot = &snap->Value;
  pass.routes = std::move(*routes);
  pass.now = deps_.Time();
  pass.cluster = deps_.Cluster();
  for (auto& s : listed->Items) pass.services[s.ID] = s;
  for (const Route& r : pass.routes) {
    if (r.NetBirdStateRecord && !r.NetBirdStateRecord->Creating.empty()) {
      pass.creating.insert(r.NetBirdStateRecord->Creating);
    }
  }
  if (listed->Available) {
    pass.Run(ctx);
    return pass.Flush(ctx);
  }
  // Run is skipped without a reverse proxy; exposed routes get an error state instead, which Flush
  // handles like the states of a normal pass.
  for (const Route& r : pass.routes) {
    if (!r.ExposesNetBird()) continue;
    pass.states[r.RouteID] =
        NetBirdState{.Status = "error", .Error = "this NetBird management has no reverse proxy"};
  }
  return pass.Flush(ctx);
}

}  // namespace keldra::netbird::publish
