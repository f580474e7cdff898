/*
 * Run syncs the domain groups first, then removes owned services that routes record but nothing
 * claimed, and last settles the routes outside the groups. PickService decides which existing
 * service a domain gets; an id in claimed is passed over both by later picks and by the removal.
 * Run collects route states in memory and Flush stores them, so Flush has to follow it. Create and
 * DeleteRow write to the store at once.
 */
#include <tuple>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "netbird/publish/pass.h"

// Which services a cluster may touch, the create that is recorded before NetBird is asked, and the
// writing back of a pass's route states.
namespace keldra::netbird::publish::detail {

namespace {

bool SameDomain(std::string_view a, std::string_view b) {
  return strings::ToLower(a) == strings::ToLower(b);
}

// An unchanged state is written again only this long after the last write, so that synced_at
// shows the owner node is still at work without a write on every pass.
constexpr auto kRefreshAfter = std::chrono::seconds(1800);

}  // namespace

// Prefers a service the group's own routes record, then one that some other route records for the
// domain, and last looks at unrecorded services. An empty Pick means no unclaimed service holds
// the domain.
Pass::Pick Pass::PickService(const Group& g, const std::set<std::string>& referenced) {
  std::vector<const ServiceSpec*> candidates;
  std::map<std::string, std::string> recorded;
  for (const Route* r : g.Routes) {
    std::string id = r->NetBirdServiceID();
    if (id.empty() || claimed.contains(id)) continue;
    auto it = services.find(id);
    if (it == services.end()) continue;
    // Several routes of a domain can record the same service, so it is listed once. The pointers
    // stay valid because std::map does not move its entries.
    if (std::find(candidates.begin(), candidates.end(), &it->second) == candidates.end()) {
      candidates.push_back(&it->second);
    }
    recorded[id] = r->NetBirdStateRecord->Name;
  }
  const ServiceSpec* found = nullptr;
  for (const ServiceSpec* s : candidates) {
    if (SameDomain(s->Domain, g.Domain)) {
      found = s;
      break;
    }
  }
  if (found == nullptr) {
    for (const ServiceSpec* s : candidates) {
      // Covers a changed domain: if the routes moved from a.example.com to b.example.com and no
      // group wants a.example.com any more, its service is reused for b.example.com. If some group
      // still wants it, it is left for that group.
      if (!domains.contains(strings::ToLower(s->Domain))) {
        found = s;
        break;
      }
    }
  }
  if (found == nullptr) {
    for (const auto& [id, s] : services) {
      // The recording route can be outside this group, so the recorded name is looked up among all
      // routes of the pass.
      if (!SameDomain(s.Domain, g.Domain) || claimed.contains(id) || !referenced.contains(id)) {
        continue;
      }
      found = &s;
      for (const Route& r : routes) {
        if (r.NetBirdServiceID() == id) {
          recorded[id] = r.NetBirdStateRecord->Name;
          break;
        }
      }
      break;
    }
  }
  if (found != nullptr) {
    auto it = recorded.find(found->ID);
    auto [owned, reason] =
        NameOwned(cluster, found->Name, it == recorded.end() ? "" : std::string(it->second));
    if (owned) return {.Use = found};
    // Claiming a foreign service keeps later groups from picking it and Run from considering it
    // for removal.
    claimed.insert(found->ID);
    return {.Foreign = found, .Reason = reason};
  }
  const std::string own = ServiceName(cluster, g.Domain);
  for (const auto& [id, s] : services) {
    if (!SameDomain(s.Domain, g.Domain) || claimed.contains(id)) continue;
    if (s.Name == own) {
      // Our name alone is not proof of ownership. The service is used only if a create under that
      // name is on record and no route holds its id yet, which is the case of a create whose
      // answer was lost.
      if (creating.contains(own) && !referenced.contains(id)) return {.Use = &s};
      return {.Reason = fmt::format("{} is published as {} but keldra has no record of creating "
                                    "it — adopt it from the routes table",
                                    g.Domain, strings::Quoted(own)),
              .Refused = true};
    }
    if (s.Name.starts_with("keldra:")) {
      return {.Reason = fmt::format("owned elsewhere: {} is already published by keldra as {}",
                                    g.Domain, strings::Quoted(s.Name)),
              .Refused = true};
    }
    return {.Reason = fmt::format("{} is already published in NetBird as {} — adopt that service "
                                  "from the routes table instead",
                                  g.Domain, strings::Quoted(s.Name)),
            .Refused = true};
  }
  return {};
}

// The group must have at least one route; the intent is recorded on the first one only.
Result<ServiceSpec> Pass::Create(const Context& ctx, const Group& g, const Desired& d) {
  const std::string name = ServiceName(cluster, g.Domain);
  const Route& first = *g.Routes.front();
  NetBirdState intent = first.NetBirdStateRecord.value_or(NetBirdState{});
  intent.ServiceID.clear();
  intent.Status = "pending";
  intent.Error.clear();
  intent.Creating = name;
  // Recorded before NetBird is asked: if the answer is lost (or this node dies), the next pass
  // finds the service by this name and uses it instead of creating a second one.
  if (auto st = deps().Routes->SetState(ctx, first.RouteID, intent); !st) {
    // Without the record NetBird is not asked, since PickService would refuse the resulting
    // service in the next pass.
    return Fail(Wrap("could not record the NetBird create", st.error()));
  }
  auto created = api->CreateService(ctx, CreateBody(name, g.Domain, d));
  if (!created) return Fail(created.error());
  logger().Info("netbird publish: created service",
                {{"service_id", created->ID}, {"domain", g.Domain}});
  return created;
}

// Any other status text, including an empty one, counts as pending without an error.
std::pair<std::string, std::string> StatusOf(std::string_view status) {
  if (status == "active") return {"active", ""};
  if (status == "error") return {"error", "NetBird reports the service in error"};
  if (status == "certificate_failed") {
    return {"error", "NetBird could not issue a certificate for the domain"};
  }
  return {"pending", ""};
}

// Starts from the previous state, so fields not set here, Creating among them, carry over.
NetBirdState StateFrom(const ServiceSpec& s, const std::optional<NetBirdState>& prev) {
  NetBirdState out = prev.value_or(NetBirdState{});
  // NamedAt belongs to one service and is dropped when the id differs.
  if (!prev || prev->ServiceID != s.ID) out.NamedAt.reset();
  out.ServiceID = s.ID;
  out.Name = s.Name;
  out.ListenPort = s.ListenPort;
  std::tie(out.Status, out.Error) = StatusOf(s.Meta.Status);
  // Overrides the status text: a service that is "active" but terminated still gives an error.
  if (s.Terminated) {
    out.Status = "error";
    out.Error = "NetBird terminated this service";
  }
  return out;
}

// A failed write does not stop the others; the first error is returned at the end.
Status Pass::Flush(const Context& ctx) {
  Status first = Ok();
  for (const Route& r : routes) {
    auto it = states.find(r.RouteID);
    if (it == states.end()) continue;
    std::optional<NetBirdState> next = it->second;
    const auto& cur = r.NetBirdStateRecord;
    if (next) {
      // With the same content, a state synced 1799 seconds ago is skipped and one synced 1800
      // seconds ago is written again.
      bool fresh = cur && cur->SyncedAt && now - *cur->SyncedAt < kRefreshAfter;
      bool unchanged = gateway::Same(cur, next);
      if (unchanged && fresh) continue;
      next->SyncedAt = now;
      next->HasPassword = false;
      next->HasPin = false;
    } else if (!cur) {
      continue;
    }
    if (auto st = deps().Routes->SetState(ctx, r.RouteID, next); !st && first) first = st;
  }
  return first;
}

void Pass::DeleteRow(const Context& ctx, const Route& r) {
  if (auto st = deps().Routes->Delete(ctx, r.RouteID); !st) {
    logger().Warn("netbird publish: drop route tombstone",
                  {{"route_id", r.RouteID}, {"error", st.error().Message()}});
  }
}

void Pass::Run(const Context& ctx) {
  claimed.clear();
  std::set<std::string> referenced;
  for (const Route& r : routes) {
    if (auto id = r.NetBirdServiceID(); !id.empty()) referenced.insert(id);
  }
  auto groups = Groups();
  // All domains are gathered before the first sync, because PickService must know whether a later
  // group wants a service's domain before giving it away.
  for (const auto& g : groups) domains.insert(g.Domain);
  for (const auto& g : groups) SyncGroup(ctx, g, referenced);

  std::set<std::string> handled;
  std::map<std::string, std::string> removal;
  for (const Route& r : routes) {
    std::string id = r.NetBirdServiceID();
    if (id.empty() || claimed.contains(id) || handled.contains(id) || removal.contains(id)) {
      continue;
    }
    if (auto it = services.find(id); it != services.end()) {
      auto [owned, reason] = NameOwned(cluster, it->second.Name, r.NetBirdStateRecord->Name);
      if (owned) {
        if (auto st = api->DeleteService(ctx, id); st) {
          logger().Info("netbird publish: deleted service",
                        {{"service_id", id}, {"domain", r.Domain}});
        } else {
          removal[id] = st.error().Message();
          logger().Warn("netbird publish: delete service",
                        {{"service_id", id}, {"error", st.error().Message()}});
        }
      } else {
        logger().Info("netbird publish: leaving a service that is not ours",
                      {{"service_id", id}, {"name", it->second.Name}});
      }
    }
    // Deleted, already missing and foreign services all count as handled, so each id is dealt with
    // once even if several routes record it.
    if (!removal.contains(id)) handled.insert(id);
  }
  for (const Route& r : routes) {
    if (grouped.contains(r.RouteID)) continue;
    // Checked before the tombstone: dropping the row after a failed removal could lose the only
    // record of the service id, and with it the next attempt.
    if (auto it = removal.find(r.NetBirdServiceID()); it != removal.end()) {
      NetBirdState s = r.NetBirdStateRecord.value_or(NetBirdState{});
      s.Status = "error";
      s.Error = "could not remove the NetBird service: " + it->second;
      states[r.RouteID] = s;
    } else if (r.NetBirdDeleting) {
      DeleteRow(ctx, r);
    } else if (r.NetBirdStateRecord) {
      states[r.RouteID] = std::nullopt;
    }
  }
}

}  // namespace keldra::netbird::publish::detail
