#include "netbird/view/service.h"

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/db/row.h"
#include "lib/http/cookie.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/lenient.h"
#include "netbird/account/presence.h"
#include "netbird/account/roles.h"
#include "netbird/account/snapshot.h"
#include "netbird/account/version.h"
#include "netbird/view/problems.h"

namespace keldra::netbird::view {

namespace {

using connectors::Connector;
using nlohmann::json;

// A host's network detail, as far as the views read it: its interfaces' addresses.
struct Iface {
  std::string MAC;
  std::vector<std::string> IPs;
};
constexpr auto Fields(record::Of<Iface>) {
  return std::tuple{record::F("mac", &Iface::MAC), record::F("ips", &Iface::IPs)};
}
struct NetworkDetail {
  std::vector<Iface> Interfaces;
};
constexpr auto Fields(record::Of<NetworkDetail>) {
  return std::tuple{record::F("interfaces", &NetworkDetail::Interfaces)};
}

constexpr auto kOnlineWithin = std::chrono::seconds(45);
constexpr auto kCarriedWithin = std::chrono::seconds(300);

ordered_json TimeOrNull(Time t) {
  if (t == Time{}) return nullptr;
  return FormatRFC3339(t);
}

ordered_json Strings(const std::vector<std::string>& v) {
  ordered_json j = ordered_json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

std::string StatusOf(const Connector& c) {
  if (!c.Enabled) return "disabled";
  if (c.Status.empty()) return "pending";
  return c.Status;
}

// The peer state rule: offline, then relayed, then outdated, else ok.
std::string PeerStateText(const MachinePeer& p) {
  if (!p.Connected) return "offline";
  if (p.Relayed && *p.Relayed > 0) return "relayed";
  if (p.Outdated) return "outdated";
  return "ok";
}

int StateRank(const std::string& s) {
  if (s == "offline") return 3;
  if (s == "relayed") return 2;
  if (s == "outdated") return 1;
  return 0;
}

std::string WorstState(const std::vector<MachinePeer>& peers) {
  std::string worst = "ok";
  for (const auto& p : peers) {
    std::string s = PeerStateText(p);
    if (StateRank(s) > StateRank(worst)) worst = s;
  }
  return worst;
}

std::vector<std::string> GroupNames(const Snapshot& s, const Peer& p) {
  std::map<std::string, std::string> names;
  for (const auto& g : s.Groups) names[g.ID] = g.Name;
  std::vector<std::string> out;
  for (const auto& ref : p.Groups) {
    auto it = names.find(ref.ID);
    out.push_back(!ref.Name.empty() ? ref.Name : (it != names.end() ? it->second : ref.ID));
  }
  return out;
}

// Everything the machine-level views share, built once per request.
struct PresenceView {
  std::vector<HostFacts> facts;
  Matches matches;
  Reports agents;
  Homes homes;
  std::string newest;
  std::map<std::uint64_t, std::vector<MachinePeer>> by_host;
  std::map<std::string, std::uint64_t> peer_host;
  std::map<std::string, const Peer*> peer_by_id;
  std::map<std::string, std::uint64_t> pinned;
};

struct Probes {
  std::vector<probe::NodeInfra> infra;
  std::vector<probe::ServiceProbes> services;
};

class ServiceImpl : public Service {
 public:
  explicit ServiceImpl(ViewDeps deps) : d_(std::move(deps)) {}

  Result<std::optional<ordered_json>> Account(const Context& ctx) override;
  std::string AgentUpdateTarget(const Context& ctx) override;
  Result<std::map<std::uint64_t, ordered_json>> Badges(const Context& ctx) override;
  Result<std::optional<ordered_json>> Health(const Context& ctx) override;
  Result<std::vector<HostFacts>> HostFactsOf(const Context& ctx) override;
  Matches MatchPeersFor(const Context& ctx, const std::vector<Peer>& peers,
                        const std::vector<HostFacts>& facts) override;
  Result<ordered_json> Mesh(const Context& ctx) override;
  Result<std::optional<ordered_json>> PeerState(const Context& ctx, std::uint64_t host) override;

 private:
  Time Now() const { return d_.Now ? d_.Now() : std::chrono::system_clock::now(); }
  std::string Site() const { return d_.Site ? d_.Site() : ""; }

  Result<std::optional<Connector>> FindConnector(const Context& ctx) {
    if (d_.Connectors == nullptr) return std::optional<Connector>{};
    auto rows = d_.Connectors->List(ctx);
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) {
      if (r.Type == connectors::kTypeNetBird) return std::optional<Connector>(std::move(r));
    }
    return std::optional<Connector>{};
  }

  struct Account_ {
    std::optional<Connector> connector;
    std::optional<Snapshot> snapshot;
  };
  Result<Account_> ReadAccount(const Context& ctx) {
    auto c = FindConnector(ctx);
    if (!c) return Fail(c.error());
    Account_ out{std::move(*c), std::nullopt};
    if (!out.connector || d_.Store == nullptr) return out;
    auto s = d_.Store->Get(ctx, out.connector->Fingerprint);
    if (!s) return Fail(s.error());
    if (s->Found) out.snapshot = std::move(s->Value);
    return out;
  }

  std::map<std::string, std::uint64_t> Pinned(const Context& ctx) {
    std::map<std::string, std::uint64_t> out;
    if (d_.LocalPeer) {
      std::string id = d_.LocalPeer(ctx);
      if (!id.empty()) out[id] = 1;
    }
    return out;
  }

  void ReadAgents(const Context& ctx, Reports& agents, Homes& homes) {
    if (d_.Agents == nullptr) return;
    if (auto r = d_.Agents->All(ctx, Now())) agents = std::move(*r);
    if (auto h = d_.Agents->Homes(ctx)) homes = std::move(*h);
  }

  Result<PresenceView> Presence_(const Context& ctx, const Snapshot& s) {
    PresenceView v;
    auto facts = HostFactsOf(ctx);
    if (!facts) return Fail(facts.error());
    v.facts = std::move(*facts);
    ReadAgents(ctx, v.agents, v.homes);
    v.newest = NewestPeerVersion(s.Peers);
    v.pinned = Pinned(ctx);
    v.matches = MatchAll(s.Peers, v.facts, v.agents, v.homes, v.pinned);
    HostMACMap macs = HostMACs(v.facts);
    v.by_host = Presence(s.Peers, v.matches, v.agents, v.homes, &macs, v.newest);
    for (const auto& [host, list] : v.by_host) {
      for (const auto& mp : list) v.peer_host[mp.ID] = host;
    }
    for (const auto& p : s.Peers) v.peer_by_id[p.ID] = &p;
    return v;
  }

  Probes ReadProbes(const Context& ctx) {
    Probes p;
    if (d_.Probes == nullptr) return p;
    if (auto fresh = d_.Probes->ReadFresh(ctx)) {
      p.infra = std::move(fresh->Infra);
      p.services = std::move(fresh->Services);
    }
    return p;
  }

  std::map<NodeKey, std::uint64_t> InfraHosts(const Context& ctx,
                                              const std::vector<probe::NodeInfra>& infra) {
    std::map<NodeKey, std::uint64_t> out;
    if (!d_.NodeHost) return out;
    for (const auto& n : infra) {
      if (auto h = d_.NodeHost(ctx, n.Site, n.Node)) out[{n.Site, n.Node}] = *h;
    }
    return out;
  }

  std::string PeerLink(const std::string& base, const std::string& id) const {
    if (base.empty()) return "";
    return base + "/peer?id=" + http::QueryEscape(id);
  }

  // Each published service's links to the hosts its targets reach.
  std::map<std::uint64_t, std::vector<ordered_json>> HostServices(
      const Snapshot& s, const std::vector<HostFacts>& facts,
      const std::map<std::string, std::uint64_t>& peer_host,
      const std::vector<probe::ServiceProbes>& probes) {
    auto by_ip = HostsByIP(facts);
    std::string site = Site();
    std::map<std::uint64_t, std::vector<ordered_json>> out;
    for (const auto& svc : s.Services) {
      std::set<std::uint64_t> taken;
      for (const auto& t : svc.Targets) {
        auto h = TargetHost(t, by_ip, peer_host);
        if (!h || !taken.insert(*h).second) continue;
        ordered_json link;
        link["domain"] = svc.Domain;
        link["url"] = ServiceURL(svc);
        link["mode"] = svc.Mode;
        link["target_port"] = t.Port;
        link["port"] = t.Port;
        link["auth"] = svc.Auth;
        link["enabled"] = svc.Enabled;
        auto best = LatestServiceProbe(ServiceResults(probes, svc), site);
        link["health"] = best ? probe::ToJSON(*best) : ordered_json(nullptr);
        out[*h].push_back(std::move(link));
      }
    }
    return out;
  }

  std::vector<Problem> AllProblems(const Context& ctx, const Snapshot& s, const PresenceView& v,
                                   const Probes& probes) {
    ProblemInputs in{.snapshot = &s,
                     .facts = v.facts,
                     .infra = probes.infra,
                     .infra_hosts = InfraHosts(ctx, probes.infra),
                     .services = probes.services,
                     .pinned = v.pinned,
                     .agents = &v.agents,
                     .homes = &v.homes,
                     .now = Now()};
    ProblemSet set = DeriveProblemSet(in);
    std::vector<Problem> all = std::move(set.account);
    all.insert(all.end(), set.per_peer.begin(), set.per_peer.end());
    return all;
  }

  static ordered_json BadgeProblems(const std::vector<Problem>& all, std::uint64_t host) {
    ordered_json out = ordered_json::array();
    for (const auto& p : all) {
      if (p.HostID != host) continue;
      out.push_back({{"id", p.ID},
                     {"severity", p.Severity},
                     {"title", p.Title},
                     {"peer_id", p.PeerID ? ordered_json(*p.PeerID) : ordered_json(nullptr)}});
    }
    return out;
  }

  static ordered_json PeersJSON(const std::vector<MachinePeer>& peers) {
    ordered_json out = ordered_json::array();
    for (const auto& p : peers) out.push_back(ToJson(p));
    return out;
  }

  ordered_json ConnectorBlock(const Context& ctx, const Connector& c, const Snapshot* s,
                              const std::vector<probe::NodeInfra>& infra,
                              const std::vector<cluster::hosts::Host>& hosts, Time now);

  ViewDeps d_;
};

Result<std::vector<HostFacts>> ServiceImpl::HostFactsOf(const Context& ctx) {
  if (d_.HostRepo == nullptr) return std::vector<HostFacts>{};
  auto rows = d_.HostRepo->GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  std::map<std::uint64_t, std::vector<Iface>> ifaces;
  if (d_.DB != nullptr) {
    auto read = d_.DB->Read([&](db::Session& s) -> Status {
      soci::rowset<soci::row> rs =
          (s.Sql().prepare << "SELECT host_id, data FROM host_metric_details WHERE kind = "
                              "'network'");
      for (const soci::row& r : rs) {
        auto host = static_cast<std::uint64_t>(db::Int(r, "host_id"));
        auto j = json::parse(db::Text(r, "data"), nullptr, false);
        // Details written before they were an object are the bare list.
        if (j.is_array()) j = json{{"interfaces", std::move(j)}};
        ifaces[host] = record::FromLenient<NetworkDetail>(j).Interfaces;
      }
      return Ok();
    });
    if (!read) ifaces.clear();  // hosts then match by their own addresses only
  }
  Time now = Now();
  std::vector<HostFacts> out;
  for (const auto& h : *rows) {
    HostFacts f{.ID = h.ID, .Name = h.Name, .MAC = h.MacAddress, .LastSeen = h.LastSeen};
    if (!h.MacAddress.empty()) f.MACs.push_back(h.MacAddress);
    if (!h.IPv4.empty()) f.IPs.push_back(h.IPv4);
    for (const auto& i : ifaces[h.ID]) {
      if (!i.MAC.empty()) f.MACs.push_back(i.MAC);
      f.IPs.insert(f.IPs.end(), i.IPs.begin(), i.IPs.end());
    }
    f.Online = now - h.LastSeen < kOnlineWithin;
    out.push_back(std::move(f));
  }
  return out;
}

Matches ServiceImpl::MatchPeersFor(const Context& ctx, const std::vector<Peer>& peers,
                                   const std::vector<HostFacts>& facts) {
  Reports agents;
  Homes homes;
  ReadAgents(ctx, agents, homes);
  return MatchAll(peers, facts, agents, homes, Pinned(ctx));
}

std::string ServiceImpl::AgentUpdateTarget(const Context& ctx) {
  auto acc = ReadAccount(ctx);
  if (!acc || !acc->connector) return "";
  return UpdateTarget(&*acc->connector, acc->snapshot ? &*acc->snapshot : nullptr);
}

Result<std::optional<ordered_json>> ServiceImpl::Account(const Context& ctx) {
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (!acc->connector) return std::optional<ordered_json>{};
  const Connector& c = *acc->connector;
  ordered_json v;
  v["configured"] = true;
  v["connector_id"] = c.ID;
  v["status"] = StatusOf(c);
  v["polled_by"] = d_.PollerInfo ? connectors::PollerOf(d_.PollerInfo(), c) : "";
  v["last_sync_at"] = TimeOrNull(c.LastSyncAt);
  v["last_error"] = c.LastError;
  v["dashboard_base"] = DashboardBase(c.Endpoint, d_);
  for (const char* k : {"peers", "networks", "groups", "policies", "services"}) {
    v[k] = ordered_json::array();
  }
  if (!acc->snapshot) return std::optional<ordered_json>(std::move(v));
  const Snapshot& s = *acc->snapshot;
  auto facts = HostFactsOf(ctx);
  if (!facts) return Fail(facts.error());
  Matches matches = MatchPeersFor(ctx, s.Peers, *facts);
  std::map<std::string, const Peer*> by_id;
  for (const auto& p : s.Peers) by_id[p.ID] = &p;
  for (const auto& p : s.Peers) {
    ordered_json e;
    e["id"] = p.ID;
    e["name"] = p.Name;
    e["hostname"] = p.Hostname;
    e["ip"] = p.IP;
    e["connected"] = p.Connected;
    e["last_seen"] = FormatRFC3339(p.LastSeen);
    e["os"] = p.OS;
    e["version"] = p.Version;
    e["groups"] = Strings(GroupNames(s, p));
    auto m = matches.find(p.ID);
    e["host_id"] = m != matches.end() ? ordered_json(m->second.HostID) : ordered_json(nullptr);
    e["matched_by"] = m != matches.end() ? ordered_json(m->second.By) : ordered_json(nullptr);
    v["peers"].push_back(std::move(e));
  }
  std::map<std::string, std::string> group_names;
  for (const auto& g : s.Groups) {
    v["groups"].push_back({{"id", g.ID}, {"name", g.Name}, {"peers_count", g.PeersCount}});
    group_names[g.ID] = g.Name;
  }
  auto group_online = [&](const std::string& gid) {
    for (const auto& g : s.Groups) {
      if (g.ID != gid) continue;
      for (const auto& pid : g.PeerIDs) {
        auto it = by_id.find(pid);
        if (it != by_id.end() && it->second->Connected) return true;
      }
    }
    for (const auto& p : s.Peers) {
      if (!p.Connected) continue;
      for (const auto& ref : p.Groups) {
        if (ref.ID == gid) return true;
      }
    }
    return false;
  };
  ordered_json snap_json = ToJson(s);
  for (std::size_t i = 0; i < s.Networks.size(); ++i) {
    const Network& n = s.Networks[i];
    ordered_json e;
    e["id"] = n.ID;
    e["name"] = n.Name;
    e["description"] = n.Description;
    e["routers"] = ordered_json::array();
    for (const auto& r : n.Routers) {
      auto router = [&](ordered_json peer_id, ordered_json peer_name, ordered_json group,
                        bool online) {
        e["routers"].push_back({{"peer_id", std::move(peer_id)},
                                {"peer_name", std::move(peer_name)},
                                {"group", std::move(group)},
                                {"metric", r.Metric},
                                {"masquerade", r.Masquerade},
                                {"enabled", r.Enabled},
                                {"online", online}});
      };
      if (!r.PeerID.empty()) {
        auto it = by_id.find(r.PeerID);
        router(r.PeerID, it != by_id.end() ? ordered_json(it->second->Name) : nullptr, nullptr,
               it != by_id.end() && it->second->Connected);
      }
      for (const auto& gid : r.PeerGroups) {
        auto it = group_names.find(gid);
        std::string name = it != group_names.end() && !it->second.empty() ? it->second : gid;
        router(nullptr, nullptr, name, group_online(gid));
      }
    }
    e["resources_total"] = n.ResourcesTotal;
    e["resources"] = snap_json["networks"][i].value("resources", ordered_json::array());
    v["networks"].push_back(std::move(e));
  }
  v["policies"] = snap_json.value("policies", ordered_json::array());
  auto by_ip = HostsByIP(*facts);
  std::map<std::string, std::uint64_t> peer_host = PeerHosts(matches);
  for (const auto& svc : s.Services) {
    ordered_json e;
    e["id"] = svc.ID;
    e["domain"] = svc.Domain;
    e["mode"] = svc.Mode;
    e["port"] = svc.Port;
    e["enabled"] = svc.Enabled;
    e["auth"] = svc.Auth;
    e["status"] = svc.Status;
    e["targets"] = ordered_json::array();
    for (const auto& t : svc.Targets) {
      std::string host = t.Host;
      if (host.empty() && t.TargetType == "peer") {
        if (auto it = by_id.find(t.TargetID); it != by_id.end()) host = it->second->IP;
      }
      e["targets"].push_back({{"host", host},
                              {"port", t.Port},
                              {"protocol", t.Protocol},
                              {"host_id", OptJSON(TargetHost(t, by_ip, peer_host))}});
    }
    v["services"].push_back(std::move(e));
  }
  return std::optional<ordered_json>(std::move(v));
}

Result<std::optional<ordered_json>> ServiceImpl::Health(const Context& ctx) {
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (!acc->connector) return std::optional<ordered_json>{};
  Probes probes = ReadProbes(ctx);
  auto facts = HostFactsOf(ctx);
  if (!facts) return Fail(facts.error());
  Reports agents;
  Homes homes;
  ReadAgents(ctx, agents, homes);
  auto pinned = Pinned(ctx);
  const Snapshot* s = acc->snapshot ? &*acc->snapshot : nullptr;
  ProblemSet set = DeriveProblemSet({.snapshot = s,
                                     .facts = *facts,
                                     .infra = probes.infra,
                                     .infra_hosts = InfraHosts(ctx, probes.infra),
                                     .services = probes.services,
                                     .pinned = pinned,
                                     .agents = &agents,
                                     .homes = &homes,
                                     .now = Now()});
  std::string overall = "ok";
  for (const auto& p : set.account) {
    if (p.Severity == "critical") {
      overall = "down";
      break;
    }
    if (p.Severity == "warning") overall = "degraded";
  }
  ordered_json v;
  v["configured"] = true;
  v["overall"] = overall;
  v["problems"] = ordered_json::array();
  for (const auto& p : set.account) v["problems"].push_back(ToJSON(p));
  v["infra"] = ordered_json::array();
  for (const auto& n : probes.infra) v["infra"].push_back(probe::ToJSON(n));
  v["services"] = ordered_json::array();
  if (s != nullptr) {
    Matches matches = MatchAll(s->Peers, *facts, agents, homes, pinned);
    HostMACMap macs = HostMACs(*facts);
    std::map<std::string, std::uint64_t> peer_host;
    for (const auto& [host, list] : Presence(s->Peers, matches, agents, homes, &macs, "")) {
      for (const auto& mp : list) peer_host[mp.ID] = host;
    }
    auto by_ip = HostsByIP(*facts);
    for (const auto& svc : s->Services) {
      std::optional<std::uint64_t> host;
      for (const auto& t : svc.Targets) {
        host = TargetHost(t, by_ip, peer_host);
        if (host) break;
      }
      ordered_json e;
      e["domain"] = svc.Domain;
      e["url"] = ServiceURL(svc);
      e["mode"] = svc.Mode;
      e["auth"] = svc.Auth;
      e["host_id"] = OptJSON(host);
      e["results"] = ordered_json::array();
      for (const auto& r : ServiceResults(probes.services, svc)) {
        e["results"].push_back(probe::ToJSON(r));
      }
      v["services"].push_back(std::move(e));
    }
  }
  return std::optional<ordered_json>(std::move(v));
}

Result<std::map<std::uint64_t, ordered_json>> ServiceImpl::Badges(const Context& ctx) {
  std::map<std::uint64_t, ordered_json> out;
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (!acc->connector || !acc->snapshot) return out;
  const Snapshot& s = *acc->snapshot;
  auto pv = Presence_(ctx, s);
  if (!pv) return Fail(pv.error());
  Probes probes = ReadProbes(ctx);
  auto services = HostServices(s, pv->facts, pv->peer_host, probes.services);
  auto problems = AllProblems(ctx, s, *pv, probes);
  for (const auto& [host, list] : pv->by_host) {
    if (list.empty()) continue;
    const Peer* peer = pv->peer_by_id.at(list.front().ID);
    ordered_json b;
    b["peer_name"] = peer->Name;
    b["ip"] = peer->IP;
    b["connected"] = peer->Connected;
    b["last_seen"] = FormatRFC3339(peer->LastSeen);
    b["roles"] = ordered_json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& mp : list) {
      for (const auto& r : PeerRoles(&s, mp.ID)) {
        if (!seen.insert({r.Kind, r.Network}).second) continue;
        b["roles"].push_back({{"kind", r.Kind}, {"network", r.Network}});
      }
    }
    b["dns_name"] = peer->DNSLabel;
    b["services"] = ordered_json::array();
    if (auto it = services.find(host); it != services.end()) {
      for (const auto& l : it->second) b["services"].push_back(l);
    }
    b["problems"] = BadgeProblems(problems, host);
    b["peers"] = PeersJSON(list);
    b["state"] = WorstState(list);
    out[host] = std::move(b);
  }
  return out;
}

Result<std::optional<ordered_json>> ServiceImpl::PeerState(const Context& ctx, std::uint64_t host) {
  if (host == 0) host = 1;
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (!acc->connector || !acc->snapshot) return std::optional<ordered_json>{};
  const Snapshot& s = *acc->snapshot;
  auto pv = Presence_(ctx, s);
  if (!pv) return Fail(pv.error());
  std::vector<MachinePeer> mine;
  if (auto it = pv->by_host.find(host); it != pv->by_host.end()) mine = it->second;
  ordered_json guests = ordered_json::array();
  if (d_.HostRepo != nullptr) {
    if (auto rows = d_.HostRepo->GetAllHosts(ctx)) {
      std::string key;
      for (const auto& h : *rows) {
        if (h.ID == host) key = strings::ToLower(h.MacAddress);
      }
      for (const auto& h : *rows) {
        if (key.empty() || h.ID == host || strings::ToLower(h.ParentMAC) != key) continue;
        auto it = pv->by_host.find(h.ID);
        if (it == pv->by_host.end() || it->second.empty()) continue;
        guests.push_back({{"host_id", h.ID},
                          {"name", h.Name},
                          {"host_type", h.HostType},
                          {"peers", PeersJSON(it->second)},
                          {"state", WorstState(it->second)}});
      }
    }
  }
  if (mine.empty() && guests.empty()) return std::optional<ordered_json>{};
  Probes probes = ReadProbes(ctx);
  std::string base = acc->connector ? DashboardBase(acc->connector->Endpoint, d_) : "";
  ordered_json v;
  v["peer"] = nullptr;
  v["roles"] = ordered_json::array();
  if (!mine.empty() && mine.front().Identity) {
    const Peer& p = *pv->peer_by_id.at(mine.front().ID);
    auto m = pv->matches.find(p.ID);
    v["peer"] = {{"id", p.ID},
                 {"name", p.Name},
                 {"hostname", p.Hostname},
                 {"ip", p.IP},
                 {"dns_label", p.DNSLabel},
                 {"dns_name", p.DNSLabel},
                 {"connected", p.Connected},
                 {"last_seen", FormatRFC3339(p.LastSeen)},
                 {"version", p.Version},
                 {"os", p.OS},
                 {"ssh_enabled", p.SSHEnabled},
                 {"login_expired", p.LoginExpired},
                 {"groups", Strings(GroupNames(s, p))},
                 {"matched_by", m != pv->matches.end() ? m->second.By : ""},
                 {"dashboard_url", PeerLink(base, p.ID)}};
    for (const auto& r : PeerRoles(&s, p.ID)) v["roles"].push_back(ToJson(r));
  }
  v["services"] = ordered_json::array();
  auto services = HostServices(s, pv->facts, pv->peer_host, probes.services);
  if (auto it = services.find(host); it != services.end()) {
    for (const auto& l : it->second) v["services"].push_back(l);
  }
  v["updated_at"] = FormatRFC3339(s.UpdatedAt);
  v["peers"] = PeersJSON(mine);
  v["guests"] = std::move(guests);
  v["problems"] = BadgeProblems(AllProblems(ctx, s, *pv, probes), host);
  return std::optional<ordered_json>(std::move(v));
}

ordered_json MeshAgentOf(const AgentReport& report, const std::string& newest, const Agent& a) {
  ordered_json j;
  std::string where = a.Managed ? "managed" : (!a.Container.empty() ? "container" : "host");
  j["where"] = where;
  j["container"] = a.Container;
  j["host_network"] = where == "host" ? true : a.HostNetwork;
  j["version"] = a.Version;
  j["outdated"] = OutdatedAgainst(newest, a.Version);
  std::string management, signal;
  std::int64_t ok = 0, total = 0, p2p = 0, relayed = 0, idle = 0, down = 0;
  Time reported = report.At;
  if (a.Status) {
    management = a.Status->Management.Connected ? "ok" : "down";
    signal = a.Status->Signal.Connected ? "ok" : "down";
    for (const auto& r : a.Status->Relays) {
      std::string uri = strings::ToLower(r.URI);
      if (!uri.starts_with("rel://") && !uri.starts_with("rels://")) continue;
      ++total;
      if (r.Available) ++ok;
    }
    for (const auto& p : a.Status->Peers) {
      if (p.Conn == "p2p") {
        ++p2p;
      } else if (p.Conn == "idle") {
        ++idle;
      } else if (p.Conn == "relayed") {
        ++relayed;
      } else {
        ++down;
      }
    }
    if (a.Status->CheckedAt != Time{}) reported = a.Status->CheckedAt;
  }
  j["management"] = management;
  j["signal"] = signal;
  j["relays_ok"] = ok;
  j["relays_total"] = total;
  j["peers"] = {{"p2p", p2p}, {"relayed", relayed}, {"idle", idle}, {"disconnected", down}};
  j["reported_at"] = FormatRFC3339(reported);
  return j;
}

ordered_json ServiceImpl::ConnectorBlock(const Context& ctx, const Connector& c, const Snapshot* s,
                                         const std::vector<probe::NodeInfra>& infra,
                                         const std::vector<cluster::hosts::Host>& hosts, Time now) {
  std::map<std::uint64_t, std::string> names;
  for (const auto& h : hosts) names[h.ID] = h.Name;
  std::string site = Site();
  std::string self = d_.NodeID ? d_.NodeID() : "";
  std::optional<std::string> poller;
  if (d_.PollerInfo) poller = connectors::PollerOf(d_.PollerInfo(), c);
  auto host_of = [&](const std::string& nsite, const std::string& node,
                     std::uint64_t known) -> std::optional<std::uint64_t> {
    if (known != 0) return known;
    if (nsite == site && node == self && !node.empty()) return 1;
    if (d_.NodeHost) return d_.NodeHost(ctx, nsite, node);
    return std::nullopt;
  };
  auto name_of = [&](const std::optional<std::uint64_t>& h, const std::string& node) {
    if (h) {
      auto it = names.find(*h);
      if (it != names.end() && !it->second.empty()) return it->second;
    }
    return node;
  };
  ordered_json j;
  j["id"] = c.ID;
  j["status"] = StatusOf(c);
  j["last_error"] = c.LastError;
  j["last_sync_at"] = TimeOrNull(c.LastSyncAt);
  if (poller && !poller->empty()) {
    auto h = host_of(site, *poller, 0);
    j["polled_by"] = {{"node_id", *poller},
                      {"host_id", OptJSON(h)},
                      {"name", name_of(h, *poller)},
                      {"pinned", !c.PollerNode.empty() && c.PollerNode == *poller}};
  } else {
    j["polled_by"] = nullptr;
  }
  j["snapshot_at"] = s != nullptr ? TimeOrNull(s->UpdatedAt) : ordered_json(nullptr);
  std::map<NodeKey, Time> probes_at;
  for (const auto& n : infra) {
    for (const auto& chk : n.Checks) {
      Time& t = probes_at[{n.Site, n.Node}];
      t = std::max(t, chk.Value.CheckedAt);
    }
  }
  struct Entry {
    NodePresence rec;
    bool polls;
  };
  std::vector<Entry> entries;
  if (!self.empty()) {
    entries.push_back({{.Site = site,
                        .Node = self,
                        .HostID = 1,
                        .SnapshotAt = s != nullptr ? s->UpdatedAt : Time{},
                        .ReportedAt = now},
                       poller && *poller == self});
  }
  if (d_.Dist != nullptr) {
    for (const auto& rec : d_.Dist->List()) {
      if (rec.Site == site && rec.Node == self) continue;
      bool polls = rec.Site == site
                       ? (poller && *poller == rec.Node)
                       : (rec.CarriedAt != Time{} && now - rec.CarriedAt < kCarriedWithin);
      entries.push_back({rec, polls});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    bool la = a.rec.Site == site, lb = b.rec.Site == site;
    if (la != lb) return la;
    if (a.rec.Site == b.rec.Site) {
      if (a.polls != b.polls) return a.polls;
      return a.rec.Node < b.rec.Node;
    }
    return a.rec.Site < b.rec.Site;
  });
  j["nodes"] = ordered_json::array();
  for (const auto& e : entries) {
    auto h = host_of(e.rec.Site, e.rec.Node, e.rec.HostID);
    auto pa = probes_at.find({e.rec.Site, e.rec.Node});
    j["nodes"].push_back(
        {{"node_id", e.rec.Node},
         {"site", e.rec.Site},
         {"host_id", OptJSON(h)},
         {"name", name_of(h, e.rec.Node)},
         {"polls", e.polls},
         {"snapshot_at", TimeOrNull(e.rec.SnapshotAt)},
         {"probes_at", pa != probes_at.end() ? TimeOrNull(pa->second) : ordered_json(nullptr)},
         {"reported_at", FormatRFC3339(e.rec.ReportedAt)}});
  }
  return j;
}

Result<ordered_json> ServiceImpl::Mesh(const Context& ctx) {
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  std::vector<cluster::hosts::Host> hosts;
  if (d_.HostRepo != nullptr) {
    auto rows = d_.HostRepo->GetAllHosts(ctx);
    if (!rows) return Fail(rows.error());
    hosts = std::move(*rows);
  }
  Time now = Now();
  std::string site = Site();
  const Snapshot* s = acc->snapshot ? &*acc->snapshot : nullptr;
  const Connector* c = acc->connector ? &*acc->connector : nullptr;
  std::string newest = s != nullptr ? NewestPeerVersion(s->Peers) : "";
  std::string target = c != nullptr ? UpdateTarget(c, s) : "";
  Reports agents;
  Homes homes;
  ReadAgents(ctx, agents, homes);
  Probes probes = ReadProbes(ctx);
  std::optional<PresenceView> pv;
  std::vector<Problem> problems;
  if (s != nullptr) {
    auto built = Presence_(ctx, *s);
    if (!built) return Fail(built.error());
    pv = std::move(*built);
    agents = pv->agents;
    problems = AllProblems(ctx, *s, *pv, probes);
  }
  std::map<std::uint64_t, std::vector<const Problem*>> by_host;
  for (const auto& p : problems) {
    if (p.HostID) by_host[*p.HostID].push_back(&p);
  }
  std::string base = c != nullptr ? DashboardBase(c->Endpoint, d_) : "";
  std::map<std::string, std::uint64_t> by_mac;
  std::map<std::uint64_t, std::string> names;
  for (const auto& h : hosts) {
    if (!h.MacAddress.empty()) by_mac[strings::ToLower(h.MacAddress)] = h.ID;
    names[h.ID] = h.Name;
  }
  ordered_json machines = ordered_json::array(), rows = ordered_json::array(),
               joinable = ordered_json::array();
  std::vector<std::pair<ordered_json, std::pair<bool, std::string>>> peer_rows;
  for (const auto& h : hosts) {
    bool local = h.ID == 1;
    std::string msite = !h.OriginCluster.empty() ? h.OriginCluster : site;
    bool online = local || now - h.LastSeen < kOnlineWithin;
    std::string dash = h.DashboardURL;
    if (local && dash.empty() && d_.SelfURL) dash = d_.SelfURL();
    std::optional<std::uint64_t> parent;
    if (!h.ParentMAC.empty()) {
      auto it = by_mac.find(strings::ToLower(h.ParentMAC));
      if (it != by_mac.end() && it->second != h.ID) parent = it->second;
    }
    std::string parent_name = parent ? names[*parent] : "";
    const AgentReport* report = nullptr;
    if (auto it = agents.find(h.ID); it != agents.end()) report = &it->second;
    bool runs_keldra = local || !h.DashboardURL.empty() || report != nullptr;
    ordered_json agent_list = ordered_json::array();
    const Agent* managed = nullptr;
    bool blocks_join = false;
    if (report != nullptr) {
      for (const auto& a : report->Agents) {
        agent_list.push_back(MeshAgentOf(*report, newest, a));
        if (a.Managed && managed == nullptr) managed = &a;
        if (a.Managed || a.Container.empty() || a.HostNetwork) blocks_join = true;
      }
    }
    std::vector<MachinePeer> mine;
    if (pv) {
      if (auto it = pv->by_host.find(h.ID); it != pv->by_host.end()) mine = it->second;
    }
    auto roles_of = [&](const std::string& id) {
      ordered_json out = ordered_json::array();
      std::set<std::string> seen;
      for (const auto& r : PeerRoles(s, id)) {
        if (seen.insert(r.Kind).second) out.push_back(r.Kind);
      }
      return out;
    };
    ordered_json peer = nullptr;
    if (!mine.empty() && mine.front().Identity && pv) {
      const Peer& p = *pv->peer_by_id.at(mine.front().ID);
      auto m = pv->matches.find(p.ID);
      std::string by = m != pv->matches.end() ? m->second.By : "";
      bool is_managed = by == kMatchManaged ||
                        (managed != nullptr && !managed->IP.empty() && managed->IP == p.IP);
      peer = {{"id", p.ID},
              {"name", p.Name},
              {"ip", p.IP},
              {"dns_name", p.DNSLabel},
              {"version", p.Version},
              {"outdated", OutdatedAgainst(newest, p.Version)},
              {"connected", p.Connected},
              {"last_seen", FormatRFC3339(p.LastSeen)},
              {"matched_by", by},
              {"managed", is_managed},
              {"roles", roles_of(p.ID)},
              {"dashboard_url", PeerLink(base, p.ID)}};
    }
    ordered_json problem_ids = ordered_json::array();
    for (const auto* p : by_host[h.ID]) problem_ids.push_back(p->ID);
    bool serves = local || !h.DashboardURL.empty();
    bool can_join = c != nullptr && serves && runs_keldra && mine.empty() && !blocks_join;
    bool can_update = serves && managed != nullptr && VersionOlder(managed->Version, target);
    machines.push_back({{"host_id", h.ID},
                        {"name", h.Name},
                        {"parent_host_id", OptJSON(parent)},
                        {"host_type", h.HostType},
                        {"site", msite},
                        {"online", online},
                        {"runs_keldra", runs_keldra},
                        {"dashboard_url", dash},
                        {"peer", peer},
                        {"agents", agent_list},
                        {"can_join", can_join},
                        {"can_update_agent", can_update},
                        {"problems", problem_ids}});
    if (can_join) {
      joinable.push_back({{"host_id", h.ID},
                          {"name", h.Name},
                          {"host_type", h.HostType},
                          {"parent_host_id", OptJSON(parent)},
                          {"parent_name", parent_name},
                          {"dashboard_url", dash},
                          {"local", local}});
    }
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const MachinePeer& mp = mine[i];
      ordered_json row = ToJson(mp);
      row["host_id"] = h.ID;
      row["machine"] = h.Name;
      row["host_type"] = h.HostType;
      row["parent_host_id"] = OptJSON(parent);
      row["parent_name"] = parent_name;
      row["machine_online"] = online;
      row["roles"] = roles_of(mp.ID);
      row["dashboard_url"] = PeerLink(base, mp.ID);
      std::string state = PeerStateText(mp);
      row["state"] = state;
      ordered_json ids = ordered_json::array();
      for (const auto* p : by_host[h.ID]) {
        if ((p->PeerID && *p->PeerID == mp.ID) || (!p->PeerID && i == 0)) ids.push_back(p->ID);
      }
      bool has_problems = !ids.empty();
      row["problems"] = std::move(ids);
      row["can_check"] = !mp.IP.empty();
      row["can_update_agent"] = mp.Where == "managed" && can_update;
      row["node_url"] = local ? "" : h.DashboardURL;
      peer_rows.push_back({std::move(row), {has_problems, state}});
    }
  }
  std::stable_sort(peer_rows.begin(), peer_rows.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first;
    int ra = StateRank(a.second.second), rb = StateRank(b.second.second);
    if (ra != rb) return ra > rb;
    const std::string ma = a.first["machine"], mb = b.first["machine"];
    if (ma != mb) return ma < mb;
    bool ia = a.first["identity"], ib = b.first["identity"];
    if (ia != ib) return ia;
    return a.first["name"].template get<std::string>() <
           b.first["name"].template get<std::string>();
  });
  std::set<std::uint64_t> with_peers;
  std::int64_t connected = 0;
  for (auto& [row, key] : peer_rows) {
    with_peers.insert(row["host_id"].get<std::uint64_t>());
    if (row["connected"].get<bool>()) ++connected;
    rows.push_back(std::move(row));
  }
  std::int64_t account = s != nullptr ? static_cast<std::int64_t>(s->Peers.size()) : 0;
  std::int64_t on_machines = static_cast<std::int64_t>(rows.size());
  ordered_json v;
  v["configured"] = c != nullptr;
  if (c != nullptr) v["connector"] = ConnectorBlock(ctx, *c, s, probes.infra, hosts, now);
  v["machines"] = std::move(machines);
  v["peers_on_machines"] = std::move(rows);
  v["joinable"] = joinable;
  v["counts"] = {{"peers_on_machines", on_machines},
                 {"machines_with_peers", with_peers.size()},
                 {"online", connected},
                 {"joinable", joinable.size()},
                 {"account_peers", account},
                 {"account_peers_elsewhere", s != nullptr ? account - on_machines : 0}};
  v["dashboard_base"] = base;
  v["newest_agent_version"] = newest;
  v["update_target"] = target;
  return v;
}

}  // namespace

std::string DashboardBase(std::string_view endpoint, const ViewDeps& deps) {
  auto url = httpclient::ParseURL(endpoint);
  if (!url || deps.CloudManagementHost.empty()) return "";
  if (strings::ToLower(url->host) != strings::ToLower(deps.CloudManagementHost)) return "";
  return deps.CloudDashboard;
}

std::unique_ptr<Service> NewService(ViewDeps deps) {
  return std::make_unique<ServiceImpl>(std::move(deps));
}

}  // namespace keldra::netbird::view
