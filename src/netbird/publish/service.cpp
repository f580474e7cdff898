/*
 * Connects the services of a NetBird account with the gateway's routes: lists them, turns one into
 * routes, drops those routes again, checks a target and fills in live state. Most calls begin with
 * SnapshotLookup, which finds the connector and its snapshot, and services are matched to routes
 * by the service id in the route's state. Adoption holds the engine's lock when there is an
 * engine, asks NetBird itself for the service, writes one route per path and only then renames the
 * service, so that a failure can be answered by deleting routes.
 */
#include "netbird/publish/service.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "netbird/publish/pass.h"

namespace keldra::netbird::publish {

namespace {

// Six random bytes become twelve lowercase hex digits. A failing random source is passed on as an
// error, so no route is written under a weak or empty id.
Result<std::string> NewRouteID() {
  auto bytes = crypto::RandomBytes(crypto::SystemRandom, 6);
  if (!bytes) return Fail(bytes.error());
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

// A free function, so that std::none_of in Decorate can take it directly as its predicate.
bool Exposes(const Route& r) { return r.ExposesNetBird(); }

}  // namespace

nlohmann::ordered_json ToJson(const ServicesView& v) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : v.Services) {
    // Starting from array() makes a service without targets answer with an empty list instead of
    // null.
    nlohmann::ordered_json targets = nlohmann::ordered_json::array();
    for (const auto& t : s.Targets) {
      targets.push_back(
          {{"type", t.Type}, {"id", t.ID}, {"host", t.Host}, {"port", t.Port}, {"label", t.Label}});
    }
    nlohmann::ordered_json j{{"id", s.ID},
                             {"name", s.Name},
                             {"domain", s.Domain},
                             {"mode", s.Mode},
                             {"listen_port", s.ListenPort},
                             {"targets", targets},
                             {"auth", s.Auth},
                             {"enabled", s.Enabled},
                             {"status", s.Status},
                             {"managed", s.Managed},
                             {"route_id", s.RouteID ? nlohmann::ordered_json(*s.RouteID)
                                                    : nlohmann::ordered_json(nullptr)},
                             {"managed_elsewhere", s.ManagedElsewhere},
                             {"refused", s.Refused}};
    // Unlike route_id, which is present as null when no route holds the service, reason is left
    // out altogether when empty.
    if (!s.Reason.empty()) j["reason"] = s.Reason;
    list.push_back(std::move(j));
  }
  return {{"services", list}, {"configured", v.Configured}};
}

nlohmann::ordered_json ToJson(const ResolveView& v) {
  // Stays JSON null unless a target was found; the reason then tells why.
  nlohmann::ordered_json target = nullptr;
  if (v.Target) {
    target = gateway::ToJson(*v.Target);
  }
  return {{"target", target}, {"reason", v.Reason}};
}

// Three outcomes are not errors: no connector (both members empty), a connector without a snapshot
// (Value empty), and both present. Callers must test each member before using it; only a failed
// read gives an error.
Result<Service::Lookup> Service::SnapshotLookup(const Context& ctx) {
  auto conn = FindConnector(ctx, deps_);
  if (!conn) return Fail(conn.error());
  Lookup out;
  if (!*conn) return out;
  out.Connector = **conn;
  auto snap = deps_.Snapshots(ctx, out.Connector->Fingerprint);
  if (!snap) return Fail(snap.error());
  if (snap->Found) out.Value = std::move(snap->Value);
  return out;
}

// Works from the snapshot alone and makes no call to NetBird. Without a connector or a snapshot
// the list is empty, and Configured tells the two cases apart.
Result<ServicesView> Service::ListServices(const Context& ctx) {
  auto look = SnapshotLookup(ctx);
  if (!look) return Fail(look.error());
  ServicesView view;
  view.Configured = look->Connector.has_value();
  if (!look->Value) return view;
  const Snapshot& snap = *look->Value;
  auto routes = deps_.Routes->List(ctx);
  if (!routes) return Fail(routes.error());
  // The map points into *routes, so that list must stay alive and unchanged until the loop below
  // is done.
  std::map<std::string, const Route*> by_service;
  for (const Route& r : *routes) {
    std::string id = r.NetBirdServiceID();
    if (id.empty() || r.NetBirdDeleting) continue;
    // An adopted service can have several routes with the same service id; emplace keeps the first
    // one listed, and that is the route id the view shows.
    by_service.emplace(id, &r);
  }
  const std::string cluster = deps_.Cluster();
  for (const auto& s : snap.Services) {
    ServiceView v{.ID = s.ID,
                  .Name = s.Name,
                  .Domain = s.Domain,
                  .Mode = s.Mode,
                  .ListenPort = s.Port,
                  .Auth = s.Auth,
                  .Enabled = s.Enabled,
                  .Status = s.Status};
    for (const auto& t : s.Targets) {
      v.Targets.push_back(
          {t.TargetType, t.TargetID, t.Host, t.Port, TargetLabel(snap, t.TargetType, t.TargetID)});
    }
    // Empty unless the name belongs to another cluster, which is what sets ManagedElsewhere in
    // both branches below.
    std::string other = OtherClusterOf(s.Name, cluster);
    if (auto it = by_service.find(s.ID); it != by_service.end()) {
      const Route& r = *it->second;
      v.RouteID = r.RouteID;
      // The dereference relies on by_service holding only routes that gave a non-empty service id.
      const NetBirdState& st = *r.NetBirdStateRecord;
      auto [owned, reason] = NameOwned(cluster, s.Name, st.Name);
      // Right after an adoption that renamed, the snapshot may still show the old name.
      bool renaming = st.Name.starts_with("keldra:" + cluster + ":") && st.NamedAt &&
                      *st.NamedAt > snap.UpdatedAt && other.empty() &&
                      !s.Name.starts_with("keldra:");
      if (owned || renaming) {
        v.Managed = true;
      } else {
        v.Refused = true;
        v.Reason = reason;
        v.ManagedElsewhere = !other.empty();
      }
    } else if (s.Name.starts_with("keldra:")) {
      // No live route holds this service, yet its name has the managed prefix. It is shown as
      // managed without a route id, also when the name is another cluster's.
      v.Managed = true;
      v.ManagedElsewhere = !other.empty();
    }
    view.Services.push_back(std::move(v));
  }
  // Services with equal domains keep their snapshot order, so the list does not shuffle between
  // calls.
  std::stable_sort(view.Services.begin(), view.Services.end(),
                   [](const ServiceView& a, const ServiceView& b) { return a.Domain < b.Domain; });
  return view;
}

// Takes the id of one route but removes every route that holds the same service, since adoption
// may have split it over several paths. Releasing the /api route of a service with /, /api and
// /app deletes all three. NetBird is not called here.
Status Service::Release(const Context& ctx, std::string_view route_id) {
  auto route = deps_.Routes->Get(ctx, route_id);
  if (!route) return Fail(Refusal(kErrNotFound, "route " + std::string(route_id)));
  const std::string id = route->NetBirdServiceID();
  if (id.empty())
    return Fail(Refusal(kErrValidation, "this route has no NetBird service to release"));
  auto routes = deps_.Routes->List(ctx);
  if (!routes) return Fail(routes.error());
  for (const Route& r : *routes) {
    if (r.NetBirdServiceID() != id) continue;
    // Stops at the first failed delete. Routes removed before it stay removed, and a new call with
    // the id of a remaining route goes on from there.
    if (auto st = deps_.Routes->Delete(ctx, r.RouteID); !st) return st;
  }
  return Ok();
}

Result<ResolveView> Service::ResolveTarget(const Context& ctx, std::string_view host_in,
                                           std::int64_t port) {
  std::string host(strings::Trim(host_in));
  // The host is trimmed first, so one made of blanks is refused like an empty one. The port is
  // only checked for its range of 1 to 65535; the resolution below goes by host alone.
  if (host.empty() || port < 1 || port > 65535) {
    return Fail(Refusal(kErrValidation, "host and port are required"));
  }
  auto look = SnapshotLookup(ctx);
  if (!look) return Fail(look.error());
  if (!look->Connector)
    return ResolveView{std::nullopt, "connect the NetBird account first (admin → Connectors)"};
  // A null snapshot is passed on for Resolve to explain in its reason, and the last null means
  // that no target was chosen by hand. An unresolved host is a normal answer with a reason, not an
  // error.
  auto r = Resolve(look->Value ? &*look->Value : nullptr, host, nullptr);
  if (!r.Value) return ResolveView{std::nullopt, r.Reason};
  return ResolveView{r.Value->Target, ""};
}

void Service::Decorate(const Context& ctx, std::vector<Route>& routes) {
  // With no exposed route there is nothing to fill in, so the connector and snapshot are not read
  // at all.
  if (std::none_of(routes.begin(), routes.end(), Exposes)) return;
  auto look = SnapshotLookup(ctx);
  // A failed lookup is handled as an empty one, because this method has no way to report an error.
  // The move must come before the map below is filled, as the map points into lk.
  Lookup lk = look ? std::move(*look) : Lookup{};
  std::map<std::string, const ProxyService*> services;
  if (lk.Value) {
    for (const auto& s : lk.Value->Services) services.emplace(s.ID, &s);
  }
  for (Route& r : routes) {
    if (!Exposes(r)) continue;
    NetBirdState s = r.NetBirdStateRecord.value_or(NetBirdState{});
    if (!lk.Connector) {
      // Comes before the other cases, so without a connector the stored status and error are
      // replaced whatever they were.
      s.Status = "error";
      s.Error = "no NetBird connector — connect the NetBird account first";
    } else if (!s.ServiceID.empty()) {
      // An error already stored on the route wins: the snapshot's status, port and name are taken
      // only when there is none. A service missing from the snapshot leaves the stored state as it
      // is.
      if (auto it = services.find(s.ServiceID); it != services.end() && s.Error.empty()) {
        auto [status, error] = detail::StatusOf(it->second->Status);
        s.Status = status;
        s.Error = error;
        s.ListenPort = it->second->Port;
        s.Name = it->second->Name;
      }
    } else {
      if (s.Status.empty()) s.Status = "pending";
      // A route without a service yet is resolved only if it has neither a target nor an error, so
      // earlier results are not overwritten.
      if (!s.Target && s.Error.empty()) {
        const NetBirdTarget* chosen =
            r.NetBird && r.NetBird->TargetOverride ? &*r.NetBird->TargetOverride : nullptr;
        auto res = Resolve(lk.Value ? &*lk.Value : nullptr, r.TargetHost, chosen);
        if (res.Value) {
          s.Target = res.Value->Target;
        } else {
          // A snapshot too old to carry resource ids says nothing about the host, so the route is
          // still pending; any other reason means it is unmapped.
          s.Status = res.Reason == kPredatesResourceIDs ? "pending" : "unmapped";
          s.Error = res.Reason;
        }
      }
    }
    // The connector's own trouble is shown last and only where it adds something: the route is not
    // active, has no error of its own, and the connector has a status other than ok with a
    // message.
    if (lk.Connector && s.Status != "active" && s.Error.empty() && !lk.Connector->Status.empty() &&
        lk.Connector->Status != "ok" && !lk.Connector->LastError.empty()) {
      s.Error = "NetBird: " + lk.Connector->LastError;
    }
    // Changes the caller's vector only; nothing goes back to the route store.
    r.NetBirdStateRecord = std::move(s);
  }
}

namespace {

// Why the service cannot be adopted next to the routes there are, if it cannot.
Status CheckAdoptable(const ServiceSpec& svc, const std::vector<Route>& routes,
                      const std::string& domain) {
  // The domain must arrive in lower case, since only the route's side is lowered here. Stream
  // routes and routes being deleted do not block an adoption.
  for (const Route& r : routes) {
    if (!r.NetBirdDeleting && !r.IsStream() && strings::ToLower(r.Domain) == domain) {
      return Fail(Refusal(
          kErrValidation,
          fmt::format("{} already has a route ({}) — set its exposure instead", domain, r.Name)));
    }
  }
  if (svc.Mode != "http" && svc.Mode != "tcp") {
    return Fail(
        Refusal(kErrValidation, fmt::format("keldra can't manage a NetBird {} service", svc.Mode)));
  }
  if (svc.Terminated) return Fail(Refusal(kErrValidation, "NetBird terminated this service"));
  return Ok();
}

std::vector<ServiceTargetSpec> UsableTargets(const ServiceSpec& svc) {
  std::vector<ServiceTargetSpec> usable;
  for (const auto& t : svc.Targets) {
    // The caller refuses an empty result, and that is what lets the later steps take front() of
    // the targets.
    if (t.Enabled && t.Port > 0 && !t.Host.empty()) usable.push_back(t);
  }
  return usable;
}

// The NetBird options every adopted route shares, read from the service.
gateway::NetBirdOptions SharedOptionsOf(const ServiceSpec& svc) {
  gateway::NetBirdOptions shared{.Mode = svc.Mode};
  // A route has one kind of authentication, so the first enabled one wins in the order bearer,
  // password, pin. A service with both bearer and pin becomes "sso".
  if (svc.Auth.BearerAuth.Enabled) {
    shared.Auth = "sso";
    shared.SSOGroups = svc.Auth.BearerAuth.DistributionGroups;
  } else if (svc.Auth.PasswordAuth.Enabled) {
    shared.Auth = "password";
  } else if (svc.Auth.PinAuth.Enabled) {
    shared.Auth = "pin";
  } else {
    shared.Auth = "none";
  }
  // Every mode other than "enforce" is recorded as "off".
  shared.CrowdSec = svc.AccessRestrictions.CrowdSecMode == "enforce" ? "enforce" : "off";
  shared.PassHostHeader = svc.PassHostHeader;
  shared.ProxyCluster = svc.ProxyCluster;
  return shared;
}

using PathGroups = std::vector<std::pair<std::string, std::vector<ServiceTargetSpec>>>;

// One route per path, first-seen order, sorted by path.
PathGroups GroupByPath(const ServiceSpec& svc, const std::vector<ServiceTargetSpec>& usable) {
  PathGroups groups;
  for (const auto& t : usable) {
    // Both "/" and tcp targets get the empty path. Paths /app, /, /api and / give three groups:
    // the empty one with two targets, then /api and /app. The empty path sorts first, so the root
    // route, if there is one, is created and returned first.
    std::string path = svc.Mode == "tcp" || t.Path == "/" ? std::string() : t.Path;
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == path; });
    if (it == groups.end()) {
      groups.push_back({path, {t}});
    } else {
      it->second.push_back(t);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return groups;
}

// The route's target part from the primary target of its path and the others as extras.
void SetTargets(Route& r, const std::string& path, const std::vector<ServiceTargetSpec>& targets) {
  const ServiceTargetSpec& primary = targets.front();
  r.TargetScheme = primary.Protocol == "https" ? "https" : "http";
  r.TargetHost = primary.Host;
  r.TargetPort = primary.Port;
  auto skip =
      primary.Options.is_object() ? primary.Options.find("skip_tls_verify") : primary.Options.end();
  // Counts only as a real boolean true on an https target; a string "true" or an http target
  // leaves verification on.
  r.TargetInsecureSkipVerify = primary.Options.is_object() && skip != primary.Options.end() &&
                               skip->is_boolean() && skip->get<bool>() && r.TargetScheme == "https";
  // The contains test has to come first, because subscripting a const JSON object with a missing
  // key is undefined.
  bool preserve = primary.Options.is_object() && primary.Options.contains("path_rewrite") &&
                  primary.Options["path_rewrite"] == "preserve";
  // The root route has no prefix to strip. For /api the prefix is stripped unless the target's
  // path_rewrite option is "preserve".
  r.StripPrefix = !path.empty() && !preserve;
  std::vector<std::string> extra;
  for (std::size_t i = 1; i < targets.size(); ++i) {
    extra.push_back(targets[i].Host + ":" + std::to_string(targets[i].Port));
  }
  r.ExtraTargets = strings::Join(extra, "\n");
}

// What every adopted route of one service has in common.
struct AdoptShape {
  // This reference and the snap pointer refer to locals of Adopt, so a shape must not outlive that
  // call.
  const ServiceSpec& svc;
  std::string domain;
  std::string recorded;  // the service's name as the routes record it
  gateway::NetBirdOptions shared;
  std::string status, error;
  // Null when there is no snapshot; the target's label is then empty.
  const Snapshot* snap = nullptr;
  // Read once per adoption, so all routes of one service carry the same time.
  TimePoint at;
  bool rename = false;
  // The number of routes this adoption creates, stored on each of them as AdoptGroup.
  std::int64_t group_count = 0;
};

Route AdoptedRoute(const AdoptShape& a, std::string id, const std::string& path,
                   const std::vector<ServiceTargetSpec>& targets) {
  const ServiceTargetSpec& primary = targets.front();
  Route r;
  r.RouteID = std::move(id);
  r.Name = a.domain + path;
  // Fixed for the route itself; the service's own mode travels in the shared NetBird options.
  r.Mode = "http";
  r.Domain = a.domain;
  r.PathPrefix = path;
  SetTargets(r, path, targets);
  r.TLS = true;
  r.Exposure = "netbird";
  r.NetBird = a.shared;
  // Pins the target the service already uses, since Decorate hands an override to Resolve as the
  // chosen one. The label is kept only in the state below.
  r.NetBird->TargetOverride = NetBirdTarget{primary.TargetType, primary.TargetID, ""};
  r.Enabled = a.svc.Enabled;
  NetBirdState st{
      .ServiceID = a.svc.ID,
      .Name = a.recorded,
      .Target = NetBirdTarget{primary.TargetType, primary.TargetID,
                              a.snap ? TargetLabel(*a.snap, primary.TargetType, primary.TargetID)
                                     : std::string()},
      .ListenPort = a.svc.ListenPort,
      .Status = a.status,
      .Error = a.error,
      .SyncedAt = a.at,
      .AdoptGroup = a.group_count};
  // Set only for a rename; ListServices compares it with the snapshot's time to bridge the span in
  // which the old name is still shown.
  if (a.rename) st.NamedAt = a.at;
  r.NetBirdStateRecord = st;
  return r;
}

// The service's body for a rename, without what NetBird sets itself.
Json RenamedBody(const ServiceSpec& svc, const std::string& name) {
  // Starting from the raw answer keeps members that this code does not model. A body that is not
  // an object is replaced by an empty one, as erasing by key would throw on it.
  Json body = detail::DeepCopy(svc.Raw);
  if (!body.is_object()) body = Json::object();
  for (const char* k : {"id", "meta", "port_auto_assigned", "terminated", "proxy_cluster"}) {
    body.erase(k);
  }
  body["name"] = name;
  return body;
}

}  // namespace

// Creates all routes of the service or, on failure, tries to remove those already written. With
// rename false the service is not changed in NetBird, and its present name is recorded.
Result<Route> Service::Adopt(const Context& ctx, std::string_view service_id, bool rename) {
  auto look = SnapshotLookup(ctx);
  if (!look) return Fail(look.error());
  if (!look->Connector) return Fail(kErrNoConnector);
  if (engine_ != nullptr) {
    if (auto st = engine_->Acquire(ctx); !st) return Fail(st.error());
  }
  // Declared only after Acquire succeeded, so a failed Acquire is not followed by a Release. From
  // here on each return gives the lock back.
  struct Unlock {
    Engine* e;
    ~Unlock() {
      if (e != nullptr) e->Release();
    }
  } unlock{engine_};
  if (deps_.RequireCapability) {
    if (auto st = deps_.RequireCapability(ctx, "netbird-publish"); !st) return Fail(st.error());
  }
  // Read under the engine's lock when there is one, and before the call to NetBird, so a service
  // that is already held is refused without a remote request.
  auto routes = deps_.Routes->List(ctx);
  if (!routes) return Fail(routes.error());
  for (const Route& r : *routes) {
    if (!r.NetBirdDeleting && r.NetBirdServiceID() == service_id) {
      return Fail(Refusal(kErrValidation, fmt::format("route {} already holds this service — "
                                                      "release that route first",
                                                      r.Name)));
    }
  }
  auto api = deps_.OpenAPI(*look->Connector);
  if (!api) return Fail(api.error());
  // The live service is fetched instead of using the snapshot, which may be behind; the snapshot
  // only supplies target labels.
  auto svc = (*api)->GetService(ctx, service_id);
  if (!svc) {
    if (svc.error().Is(kErrServiceNotFound)) {
      return Fail(Refusal(kErrNotFound, "NetBird service " + std::string(service_id)));
    }
    return Fail(svc.error());
  }
  const std::string domain = strings::ToLower(svc->Domain);
  if (auto st = CheckAdoptable(*svc, *routes, domain); !st) {
    return Fail(st.error());
  }
  std::vector<ServiceTargetSpec> usable = UsableTargets(*svc);
  if (usable.empty())
    return Fail(Refusal(kErrValidation, "the service has no enabled target to mirror"));
  const std::string cluster = deps_.Cluster();
  // Checked even when a rename was asked for, so a rename here cannot take a service away from
  // another cluster.
  if (auto other = OtherClusterOf(svc->Name, cluster); !other.empty()) {
    return Fail(Refusal(
        kErrValidation,
        fmt::format("{} — owned elsewhere: named for cluster {} — rename it in NetBird to adopt",
                    svc->Name, other)));
  }
  const PathGroups groups = GroupByPath(*svc, usable);
  auto [status, error] = detail::StatusOf(svc->Meta.Status);
  const AdoptShape shape{.svc = *svc,
                         .domain = domain,
                         .recorded = rename ? ServiceName(cluster, domain) : svc->Name,
                         .shared = SharedOptionsOf(*svc),
                         .status = status,
                         .error = error,
                         .snap = look->Value ? &*look->Value : nullptr,
                         .at = deps_.Time(),
                         .rename = rename,
                         .group_count = static_cast<std::int64_t>(groups.size())};

  std::vector<Route> created;
  // Deletes what this call created and returns the error to report. Routes that could not be
  // deleted are named in the message, so that an administrator can release them.
  auto cleanup = [&](Error err) -> Error {
    std::vector<std::string> left;
    for (const Route& r : created) {
      if (!deps_.Routes->Delete(ctx, r.RouteID)) left.push_back(r.Name);
    }
    if (left.empty()) return err;
    // Wrapped, not retold: the answer's code follows what went wrong first.
    return Wrap(fmt::format("could not remove the routes already created ({} — release them) "
                            "after",
                            strings::Join(left, ", ")),
                std::move(err));
  };
  for (const auto& [path, targets] : groups) {
    auto id = NewRouteID();
    if (!id) return Fail(cleanup(id.error()));
    Route r = AdoptedRoute(shape, std::move(*id), path, targets);
    if (auto w = deps_.Routes->Upsert(ctx, r); !w) {
      return Fail(cleanup(Wrap(fmt::format("could not create route {}", r.Name), w.error())));
    }
    // Added only after a successful write, so cleanup does not try to delete a route that was
    // refused.
    created.push_back(r);
  }
  // The routes come first because they can be deleted again if NetBird refuses the new name. A
  // service that already has that name is not written.
  if (rename && svc->Name != shape.recorded) {
    if (auto u = (*api)->UpdateService(ctx, svc->ID, RenamedBody(*svc, shape.recorded)); !u) {
      return Fail(cleanup(Wrap("could not rename the NetBird service", u.error())));
    }
  }
  if (engine_ != nullptr) engine_->Trigger();
  // There is at least one route here, since usable was not empty and each target belongs to a
  // group.
  return created.front();
}

}  // namespace keldra::netbird::publish
