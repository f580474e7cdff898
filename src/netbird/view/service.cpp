/*
 * Builds the JSON of the NetBird views from the stored account snapshot, the hosts, the agents'
 * reports and the probe results. ServiceImpl reads these through its dependencies, several of
 * which may be absent. A view starts with ReadAccount; peers are then placed on hosts, and
 * services and problems are attached through that placement. Peers are referred to by pointer into
 * the snapshot, so the snapshot has to outlive what is built from it. Mesh gathers its data in a
 * MeshScene, adds one host at a time, then sorts and counts.
 */
#include "netbird/view/service.h"

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/http/cookie.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"
#include "netbird/monitor/presence.h"
#include "netbird/monitor/roles.h"
#include "netbird/monitor/snapshot.h"
#include "netbird/monitor/version.h"
#include "netbird/view/answers.h"
#include "netbird/view/problems.h"

namespace keldra::netbird::view {

namespace {

using connectors::registry::Connector;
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
// A node of another site counts as polling while its CarriedAt is less than five minutes old.
constexpr auto kCarriedWithin = std::chrono::seconds(300);

// A default Time means that something has not happened yet; turning it into an empty value lets a
// page show nothing instead of the clock's epoch.
std::optional<Time> TimeOrNone(Time t) {
  if (t == Time{}) return std::nullopt;
  return t;
}

// The status as every node shows it: a stale report of a pinned node that went away reads as
// such until the node polling in its place has synced.
std::string StatusOf(const Connector& c, const connectors::registry::PollerView* view) {
  // Being disabled hides whatever status was stored, and an enabled connector with no stored
  // status is pending. Without a poller view the stored status is shown as it is.
  if (!c.Enabled) return "disabled";
  if (c.Status.empty()) return "pending";
  return view != nullptr ? connectors::registry::ShownStatus(*view, c) : c.Status;
}

// The peer state rule: offline, then relayed, then outdated, else ok.
std::string PeerStateText(const MachinePeer& p) {
  if (!p.Connected) return "offline";
  // An unset count and a count of zero both mean not relayed here, so the check falls through to
  // the version.
  if (p.Relayed && *p.Relayed > 0) return "relayed";
  if (p.Outdated) return "outdated";
  return "ok";
}

// The texts must match those of PeerStateText: a state missing here ranks as 0, like ok, and would
// never show up as the worst one or sort ahead.
int StateRank(const std::string& s) {
  if (s == "offline") return 3;
  if (s == "relayed") return 2;
  if (s == "outdated") return 1;
  return 0;
}

// An empty list gives ok. For peers that are outdated, offline and relayed the ranks 1, 3 and 2
// leave offline as the result.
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
  // The order of each list matters: the views take the first peer as the machine's own and show
  // its details when it is marked Identity.
  std::map<std::uint64_t, std::vector<MachinePeer>> by_host;
  // Filled from by_host, not from matches, so that a service target finds its host wherever
  // Presence put the peer.
  std::map<std::string, std::uint64_t> peer_host;
  // These point into the peers of the snapshot given to Presence_ and are valid only as long as it
  // stays in place.
  std::map<std::string, const Peer*> peer_by_id;
  std::map<std::string, std::uint64_t> pinned;
};

struct Probes {
  std::vector<probe::NodeInfra> infra;
  std::vector<probe::ServiceProbes> services;
};

// What the mesh page is built from, read once per request. Filled in place: `problems_of` points
// into `problems`.
struct MeshScene {
  std::vector<cluster::hosts::Host> hosts;
  Time now{};
  std::string site;
  std::optional<Connector> connector_row;
  std::optional<Snapshot> snapshot_row;
  // s and c point at the two optionals above in the same object, so a copied or moved scene would
  // still point into the old one. Both are null when there is no row.
  const Snapshot* s = nullptr;
  const Connector* c = nullptr;
  std::string newest, target, base;
  Reports agents;
  Probes probes;
  std::optional<PresenceView> pv;
  std::vector<Problem> problems;
  std::map<std::uint64_t, std::vector<const Problem*>> problems_of;
  std::map<std::string, std::uint64_t> by_mac;
  std::map<std::uint64_t, std::string> names;

  const std::vector<const Problem*>& ProblemsOf(std::uint64_t host) const {
    // A shared empty list lets a host without problems get a reference too; the method is const
    // and cannot add an entry for it.
    static const std::vector<const Problem*> none;
    auto it = problems_of.find(host);
    return it == problems_of.end() ? none : it->second;
  }
  std::vector<std::string> RolesOf(const std::string& peer) const;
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

  // No registry and no NetBird row both give an empty value, not an error. When there are several
  // NetBird rows the first one listed wins.
  Result<std::optional<Connector>> FindConnector(const Context& ctx) {
    if (d_.Connectors == nullptr) return std::optional<Connector>{};
    auto rows = d_.Connectors->List(ctx);
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) {
      if (r.Type == connectors::registry::kTypeNetBird)
        return std::optional<Connector>(std::move(r));
    }
    return std::optional<Connector>{};
  }

  struct Account_ {
    std::optional<Connector> connector;
    std::optional<Snapshot> snapshot;
  };
  // Callers have three cases to tell apart: an error, no connector, and a connector without a
  // snapshot, which is also what comes back when there is no store. The snapshot is looked up by
  // the connector's fingerprint, so one stored under another fingerprint is not picked up.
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

  // Host 1 stands for this machine, as in PeerState and ConnectorBlock. The map holds at most that
  // one entry and is empty when the local peer is not known.
  std::map<std::string, std::uint64_t> Pinned(const Context& ctx) {
    std::map<std::string, std::uint64_t> out;
    if (d_.LocalPeer) {
      std::string id = d_.LocalPeer(ctx);
      if (!id.empty()) out[id] = 1;
    }
    return out;
  }

  // A failed read is dropped and leaves its argument as it was. Callers pass empty containers, so
  // matching goes on with less to go by instead of failing the page.
  void ReadAgents(const Context& ctx, Reports& agents, Homes& homes) {
    if (d_.Agents == nullptr) return;
    if (auto r = d_.Agents->All(ctx, Now())) agents = std::move(*r);
    if (auto h = d_.Agents->Homes(ctx)) homes = std::move(*h);
  }

  // The steps build on each other: matching needs the facts, reports, homes and pinned peers, and
  // Presence needs the matches. Only a failed host read fails the call. The result points into s,
  // so the caller must keep s alive and unchanged while using it.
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

  // A failed read looks the same as having no probes: the views then show no probe results and
  // find no problems from them.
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

  // The id is escaped because it goes into a query string; without a base there is no link at all.
  std::string PeerLink(const std::string& base, const std::string& id) const {
    if (base.empty()) return "";
    return base + "/peer?id=" + http::QueryEscape(id);
  }

  // Each published service's links to the hosts its targets reach.
  std::map<std::uint64_t, std::vector<ServiceLink>> HostServices(
      const Snapshot& s, const std::vector<HostFacts>& facts,
      const std::map<std::string, std::uint64_t>& peer_host,
      const std::vector<probe::ServiceProbes>& probes) {
    auto by_ip = HostsByIP(facts);
    std::string site = Site();
    std::map<std::uint64_t, std::vector<ServiceLink>> out;
    for (const auto& svc : s.Services) {
      // A service gets one link per host, taken from the first target that reaches it. With
      // targets on ports 80 and 443 of host 5, the link shows port 80 and the second target is
      // skipped; a target on host 6 still gets its own link.
      std::set<std::uint64_t> taken;
      for (const auto& t : svc.Targets) {
        auto h = TargetHost(t, by_ip, peer_host);
        if (!h || !taken.insert(*h).second) continue;
        out[*h].push_back({.Domain = svc.Domain,
                           .URL = ServiceURL(svc),
                           .Mode = svc.Mode,
                           .TargetPort = t.Port,
                           .Port = t.Port,
                           .Auth = svc.Auth,
                           .Enabled = svc.Enabled,
                           .Health = LatestServiceProbe(ServiceResults(probes, svc), site)});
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
    // Adding the per-peer problems lets a machine show its own outdated agent; Health leaves them
    // out and keeps to the account list with its summary.
    all.insert(all.end(), set.per_peer.begin(), set.per_peer.end());
    return all;
  }

  static std::vector<BadgeProblem> BadgeProblems(const std::vector<Problem>& all,
                                                 std::uint64_t host) {
    std::vector<BadgeProblem> out;
    for (const auto& p : all) {
      // An empty HostID equals no host, so problems of the account as a whole stay off the badges.
      if (p.HostID == host) out.push_back({p.ID, p.Severity, p.Title, p.PeerID});
    }
    return out;
  }

  // The steps of Mesh.
  Status ReadMeshScene(const Context& ctx, MeshScene& sc);
  void AddMeshHost(const MeshScene& sc, const cluster::hosts::Host& h, MeshPage& v) const;
  ConnectorState ConnectorBlock(const Context& ctx, const Connector& c, const Snapshot* s,
                                const std::vector<probe::NodeInfra>& infra,
                                const std::vector<cluster::hosts::Host>& hosts, Time now);

  ViewDeps d_;
};

// Joins each stored host with the addresses of its interfaces. Without a repository the list is
// empty and the call succeeds; a failed host read is an error, since there would be no machines to
// place peers on.
Result<std::vector<HostFacts>> ServiceImpl::HostFactsOf(const Context& ctx) {
  if (d_.HostRepo == nullptr) return std::vector<HostFacts>{};
  auto rows = d_.HostRepo->GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  std::map<std::uint64_t, std::vector<Iface>> ifaces;
  if (d_.NetworkDetails) {
    auto details = d_.NetworkDetails(ctx);
    // Unread, hosts match by their own addresses only.
    if (details) {
      for (const auto& [host, data] : *details) {
        // Parsing without exceptions keeps one malformed entry from ending the whole read; the
        // lenient reader below takes whatever came out.
        auto j = json::parse(data, nullptr, false);
        // Details written before they were an object are the bare list.
        if (j.is_array()) j = json{{"interfaces", std::move(j)}};
        ifaces[host] = record::FromLenient<NetworkDetail>(j).Interfaces;
      }
    }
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
    // A LastSeen later than now gives a negative age, which also counts as online.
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
  // A failed read and a missing connector both give an empty target, since the return type has no
  // room for an error.
  if (!acc || !acc->connector) return "";
  return UpdateTarget(&*acc->connector, acc->snapshot ? &*acc->snapshot : nullptr);
}

// The account page's networks, each router shown by its peer or group and whether any of it is
// online now.
std::vector<AccountNetwork> AccountNetworks(const Snapshot& s,
                                            const std::map<std::string, const Peer*>& by_id) {
  std::vector<AccountNetwork> out;
  std::map<std::string, std::string> group_names;
  for (const auto& g : s.Groups) group_names[g.ID] = g.Name;
  // Membership can be recorded on the group or on the peer, so both sides are searched and one
  // connected member on either is enough. A listed id without a peer in the snapshot is passed
  // over.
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
  for (const Network& n : s.Networks) {
    AccountNetwork e{.ID = n.ID,
                     .Name = n.Name,
                     .Description = n.Description,
                     .ResourcesTotal = n.ResourcesTotal,
                     .Resources = n.Resources};
    for (const auto& r : n.Routers) {
      // One router entry can become several rows that share its metric and flags: an entry with a
      // peer and two groups gives three rows.
      AccountRouter base{.Metric = r.Metric, .Masquerade = r.Masquerade, .Enabled = r.Enabled};
      if (!r.PeerID.empty()) {
        AccountRouter router = base;
        router.PeerID = r.PeerID;
        auto it = by_id.find(r.PeerID);
        if (it != by_id.end()) router.PeerName = it->second->Name;
        // A router whose peer is not in the snapshot keeps its id but has no name and counts as
        // offline.
        router.Online = it != by_id.end() && it->second->Connected;
        e.Routers.push_back(std::move(router));
      }
      for (const auto& gid : r.PeerGroups) {
        AccountRouter router = base;
        auto it = group_names.find(gid);
        router.Group = it != group_names.end() && !it->second.empty() ? it->second : gid;
        router.Online = group_online(gid);
        e.Routers.push_back(std::move(router));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::optional<ordered_json>> ServiceImpl::Account(const Context& ctx) {
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (!acc->connector) return std::optional<ordered_json>{};
  const Connector& c = *acc->connector;
  std::optional<connectors::registry::PollerView> view;
  if (d_.PollerInfo) view = d_.PollerInfo();
  AccountPage v{.ConnectorID = c.ID,
                .Status = StatusOf(c, view ? &*view : nullptr),
                .PolledBy = view ? connectors::registry::PollerOf(*view, c) : "",
                .LastSyncAt = TimeOrNone(c.LastSyncAt),
                .LastError = c.LastError,
                .DashboardBase = DashboardBase(c.Endpoint, d_)};
  // Without a snapshot the page ends here, with the connector's state and nothing about the
  // account's contents.
  if (!acc->snapshot) return std::optional<ordered_json>(record::ToJson(v));
  const Snapshot& s = *acc->snapshot;
  auto facts = HostFactsOf(ctx);
  if (!facts) return Fail(facts.error());
  Matches matches = MatchPeersFor(ctx, s.Peers, *facts);
  std::map<std::string, const Peer*> by_id;
  for (const auto& p : s.Peers) by_id[p.ID] = &p;
  for (const auto& p : s.Peers) {
    AccountPeer e{.ID = p.ID,
                  .Name = p.Name,
                  .Hostname = p.Hostname,
                  .IP = p.IP,
                  .Connected = p.Connected,
                  .LastSeen = p.LastSeen,
                  .OS = p.OS,
                  .Version = p.Version,
                  .Groups = GroupNames(s, p)};
    if (auto m = matches.find(p.ID); m != matches.end()) {
      e.HostID = m->second.HostID;
      e.MatchedBy = m->second.By;
    }
    v.Peers.push_back(std::move(e));
  }
  for (const auto& g : s.Groups) v.Groups.push_back({g.ID, g.Name, g.PeersCount});
  v.Networks = AccountNetworks(s, by_id);
  v.Policies = s.Policies;
  auto by_ip = HostsByIP(*facts);
  std::map<std::string, std::uint64_t> peer_host = PeerHosts(matches);
  for (const auto& svc : s.Services) {
    AccountService e{.ID = svc.ID,
                     .Domain = svc.Domain,
                     .Mode = svc.Mode,
                     .Port = svc.Port,
                     .Enabled = svc.Enabled,
                     .Auth = svc.Auth,
                     .Status = svc.Status};
    for (const auto& t : svc.Targets) {
      std::string host = t.Host;
      // A peer target without an address of its own is shown with the peer's NetBird address. The
      // host lookup still gets the target unchanged.
      if (host.empty() && t.TargetType == "peer") {
        if (auto it = by_id.find(t.TargetID); it != by_id.end()) host = it->second->IP;
      }
      e.Targets.push_back({host, t.Port, t.Protocol, TargetHost(t, by_ip, peer_host)});
    }
    v.Services.push_back(std::move(e));
  }
  return std::optional<ordered_json>(record::ToJson(v));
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
  // A missing snapshot does not end the request: problems found from probes and agents are still
  // reported, only the service list stays empty.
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
  // A critical problem settles the answer and ends the loop. A warning does not, because a
  // critical one may still follow; other severities leave the state as it is. The loop has to run
  // before the problems are moved into the page.
  std::string overall = "ok";
  for (const auto& p : set.account) {
    if (p.Severity == "critical") {
      overall = "down";
      break;
    }
    if (p.Severity == "warning") overall = "degraded";
  }
  HealthPage v{.Overall = overall, .Problems = std::move(set.account), .Infra = probes.infra};
  if (s != nullptr) {
    Matches matches = MatchAll(s->Peers, *facts, agents, homes, pinned);
    HostMACMap macs = HostMACs(*facts);
    std::map<std::string, std::uint64_t> peer_host;
    for (const auto& [host, list] : Presence(s->Peers, matches, agents, homes, &macs, "")) {
      for (const auto& mp : list) peer_host[mp.ID] = host;
    }
    auto by_ip = HostsByIP(*facts);
    for (const auto& svc : s->Services) {
      // The first target that reaches a known host decides, so a service spread over two machines
      // is listed under one.
      std::optional<std::uint64_t> host;
      for (const auto& t : svc.Targets) {
        host = TargetHost(t, by_ip, peer_host);
        if (host) break;
      }
      v.Services.push_back({.Domain = svc.Domain,
                            .URL = ServiceURL(svc),
                            .Mode = svc.Mode,
                            .Auth = svc.Auth,
                            .HostID = host,
                            .Results = ServiceResults(probes.services, svc)});
    }
  }
  return std::optional<ordered_json>(record::ToJson(v));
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
    // An empty list has no first peer to name the badge after, so the host gets no badge.
    if (list.empty()) continue;
    const Peer* peer = pv->peer_by_id.at(list.front().ID);
    Badge b{.PeerName = peer->Name,
            .IP = peer->IP,
            .Connected = peer->Connected,
            .LastSeen = peer->LastSeen,
            .DNSName = peer->DNSLabel};
    // Two peers on one machine can hold the same role; each pair of kind and network is listed
    // once, and the same kind on two networks gives two entries.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& mp : list) {
      for (const auto& r : PeerRoles(&s, mp.ID)) {
        if (!seen.insert({r.Kind, r.Network}).second) continue;
        b.Roles.push_back({r.Kind, r.Network});
      }
    }
    if (auto it = services.find(host); it != services.end()) b.Services = it->second;
    b.Problems = BadgeProblems(problems, host);
    b.Peers = list;
    b.State = WorstState(list);
    out[host] = record::ToJson(b);
  }
  return out;
}

Result<std::optional<ordered_json>> ServiceImpl::PeerState(const Context& ctx, std::uint64_t host) {
  // 0 stands for the machine answering the request, which has host id 1.
  if (host == 0) host = 1;
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (!acc->connector || !acc->snapshot) return std::optional<ordered_json>{};
  const Snapshot& s = *acc->snapshot;
  auto pv = Presence_(ctx, s);
  if (!pv) return Fail(pv.error());
  PeerStatePage v;
  if (auto it = pv->by_host.find(host); it != pv->by_host.end()) v.Peers = it->second;
  if (d_.HostRepo != nullptr) {
    if (auto rows = d_.HostRepo->GetAllHosts(ctx)) {
      std::string key;
      for (const auto& h : *rows) {
        if (h.ID == host) key = strings::ToLower(h.MacAddress);
      }
      for (const auto& h : *rows) {
        // A guest names this host's MAC as its parent, compared in lower case. The test for an
        // empty key matters: otherwise each other host without a parent address would equal it and
        // could be listed as a guest.
        if (key.empty() || h.ID == host || strings::ToLower(h.ParentMAC) != key) continue;
        auto it = pv->by_host.find(h.ID);
        if (it == pv->by_host.end() || it->second.empty()) continue;
        v.Guests.push_back({h.ID, h.Name, h.HostType, it->second, WorstState(it->second)});
      }
    }
  }
  if (v.Peers.empty() && v.Guests.empty()) return std::optional<ordered_json>{};
  Probes probes = ReadProbes(ctx);
  std::string base = acc->connector ? DashboardBase(acc->connector->Endpoint, d_) : "";
  // The detail block describes the machine itself, so it is filled only when its first peer is
  // marked Identity; otherwise the list of peers has to speak for the machine.
  if (!v.Peers.empty() && v.Peers.front().Identity) {
    const Peer& p = *pv->peer_by_id.at(v.Peers.front().ID);
    auto m = pv->matches.find(p.ID);
    v.Peer = PeerDetail{.ID = p.ID,
                        .Name = p.Name,
                        .Hostname = p.Hostname,
                        .IP = p.IP,
                        .DNSLabel = p.DNSLabel,
                        .DNSName = p.DNSLabel,
                        .Connected = p.Connected,
                        .LastSeen = p.LastSeen,
                        .Version = p.Version,
                        .OS = p.OS,
                        .SSHEnabled = p.SSHEnabled,
                        .LoginExpired = p.LoginExpired,
                        .Groups = GroupNames(s, p),
                        .MatchedBy = m != pv->matches.end() ? m->second.By : "",
                        .DashboardURL = PeerLink(base, p.ID)};
    v.Roles = PeerRoles(&s, p.ID);
  }
  auto services = HostServices(s, pv->facts, pv->peer_host, probes.services);
  if (auto it = services.find(host); it != services.end()) v.Services = it->second;
  v.UpdatedAt = s.UpdatedAt;
  v.Problems = BadgeProblems(AllProblems(ctx, s, *pv, probes), host);
  return std::optional<ordered_json>(record::ToJson(v));
}

MeshAgent MeshAgentOf(const AgentReport& report, const std::string& newest, const Agent& a) {
  MeshAgent j;
  // Managed is tested first, so a managed agent that runs in a container reads as managed.
  j.Where = a.Managed ? "managed" : (!a.Container.empty() ? "container" : "host");
  j.Container = a.Container;
  // An agent running directly on the host is in the host's network whatever the report says.
  j.HostNetwork = j.Where == "host" ? true : a.HostNetwork;
  j.Version = a.Version;
  j.Outdated = OutdatedAgainst(newest, a.Version);
  j.ReportedAt = report.At;
  if (a.Status) {
    j.Management = a.Status->Management.Connected ? "ok" : "down";
    j.Signal = a.Status->Signal.Connected ? "ok" : "down";
    for (const auto& r : a.Status->Relays) {
      std::string uri = strings::ToLower(r.URI);
      if (!uri.starts_with("rel://") && !uri.starts_with("rels://")) continue;
      ++j.RelaysTotal;
      if (r.Available) ++j.RelaysOK;
    }
    for (const auto& p : a.Status->Peers) {
      if (p.Conn == "p2p") {
        ++j.Peers.P2P;
      } else if (p.Conn == "idle") {
        ++j.Peers.Idle;
      } else if (p.Conn == "relayed") {
        ++j.Peers.Relayed;
      } else {
        // Any other text, an empty one included, counts as disconnected, so the four counts add up
        // to the number of peers listed.
        ++j.Peers.Disconnected;
      }
    }
    // The management, signal and peer figures come from the status, so its own check time replaces
    // the report's when set.
    if (a.Status->CheckedAt != Time{}) j.ReportedAt = a.Status->CheckedAt;
  }
  return j;
}

ConnectorState ServiceImpl::ConnectorBlock(const Context& ctx, const Connector& c,
                                           const Snapshot* s,
                                           const std::vector<probe::NodeInfra>& infra,
                                           const std::vector<cluster::hosts::Host>& hosts,
                                           Time now) {
  std::map<std::uint64_t, std::string> names;
  for (const auto& h : hosts) names[h.ID] = h.Name;
  std::string site = Site();
  std::string self = d_.NodeID ? d_.NodeID() : "";
  std::optional<connectors::registry::PollerView> view;
  std::optional<std::string> poller;
  if (d_.PollerInfo) {
    view = d_.PollerInfo();
    poller = connectors::registry::PollerOf(*view, c);
  }
  // Tries the id the record brings, then this node itself, which is host 1, and only then the
  // lookup. The check for an empty node name keeps an unset own id from matching a record without
  // a name.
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
  ConnectorState j{.ID = c.ID,
                   .Status = StatusOf(c, view ? &*view : nullptr),
                   .LastError = c.LastError,
                   .LastSyncAt = TimeOrNone(c.LastSyncAt)};
  if (poller && !poller->empty()) {
    auto h = host_of(site, *poller, 0);
    j.Poller = PolledBy{.NodeID = *poller,
                        .HostID = h,
                        .Name = name_of(h, *poller),
                        .Pinned = !c.PollerNode.empty() && c.PollerNode == *poller};
  }
  if (s != nullptr) j.SnapshotAt = TimeOrNone(s->UpdatedAt);
  std::map<NodeKey, Time> probes_at;
  for (const auto& n : infra) {
    for (const auto& chk : n.Checks) {
      // A new entry starts at the epoch, so the first check time replaces it and the latest of the
      // node's checks remains. A node without checks gets no entry.
      Time& t = probes_at[{n.Site, n.Node}];
      t = std::max(t, chk.Value.CheckedAt);
    }
  }
  struct Entry {
    NodePresence rec;
    bool polls;
  };
  std::vector<Entry> entries;
  // This node's row is made from what this request has just read and is stamped with the current
  // time. Its record in the shared list is skipped below, or it would appear twice.
  if (!self.empty()) {
    entries.push_back({{.Site = site,
                        .Node = self,
                        .HostID = cluster::hosts::kLocalHostID,
                        .SnapshotAt = s != nullptr ? s->UpdatedAt : Time{},
                        .ReportedAt = now},
                       poller && *poller == self});
  }
  if (d_.Dist != nullptr) {
    for (const auto& rec : d_.Dist->List()) {
      if (rec.Site == site && rec.Node == self) continue;
      // The poller name speaks for this site alone, so a node elsewhere is judged by how recently
      // its record was carried. A record with no CarriedAt does not count as polling.
      bool polls = rec.Site == site
                       ? (poller && *poller == rec.Node)
                       : (rec.CarriedAt != Time{} && now - rec.CarriedAt < kCarriedWithin);
      entries.push_back({rec, polls});
    }
  }
  // This site comes first and the others follow by name; within a site polling nodes lead and
  // names break ties. Seen from site b, the nodes of a, b and c are listed as b, a, c.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    bool la = a.rec.Site == site, lb = b.rec.Site == site;
    if (la != lb) return la;
    if (a.rec.Site == b.rec.Site) {
      if (a.polls != b.polls) return a.polls;
      return a.rec.Node < b.rec.Node;
    }
    return a.rec.Site < b.rec.Site;
  });
  for (const auto& e : entries) {
    auto h = host_of(e.rec.Site, e.rec.Node, e.rec.HostID);
    auto pa = probes_at.find({e.rec.Site, e.rec.Node});
    j.Nodes.push_back({.NodeID = e.rec.Node,
                       .Site = e.rec.Site,
                       .HostID = h,
                       .Name = name_of(h, e.rec.Node),
                       .Polls = e.polls,
                       .SnapshotAt = TimeOrNone(e.rec.SnapshotAt),
                       .ProbesAt = pa != probes_at.end() ? TimeOrNone(pa->second) : std::nullopt,
                       .ReportedAt = e.rec.ReportedAt});
  }
  return j;
}

// Drops the network and lists each kind once, in the order first met: a peer with the same kind on
// two networks has one entry.
std::vector<std::string> MeshScene::RolesOf(const std::string& peer) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : PeerRoles(s, peer)) {
    if (seen.insert(r.Kind).second) out.push_back(r.Kind);
  }
  return out;
}

Status ServiceImpl::ReadMeshScene(const Context& ctx, MeshScene& sc) {
  auto acc = ReadAccount(ctx);
  if (!acc) return Fail(acc.error());
  if (d_.HostRepo != nullptr) {
    auto rows = d_.HostRepo->GetAllHosts(ctx);
    if (!rows) return Fail(rows.error());
    sc.hosts = std::move(*rows);
  }
  sc.now = Now();
  sc.site = Site();
  sc.connector_row = std::move(acc->connector);
  sc.snapshot_row = std::move(acc->snapshot);
  // These pointers are taken after the rows have moved into the scene, as earlier ones would point
  // at the emptied account.
  sc.s = sc.snapshot_row ? &*sc.snapshot_row : nullptr;
  sc.c = sc.connector_row ? &*sc.connector_row : nullptr;
  sc.newest = sc.s != nullptr ? NewestPeerVersion(sc.s->Peers) : "";
  sc.target = sc.c != nullptr ? UpdateTarget(sc.c, sc.s) : "";
  Homes homes;
  // Read here so that the page has agents without a snapshot as well; with one, Presence_ reads
  // them again and its copy replaces this, so the agents shown are those the peers were matched
  // by.
  ReadAgents(ctx, sc.agents, homes);
  sc.probes = ReadProbes(ctx);
  if (sc.s != nullptr) {
    auto built = Presence_(ctx, *sc.s);
    if (!built) return Fail(built.error());
    sc.pv = std::move(*built);
    sc.agents = sc.pv->agents;
    sc.problems = AllProblems(ctx, *sc.s, *sc.pv, sc.probes);
  }
  // The list of problems is complete at this point. Adding to it later could move its elements and
  // leave these pointers hanging.
  for (const auto& p : sc.problems) {
    if (p.HostID) sc.problems_of[*p.HostID].push_back(&p);
  }
  sc.base = sc.c != nullptr ? DashboardBase(sc.c->Endpoint, d_) : "";
  for (const auto& h : sc.hosts) {
    if (!h.MacAddress.empty()) sc.by_mac[strings::ToLower(h.MacAddress)] = h.ID;
    sc.names[h.ID] = h.Name;
  }
  return Ok();
}

void ServiceImpl::AddMeshHost(const MeshScene& sc, const cluster::hosts::Host& h,
                              MeshPage& v) const {
  bool local = h.ID == cluster::hosts::kLocalHostID;
  // This machine is answering, so it is online whatever its stored LastSeen says.
  bool online = local || sc.now - h.LastSeen < kOnlineWithin;
  std::string dash = h.DashboardURL;
  if (local && dash.empty() && d_.SelfURL) dash = d_.SelfURL();
  std::optional<std::uint64_t> parent;
  if (!h.ParentMAC.empty()) {
    auto it = sc.by_mac.find(strings::ToLower(h.ParentMAC));
    if (it != sc.by_mac.end() && it->second != h.ID) parent = it->second;
  }
  std::string parent_name = parent ? sc.names.at(*parent) : "";
  const AgentReport* report = nullptr;
  if (auto it = sc.agents.find(h.ID); it != sc.agents.end()) report = &it->second;
  Machine m{.HostID = h.ID,
            .Name = h.Name,
            .ParentHostID = parent,
            .HostType = h.HostType,
            .Site = !h.OriginCluster.empty() ? h.OriginCluster : sc.site,
            .Online = online,
            .RunsKeldra = local || !h.DashboardURL.empty() || report != nullptr,
            .DashboardURL = dash};
  const Agent* managed = nullptr;
  bool blocks_join = false;
  if (report != nullptr) {
    for (const auto& a : report->Agents) {
      m.Agents.push_back(MeshAgentOf(*report, sc.newest, a));
      if (a.Managed && managed == nullptr) managed = &a;
      // An agent blocks joining when it is managed, runs on the host itself or shares the host's
      // network. One in a container with a network of its own leaves the machine free to join.
      if (a.Managed || a.Container.empty() || a.HostNetwork) blocks_join = true;
    }
  }
  std::vector<MachinePeer> mine;
  if (sc.pv) {
    if (auto it = sc.pv->by_host.find(h.ID); it != sc.pv->by_host.end()) mine = it->second;
  }
  if (!mine.empty() && mine.front().Identity && sc.pv) {
    const Peer& p = *sc.pv->peer_by_id.at(mine.front().ID);
    auto match = sc.pv->matches.find(p.ID);
    std::string by = match != sc.pv->matches.end() ? match->second.By : "";
    // An agent's address can show that the peer is the managed one even when it was matched
    // another way. The test for an empty address keeps a peer without one from being taken for it.
    bool is_managed =
        by == kMatchManaged || (managed != nullptr && !managed->IP.empty() && managed->IP == p.IP);
    m.Peer = MeshPeer{.ID = p.ID,
                      .Name = p.Name,
                      .IP = p.IP,
                      .DNSName = p.DNSLabel,
                      .Version = p.Version,
                      .Outdated = OutdatedAgainst(sc.newest, p.Version),
                      .Connected = p.Connected,
                      .LastSeen = p.LastSeen,
                      .MatchedBy = by,
                      .Managed = is_managed,
                      .Roles = sc.RolesOf(p.ID),
                      .DashboardURL = PeerLink(sc.base, p.ID)};
  }
  const std::vector<const Problem*>& problems = sc.ProblemsOf(h.ID);
  for (const auto* p : problems) m.Problems.push_back(p->ID);
  // Stricter than RunsKeldra, for which an agent report is enough: joining and updating need this
  // machine or one with a stored dashboard address.
  bool serves = local || !h.DashboardURL.empty();
  m.CanJoin = sc.c != nullptr && serves && m.RunsKeldra && mine.empty() && !blocks_join;
  bool can_update = serves && managed != nullptr && VersionOlder(managed->Version, sc.target);
  m.CanUpdateAgent = can_update;
  if (m.CanJoin) {
    v.Joinables.push_back({.HostID = h.ID,
                           .Name = h.Name,
                           .HostType = h.HostType,
                           .ParentHostID = parent,
                           .ParentName = parent_name,
                           .DashboardURL = dash,
                           .Local = local});
  }
  v.Machines.push_back(std::move(m));
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const MachinePeer& mp = mine[i];
    PeerRow row{.Peer = mp,
                .HostID = h.ID,
                .Machine = h.Name,
                .HostType = h.HostType,
                .ParentHostID = parent,
                .ParentName = parent_name,
                .MachineOnline = online,
                .Roles = sc.RolesOf(mp.ID),
                .DashboardURL = PeerLink(sc.base, mp.ID),
                .State = PeerStateText(mp),
                .CanCheck = !mp.IP.empty(),
                .CanUpdateAgent = mp.Where == "managed" && can_update,
                .NodeURL = local ? "" : h.DashboardURL};
    for (const auto* p : problems) {
      // A problem with a PeerID goes to that peer's row. One about the machine as a whole goes to
      // the first row only: with two peers on the host it is shown once, not twice.
      if ((p->PeerID && *p->PeerID == mp.ID) || (!p->PeerID && i == 0)) {
        row.Problems.push_back(p->ID);
      }
    }
    v.PeersOnMachines.push_back(std::move(row));
  }
}

// Rows with problems first, then the worse state, then by machine, identity and name; then the
// counts over the rows.
void SortAndCount(MeshPage& v, const Snapshot* s) {
  std::stable_sort(v.PeersOnMachines.begin(), v.PeersOnMachines.end(),
                   [](const PeerRow& a, const PeerRow& b) {
                     bool pa = !a.Problems.empty(), pb = !b.Problems.empty();
                     if (pa != pb) return pa;
                     int ra = StateRank(a.State), rb = StateRank(b.State);
                     if (ra != rb) return ra > rb;
                     if (a.Machine != b.Machine) return a.Machine < b.Machine;
                     if (a.Peer.Identity != b.Peer.Identity) return a.Peer.Identity;
                     return a.Peer.Name < b.Peer.Name;
                   });
  std::set<std::uint64_t> with_peers;
  for (const auto& row : v.PeersOnMachines) {
    with_peers.insert(row.HostID);
    if (row.Peer.Connected) ++v.Counts.Online;
  }
  std::int64_t account = s != nullptr ? static_cast<std::int64_t>(s->Peers.size()) : 0;
  v.Counts.PeersOnMachines = static_cast<std::int64_t>(v.PeersOnMachines.size());
  v.Counts.MachinesWithPeers = static_cast<std::int64_t>(with_peers.size());
  v.Counts.Joinable = static_cast<std::int64_t>(v.Joinables.size());
  v.Counts.AccountPeers = account;
  // Ten peers in the account with four of them on machines leave six elsewhere. Without a snapshot
  // the figure is 0, not a negative count.
  v.Counts.AccountPeersElsewhere = s != nullptr ? account - v.Counts.PeersOnMachines : 0;
}

Result<ordered_json> ServiceImpl::Mesh(const Context& ctx) {
  // The scene is filled where it stands and must not be moved afterwards, because of the pointers
  // inside it. A missing connector is no error: Configured is false and the machines are still
  // listed.
  MeshScene sc;
  if (auto st = ReadMeshScene(ctx, sc); !st) return Fail(st.error());
  MeshPage v{.Configured = sc.c != nullptr,
             .DashboardBase = sc.base,
             .NewestAgentVersion = sc.newest,
             .UpdateTarget = sc.target};
  for (const auto& h : sc.hosts) AddMeshHost(sc, h, v);
  SortAndCount(v, sc.s);
  if (sc.c != nullptr) {
    v.Connector = ConnectorBlock(ctx, *sc.c, sc.s, sc.probes.infra, sc.hosts, sc.now);
  }
  return record::ToJson(v);
}

}  // namespace

// Writes the peer's members first and then adds the row's own to the same object, so a row reads
// as one flat peer entry.
record::OrderedJson PeerRowCodec::Json(const PeerRow& r) {
  record::OrderedJson j = record::ToJson(r.Peer);
  record::PutMembers(j, r, record::FieldsOf<PeerRow>());
  return j;
}

// Only the host is compared, without regard to case; port and path do not matter. An endpoint that
// cannot be parsed, a different host or an unset cloud host gives an empty base, and PeerLink then
// makes no links.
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
