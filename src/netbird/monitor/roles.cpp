/*
 * Works out which networks and routes a peer serves as router or exit, from one snapshot. It first
 * collects the ids of the peer's groups, then tests the routers of each network and each route
 * against the peer id and those groups. Roles from networks come before roles from routes, each in
 * snapshot order. An unknown peer can still get a role if a router names its id.
 */
#include "netbird/monitor/roles.h"

#include <set>

#include "lib/base/strings.h"
#include "lib/record/json.h"

namespace keldra::netbird {

namespace {

// Caps only the listed sample; for a network, Resources still carries the full total.
constexpr std::size_t kMaxSample = 5;

bool IsDefaultRoute(std::string_view network) {
  auto n = strings::Trim(network);
  return n == "0.0.0.0/0" || n == "::/0";
}

// Direct (none) when the router names the peer, else the first of its groups the peer is in.
std::optional<std::optional<std::string>> Holds(std::string_view router_peer,
                                                const std::vector<std::string>& router_groups,
                                                std::string_view peer_id,
                                                const std::set<std::string>& groups) {
  // The two optionals mean different things: here the outer one is set and the inner one empty,
  // for a router held directly. The nullopt at the end leaves the outer one empty, for a router
  // not held at all.
  if (!router_peer.empty() && router_peer == peer_id) return std::optional<std::string>{};
  for (const auto& g : router_groups) {
    if (groups.contains(g)) return std::optional<std::string>{g};
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json ToJson(const Role& r) { return record::ToJson(r); }

std::vector<Role> PeerRoles(const Snapshot* s, std::string_view peer_id) {
  std::vector<Role> out;
  if (s == nullptr || peer_id.empty()) return out;
  std::set<std::string> groups;
  for (const auto& p : s->Peers) {
    if (p.ID != peer_id) continue;
    for (const auto& g : p.Groups) groups.insert(g.ID);
  }
  // Membership is read from both sides, the peer's own groups and the peer lists of the groups, so
  // an entry on either side is enough; the set drops duplicates.
  for (const auto& g : s->Groups) {
    for (const auto& id : g.PeerIDs) {
      if (id == peer_id) groups.insert(g.ID);
    }
  }
  // A group that is not in the snapshot is shown by its id; a direct role has no group and stays
  // empty.
  auto group_name = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id) return std::nullopt;
    for (const auto& g : s->Groups) {
      if (g.ID == *id) return g.Name;
    }
    return id;
  };
  for (const auto& n : s->Networks) {
    for (const auto& r : n.Routers) {
      auto via = Holds(r.PeerID, r.PeerGroups, peer_id, groups);
      if (!via) continue;
      Role role{.Kind = n.Exit ? "exit" : "router",
                .Network = n.Name,
                .NetworkID = n.ID,
                .Metric = r.Metric,
                .Masquerade = r.Masquerade,
                .Enabled = r.Enabled,
                .ViaGroup = group_name(*via),
                .Resources = n.ResourcesTotal};
      for (const auto& res : n.Resources) {
        if (role.Sample.size() >= kMaxSample) break;
        role.Sample.push_back(res.Address);
      }
      out.push_back(std::move(role));
      // One role per network: the first router that fits wins, even if a later one names the peer
      // directly.
      break;
    }
  }
  for (const auto& r : s->Routes) {
    auto via = Holds(r.PeerID, r.PeerGroups, peer_id, groups);
    if (!via) continue;
    Role role{.Kind = IsDefaultRoute(r.Network) ? "exit" : "router",
              .Network = r.Name.empty() ? r.Network : r.Name,
              .NetworkID = r.ID,
              .Metric = r.Metric,
              .Masquerade = r.Masquerade,
              .Enabled = r.Enabled,
              .ViaGroup = group_name(*via)};
    // The route's own network takes the first place, leaving four for domains: with seven domains
    // the sample holds five entries, and Resources is 5.
    if (!r.Network.empty()) role.Sample.push_back(r.Network);
    for (const auto& d : r.Domains) {
      if (role.Sample.size() >= kMaxSample) break;
      role.Sample.push_back(d);
    }
    role.Resources = static_cast<std::int64_t>(role.Sample.size());
    out.push_back(std::move(role));
  }
  return out;
}

}  // namespace keldra::netbird
