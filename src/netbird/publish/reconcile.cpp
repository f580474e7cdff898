#include <algorithm>

#include <fmt/format.h>

#include "netbird/publish/pass.h"

// The reconcile of one domain: what its service should be, which service it uses, whether NetBird
// must be called at all, and one new state per route. Every problem becomes a route state.
namespace keldra::netbird::publish::detail {

void Pass::SyncGroup(const Context& ctx, const Group& g, const std::set<std::string>& referenced) {
  const Route& first = *g.Routes.front();
  const gateway::NetBirdOptions none{
      .Mode = "http", .Auth = "none", .CrowdSec = "enforce", .PassHostHeader = true};
  const gateway::NetBirdOptions& opts = first.NetBird ? *first.NetBird : none;

  // 1. The wish.
  Desired d;
  d.Domain = g.Domain;
  d.Mode = opts.Mode.empty() ? "http" : opts.Mode;
  d.PassHostHeader = opts.PassHostHeader;
  d.CrowdSec = opts.CrowdSec.empty() ? "enforce" : opts.CrowdSec;
  std::map<std::string, std::string> route_errors;
  std::map<std::string, std::optional<gateway::NetBirdTarget>> route_targets;
  for (std::size_t i = 0; i < g.Routes.size(); ++i) {
    const Route& r = *g.Routes[i];
    std::string mode = r.NetBird && !r.NetBird->Mode.empty() ? r.NetBird->Mode : "http";
    if (mode != d.Mode) {
      route_errors[r.RouteID] = fmt::format(
          "all routes of {} share one NetBird service — set the same NetBird mode as {}", g.Domain,
          first.Name);
      continue;
    }
    if (d.Mode == "tcp" && i > 0) {
      route_errors[r.RouteID] =
          fmt::format("a NetBird tcp service forwards one port — {} already publishes {}",
                      first.Name, g.Domain);
      continue;
    }
    auto t = Targets(r);
    if (!t.Error.empty()) {
      route_errors[r.RouteID] = t.Error;
      continue;
    }
    route_targets[r.RouteID] = t.Target;
    if (r.Enabled) d.Specs.insert(d.Specs.end(), t.Specs.begin(), t.Specs.end());
  }
  d.Enabled =
      std::any_of(g.Routes.begin(), g.Routes.end(), [](const Route* r) { return r->Enabled; });
  for (const auto& spec : d.Specs) {
    ServiceSpec one;
    one.Targets.push_back(spec);
    one.Enabled = true;
    auto keyed = OwnedOf(one);
    d.Targets.insert(d.Targets.end(), keyed.Targets.begin(), keyed.Targets.end());
  }
  std::stable_sort(d.Targets.begin(), d.Targets.end(),
                   [](const TargetKey& a, const TargetKey& b) { return a.Text() < b.Text(); });
  std::string auth_error;
  if (opts.Auth == "pin") {
    d.PinOn = true;
    auto pin = deps().Open(first.NetBirdPinEnc);
    if (pin) {
      d.Pin = *pin;
    } else {
      auth_error = "cannot decrypt the stored NetBird PIN (cluster secret changed?) — set it again";
    }
  } else if (opts.Auth == "sso") {
    d.Bearer = true;
    for (const auto& entry : opts.SSOGroups) {
      std::string id;
      for (const auto& sg : snapshot->Groups) {
        if (sg.Name == entry || sg.ID == entry) {
          id = sg.ID;
          break;
        }
      }
      if (id.empty()) {
        auth_error = fmt::format("NetBird group {} (SSO) no longer exists", entry);
        break;
      }
      d.Groups.push_back(id);
    }
    std::sort(d.Groups.begin(), d.Groups.end());
  } else if (opts.Auth == "password") {
    d.PasswordOn = true;
    auto pw = deps().Open(first.NetBirdPasswordEnc);
    if (pw) {
      d.Password = *pw;
    } else {
      auth_error =
          "cannot decrypt the stored NetBird password (cluster secret changed?) — set it again";
    }
  }
  d.SecretRev = first.NetBirdPasswordEnc + "|" + first.NetBirdPinEnc;

  // 2. The service.
  Pick pick = PickService(g, referenced);
  if (pick.Use != nullptr) claimed.insert(pick.Use->ID);

  // 3. The base state.
  const std::optional<NetBirdState>& first_state = first.NetBirdStateRecord;
  NetBirdState base;
  if (pick.Use != nullptr) {
    base = StateFrom(*pick.Use, first_state);
  } else {
    base.Status = "pending";
    if (pick.Foreign != nullptr) {
      base.ServiceID = pick.Foreign->ID;
      base.Name =
          first_state && !first_state->Name.empty() ? first_state->Name : pick.Foreign->Name;
      if (first_state && first_state->ServiceID == pick.Foreign->ID) {
        base.NamedAt = first_state->NamedAt;
      }
    }
  }
  base.Creating.clear();
  if (pick.Use == nullptr && pick.Foreign == nullptr && first_state) {
    base.Creating = first_state->Creating;
  }

  // 4. One state per route.
  auto finish = [&](const NetBirdState& c, const std::string& group_error) {
    for (const Route* r : g.Routes) {
      NetBirdState s = c;
      auto t = route_targets.find(r->RouteID);
      s.Target = t == route_targets.end() ? std::nullopt : t->second;
      if (auto e = route_errors.find(r->RouteID); e != route_errors.end()) {
        s.Error = e->second;
        if (e->second == kPredatesResourceIDs) {
          s.Status = "pending";
        } else if (s.Status != "error") {
          s.Status = "unmapped";
        }
      } else if (!group_error.empty()) {
        s.Status = "error";
        s.Error = group_error;
      }
      states[r->RouteID] = std::move(s);
    }
  };

  // 5. Whether NetBird is called at all.
  if (pick.Refused || pick.Foreign != nullptr) return finish(base, pick.Reason);
  if (!auth_error.empty()) return finish(base, auth_error);
  for (const Route* r : g.Routes) {
    // A broken enabled route holds back the whole service.
    if (r->Enabled && route_errors.contains(r->RouteID)) return finish(base, "");
  }
  if (pick.Use == nullptr && !d.Enabled) return finish(base, "");
  const ServiceSpec* S = pick.Use;
  if (S != nullptr && S->Terminated) {
    return finish(base, "NetBird terminated this service — it can no longer be changed");
  }
  if (S != nullptr) {
    std::int64_t recording = 0, adopt = 0;
    for (const Route* r : g.Routes) {
      if (r->NetBirdServiceID() != S->ID) continue;
      ++recording;
      adopt = std::max(adopt, r->NetBirdStateRecord->AdoptGroup);
    }
    if (adopt > recording) return finish(base, "");
  }
  if (d.PasswordOn && d.Password.empty() && (S == nullptr || !S->Auth.PasswordAuth.Enabled)) {
    return finish(base, "NetBird password auth needs a password — set one on the route");
  }
  if (d.PinOn && d.Pin.empty() && (S == nullptr || !S->Auth.PinAuth.Enabled)) {
    return finish(base, "NetBird PIN auth needs a PIN — set one on the route");
  }

  // 6. Publish.
  if (!d.Enabled) {
    // Every route is disabled: the service is disabled, its targets left as they are.
    Desired owned = OwnedOf(*S);
    d.Targets = owned.Targets;
    d.Specs.clear();
    for (const auto& t : S->Targets) {
      if (t.Enabled) d.Specs.push_back(t);
    }
  }
  const std::string dr = Rev(d, d.SecretRev);
  bool created = false;
  Result<ServiceSpec> result = Failf("no service");
  const bool records_s = S != nullptr && first_state && first_state->ServiceID == S->ID;
  if (S != nullptr && S->Mode == d.Mode) {
    const std::string sr = Rev(OwnedOf(*S), "");
    if (records_s && first_state->DesiredRev == dr && first_state->ServiceRev == sr) {
      result = *S;
    } else if ((!records_s || first_state->DesiredRev.empty()) && SameOwned(OwnedOf(*S), d) &&
               d.Password.empty() && d.Pin.empty()) {
      result = *S;
    } else {
      result = api->UpdateService(ctx, S->ID, Overlay(*S, d));
      if (!result && result.error().Is(kErrServiceNotFound)) {
        created = true;
        result = Create(ctx, g, d);
      } else if (result) {
        logger().Info("netbird publish: updated service",
                      {{"service_id", S->ID}, {"domain", g.Domain}});
      }
    }
  } else if (S != nullptr) {
    if (auto st = api->DeleteService(ctx, S->ID); !st) {
      result = Fail(st.error());
    } else {
      created = true;
      result = Create(ctx, g, d);
    }
  } else {
    created = true;
    result = Create(ctx, g, d);
  }
  if (!result) {
    NetBirdState c = base;
    if (created) c.Creating = ServiceName(cluster, g.Domain);
    return finish(c, result.error().Message());
  }
  const ServiceSpec& T = *result;
  claimed.insert(T.ID);
  NetBirdState next = StateFrom(T, std::nullopt);
  if (created) {
    next.NamedAt = now;
  } else if (first_state && first_state->ServiceID == T.ID) {
    next.NamedAt = first_state->NamedAt;
  }
  next.DesiredRev = dr;
  next.ServiceRev = Rev(OwnedOf(T), "");
  finish(next, "");
}

}  // namespace keldra::netbird::publish::detail
