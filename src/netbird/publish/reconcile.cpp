/*
 * Brings one group of routes that share a domain to a single service and records a state for each
 * route. SyncGroup drives it: it builds the wish, picks a service, lets HeldBack stop the group
 * before any call, and otherwise has Publish create, replace, update or keep the service. Finish
 * then writes the outcome into states. The group's first route speaks for all: options, secrets
 * and earlier state are read from it. Ids of services in use are gathered in claimed.
 */
#include <algorithm>

#include <fmt/format.h>

#include "netbird/publish/pass.h"

// The reconcile of one domain: what its service should be, which service it uses, whether NetBird
// must be called at all, and one new state per route. Every problem becomes a route state.
namespace keldra::netbird::publish::detail {

namespace {

// The result refers either to the route's own options or to the static default, so the route must
// outlive it.
const gateway::NetBirdOptions& OptionsOf(const Route& first) {
  static const gateway::NetBirdOptions none{
      .Mode = "http", .Auth = "none", .CrowdSec = "enforce", .PassHostHeader = true};
  return first.NetBird ? *first.NetBird : none;
}

}  // namespace

// A route with a problem is noted in route_errors and skipped, while the others go on. Expects
// d.Mode to be set already.
void Pass::DesireTargets(const Group& g, Wish& w) const {
  const Route& first = *g.Routes.front();
  Desired& d = w.d;
  for (std::size_t i = 0; i < g.Routes.size(); ++i) {
    const Route& r = *g.Routes[i];
    // A missing mode counts as http, the same default WishOf applies, so the first route cannot
    // conflict with itself.
    std::string mode = r.NetBird && !r.NetBird->Mode.empty() ? r.NetBird->Mode : "http";
    if (mode != d.Mode) {
      w.route_errors[r.RouteID] = fmt::format(
          "all routes of {} share one NetBird service — set the same NetBird mode as {}", g.Domain,
          first.Name);
      continue;
    }
    // Only the first route can supply a tcp target, even when it is disabled: of two tcp routes,
    // the second always gets this error.
    if (d.Mode == "tcp" && i > 0) {
      w.route_errors[r.RouteID] =
          fmt::format("a NetBird tcp service forwards one port — {} already publishes {}",
                      first.Name, g.Domain);
      continue;
    }
    auto t = Targets(r);
    if (!t.Error.empty()) {
      w.route_errors[r.RouteID] = t.Error;
      continue;
    }
    // The target is recorded for a disabled route too, but only enabled routes add specs to the
    // service.
    w.route_targets[r.RouteID] = t.Target;
    if (r.Enabled) d.Specs.insert(d.Specs.end(), t.Specs.begin(), t.Specs.end());
  }
  // Routes with errors count here as well. That does no harm, since HeldBack stops a group in
  // which an enabled route has an error.
  d.Enabled =
      std::any_of(g.Routes.begin(), g.Routes.end(), [](const Route* r) { return r->Enabled; });
  for (const auto& spec : d.Specs) {
    ServiceSpec one;
    one.Targets.push_back(spec);
    one.Enabled = true;
    // Keys are made by the same function that reads a live service, so that both sides can be
    // compared.
    auto keyed = OwnedOf(one);
    d.Targets.insert(d.Targets.end(), keyed.Targets.begin(), keyed.Targets.end());
  }
  // Sorting by text keeps the order of the routes from showing up as a difference in the keys.
  std::stable_sort(d.Targets.begin(), d.Targets.end(),
                   [](const TargetKey& a, const TargetKey& b) { return a.Text() < b.Text(); });
}

// A secret that cannot be decrypted leaves its flag on and sets auth_error, on which HeldBack
// stops before NetBird is called.
void Pass::DesireAuth(const Route& first, Wish& w) const {
  const gateway::NetBirdOptions& opts = OptionsOf(first);
  Desired& d = w.d;
  if (opts.Auth == "pin") {
    d.PinOn = true;
    auto pin = deps().Open(first.NetBirdPinEnc);
    if (pin) {
      d.Pin = *pin;
    } else {
      w.auth_error =
          "cannot decrypt the stored NetBird PIN (cluster secret changed?) — set it again";
    }
  } else if (opts.Auth == "sso") {
    d.Bearer = true;
    for (const auto& entry : opts.SSOGroups) {
      std::string id;
      for (const auto& sg : snapshot->Groups) {
        // An entry may be a name or an id, but the id is what gets stored: for a group named ops
        // with id g-ops, both spellings give g-ops. The first match wins.
        if (sg.Name == entry || sg.ID == entry) {
          id = sg.ID;
          break;
        }
      }
      if (id.empty()) {
        w.auth_error = fmt::format("NetBird group {} (SSO) no longer exists", entry);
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
      w.auth_error =
          "cannot decrypt the stored NetBird password (cluster secret changed?) — set it again";
    }
  }
  // The stored ciphertexts stand for the secrets in the desired revision, so storing a different
  // one makes Publish see a change. Both count, whichever kind of auth is on.
  d.SecretRev = first.NetBirdPasswordEnc + "|" + first.NetBirdPinEnc;
}

// The group must hold at least one route. Mode is filled in before DesireTargets, which compares
// each route against it.
Pass::Wish Pass::WishOf(const Group& g) const {
  const Route& first = *g.Routes.front();
  const gateway::NetBirdOptions& opts = OptionsOf(first);
  Wish w;
  w.d.Domain = g.Domain;
  w.d.Mode = opts.Mode.empty() ? "http" : opts.Mode;
  w.d.PassHostHeader = opts.PassHostHeader;
  w.d.CrowdSec = opts.CrowdSec.empty() ? "enforce" : opts.CrowdSec;
  DesireTargets(g, w);
  DesireAuth(first, w);
  return w;
}

// Gives the state the routes keep when the group is held back or the publishing fails.
NetBirdState Pass::BaseState(const Group& g, const Pick& pick) const {
  const std::optional<NetBirdState>& first_state = g.Routes.front()->NetBirdStateRecord;
  NetBirdState base;
  if (pick.Use != nullptr) {
    base = StateFrom(*pick.Use, first_state);
  } else {
    base.Status = "pending";
    if (pick.Foreign != nullptr) {
      base.ServiceID = pick.Foreign->ID;
      base.Name =
          first_state && !first_state->Name.empty() ? first_state->Name : pick.Foreign->Name;
      // The naming time belongs to one service, so it is carried over only when the recorded id is
      // the same.
      if (first_state && first_state->ServiceID == pick.Foreign->ID) {
        base.NamedAt = first_state->NamedAt;
      }
    }
  }
  // The mark of an unfinished creation survives only while neither a usable nor a foreign service
  // was found.
  base.Creating.clear();
  if (pick.Use == nullptr && pick.Foreign == nullptr && first_state) {
    base.Creating = first_state->Creating;
  }
  return base;
}

// Each route starts from the shared state c. Its own error takes precedence over the group's, so a
// sibling's trouble does not hide it.
void Pass::Finish(const Group& g, const Wish& w, const NetBirdState& c,
                  const std::string& group_error) {
  for (const Route* r : g.Routes) {
    NetBirdState s = c;
    auto t = w.route_targets.find(r->RouteID);
    s.Target = t == w.route_targets.end() ? std::nullopt : t->second;
    if (auto e = w.route_errors.find(r->RouteID); e != w.route_errors.end()) {
      s.Error = e->second;
      // Matched by its exact text: this reason waits for the next poll, so the route is pending.
      // Other route errors give unmapped, unless the shared status is already error.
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
}

// Returns nothing when publishing may go on. An empty string holds the group back without a group
// error, and any other text is shown as the error on routes that have none of their own.
std::optional<std::string> Pass::HeldBack(const Group& g, const Wish& w, const Pick& pick) const {
  const Desired& d = w.d;
  if (pick.Refused || pick.Foreign != nullptr) return pick.Reason;
  if (!w.auth_error.empty()) return w.auth_error;
  for (const Route* r : g.Routes) {
    // A broken enabled route holds back the whole service.
    if (r->Enabled && w.route_errors.contains(r->RouteID)) return "";
  }
  // With no service and no enabled route there is nothing to do. SyncGroup relies on this: past
  // this check, a disabled group has a service.
  if (pick.Use == nullptr && !d.Enabled) return "";
  const ServiceSpec* S = pick.Use;
  if (S != nullptr && S->Terminated) {
    return "NetBird terminated this service — it can no longer be changed";
  }
  if (S != nullptr) {
    std::int64_t recording = 0, adopt = 0;
    for (const Route* r : g.Routes) {
      if (r->NetBirdServiceID() != S->ID) continue;
      ++recording;
      adopt = std::max(adopt, r->NetBirdStateRecord->AdoptGroup);
    }
    // An adopted service waits until as many routes record it as the largest AdoptGroup says: with
    // 3, two recording routes hold it back and three let it through.
    if (adopt > recording) return "";
  }
  // An empty password is accepted only if the service already has password auth on; the PIN check
  // below works the same way.
  if (d.PasswordOn && d.Password.empty() && (S == nullptr || !S->Auth.PasswordAuth.Enabled)) {
    return "NetBird password auth needs a password — set one on the route";
  }
  if (d.PinOn && d.Pin.empty() && (S == nullptr || !S->Auth.PinAuth.Enabled)) {
    return "NetBird PIN auth needs a PIN — set one on the route";
  }
  return std::nullopt;
}

// The flag created is set before Create is called, so the caller learns of the attempt even when
// it fails.
Result<ServiceSpec> Pass::Publish(const Context& ctx, const Group& g, const Desired& d,
                                  const ServiceSpec* S, const std::string& dr, bool& created) {
  const std::optional<NetBirdState>& first_state = g.Routes.front()->NetBirdStateRecord;
  const bool records_s = S != nullptr && first_state && first_state->ServiceID == S->ID;
  if (S == nullptr) {
    created = true;
    return Create(ctx, g, d);
  }
  // A change of mode replaces the service. If the deletion fails nothing is created, which avoids
  // two services for the domain.
  if (S->Mode != d.Mode) {
    if (auto st = api->DeleteService(ctx, S->ID); !st) return Fail(st.error());
    created = true;
    return Create(ctx, g, d);
  }
  const std::string sr = Rev(OwnedOf(*S), "");
  // Nothing is sent when the wish equals the one last recorded and the service still looks as it
  // did then. A change on either side leads on to the checks below.
  if (records_s && first_state->DesiredRev == dr && first_state->ServiceRev == sr) return *S;
  // Without a recorded revision, the owned fields are compared directly. A password or PIN to set
  // still forces the update.
  if ((!records_s || first_state->DesiredRev.empty()) && SameOwned(OwnedOf(*S), d) &&
      d.Password.empty() && d.Pin.empty()) {
    return *S;
  }
  Result<ServiceSpec> result = api->UpdateService(ctx, S->ID, Overlay(*S, d));
  // The service vanished after it was picked, so it is created again; other errors go back to the
  // caller.
  if (!result && result.error().Is(kErrServiceNotFound)) {
    created = true;
    return Create(ctx, g, d);
  }
  if (result) {
    logger().Info("netbird publish: updated service",
                  {{"service_id", S->ID}, {"domain", g.Domain}});
  }
  return result;
}

void Pass::SyncGroup(const Context& ctx, const Group& g, const std::set<std::string>& referenced) {
  Wish w = WishOf(g);
  Pick pick = PickService(g, referenced);
  // Claimed before HeldBack can return, so a service whose group is held back still counts as in
  // use.
  if (pick.Use != nullptr) claimed.insert(pick.Use->ID);
  const NetBirdState base = BaseState(g, pick);
  if (auto reason = HeldBack(g, w, pick)) return Finish(g, w, base, *reason);

  Desired& d = w.d;
  const ServiceSpec* S = pick.Use;
  // S cannot be null here, because HeldBack returns early for a disabled group without a service.
  if (!d.Enabled) {
    // Every route is disabled: the service is disabled, its targets left as they are.
    Desired owned = OwnedOf(*S);
    d.Targets = owned.Targets;
    d.Specs.clear();
    for (const auto& t : S->Targets) {
      if (t.Enabled) d.Specs.push_back(t);
    }
  }
  // Taken after the disabled case has replaced the targets, so the revision describes what is
  // really wanted.
  const std::string dr = Rev(d, d.SecretRev);
  bool created = false;
  Result<ServiceSpec> result = Publish(ctx, g, d, S, dr, created);
  if (!result) {
    NetBirdState c = base;
    // Keeps the name of the attempted service; BaseState carries it into later passes while no
    // service is found.
    if (created) c.Creating = ServiceName(cluster, g.Domain);
    return Finish(g, w, c, result.error().Message());
  }
  const ServiceSpec& T = *result;
  claimed.insert(T.ID);
  const std::optional<NetBirdState>& first_state = g.Routes.front()->NetBirdStateRecord;
  NetBirdState next = StateFrom(T, std::nullopt);
  // A new service is named now, a known one keeps its time, and one the first route had not
  // recorded gets none.
  if (created) {
    next.NamedAt = now;
  } else if (first_state && first_state->ServiceID == T.ID) {
    next.NamedAt = first_state->NamedAt;
  }
  // The next pass compares against this pair in Publish. The second is taken from the service as
  // returned, not from the wish.
  next.DesiredRev = dr;
  next.ServiceRev = Rev(OwnedOf(T), "");
  // No group error, yet a disabled route may still have its own, which Finish reports.
  Finish(g, w, next, "");
}

}  // namespace keldra::netbird::publish::detail
