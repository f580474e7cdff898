/*
 * Derives the list of current problems from a mesh snapshot, host facts, agent reports and check
 * results. DeriveProblemSet drives a Deriver: Prepare builds the lookups from peer to machine,
 * then Routing, Peers and Services judge the snapshot, and Infra and Relays work from reports that
 * don't need one. Findings are appended to the output set and sorted at the end. Problem IDs are
 * built from the kind and the subject, not from time or position, so a lasting problem keeps its
 * ID from one run to the next.
 */
#include "netbird/view/problems.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/record/json.h"
#include "netbird/monitor/presence.h"
#include "netbird/monitor/version.h"

namespace keldra::netbird::view {

namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

// Results older than these limits are dropped before judging, so a node that stopped checking
// can't keep an old failure alive.
constexpr auto kServiceFresh = std::chrono::minutes(20);
// Applies to the "management" and "proxy_cluster" targets; other infrastructure checks use
// kProbeFresh.
constexpr auto kPollerFresh = std::chrono::minutes(15);
constexpr auto kProbeFresh = std::chrono::minutes(5);
// Seven days.
constexpr auto kLoginWarning = seconds(604800);
// Fourteen days.
constexpr auto kCertWarning = seconds(1209600);

// Lower ranks sort first; "info" and unrecognised severities share the last place.
int Rank(const std::string& severity) {
  if (severity == "critical") return 0;
  if (severity == "warning") return 1;
  return 2;
}

// A default Time means the moment is unknown, so it is left out and not shown as 1970.
std::optional<Time> SinceOf(Time t) {
  if (t == Time{}) return std::nullopt;
  return t;
}

// Count(1, "peer") gives "1 peer" and Count(0, "peer") gives "0 peers". Only words that take a
// plain "s" fit.
std::string Count(std::int64_t n, std::string_view word) {
  if (n == 1) return "1 " + std::string(word);
  return std::to_string(n) + " " + std::string(word) + "s";
}

std::string UTC(Time t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // strftime leaves the buffer unspecified when the text doesn't fit. The longest format used here
  // needs 20 characters for a four-digit year.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string NodeText(const std::string& node, const std::string& site) {
  return site.empty() ? node : node + "@" + site;
}

// An unset check time or an unset now counts as fresh, and so does a result exactly max_age old.
bool Stale(const probe::Result& r, Time now, std::chrono::nanoseconds max_age) {
  return r.CheckedAt != Time{} && now != Time{} && now - r.CheckedAt > max_age;
}

// Common form for networks and for routes grouped by name, so one method can judge both. The
// "net:" and "route:" key prefixes keep their problem IDs apart.
struct RoutedNetwork {
  std::string key, name;
  std::int64_t resources = 0;
  std::vector<std::string> peers;  // sorted, no repeats
};

// Keeps references to the input and output and pointers into the input, so both must outlive it
// and the input must not change meanwhile. Prepare has to run before Routing, Peers and Services,
// which read its maps.
class Deriver {
 public:
  Deriver(const ProblemInputs& in, ProblemSet& out) : in_(in), out_(out) {}

  // Dereferences the snapshot, so it may run only when there is one. Missing agents or homes are
  // replaced by empty collections.
  void Prepare() {
    const Snapshot& s = *in_.snapshot;
    const Reports& agents = in_.agents ? *in_.agents : empty_reports_;
    const Homes& homes = in_.homes ? *in_.homes : empty_homes_;
    matches_ = MatchAll(s.Peers, in_.facts, agents, homes, in_.pinned);
    HostMACMap macs = HostMACs(in_.facts);
    auto placed = Presence(s.Peers, matches_, agents, homes, &macs, "");
    for (const auto& [host, list] : placed) {
      for (const auto& mp : list) {
        // Turns the list per host into lookups per peer. Should a peer be listed more than once,
        // the later entry wins in both maps.
        peer_host_[mp.ID] = host;
        machine_peer_[mp.ID] = mp;
      }
    }
    for (const auto& f : in_.facts) facts_[f.ID] = &f;
    for (const auto& p : s.Peers) peers_[p.ID] = &p;
  }

  void Routing() {
    const Snapshot& s = *in_.snapshot;
    std::vector<RoutedNetwork> nets;
    for (const auto& n : s.Networks) {
      // The set removes a peer that is reached both directly and through a group, and leaves the
      // ids sorted as RoutedNetwork requires.
      std::set<std::string> ids;
      for (const auto& r : n.Routers) {
        if (r.Enabled) CollectRouterPeers(r.PeerID, r.PeerGroups, ids);
      }
      nets.push_back({"net:" + n.ID, n.Name, n.ResourcesTotal, {ids.begin(), ids.end()}});
    }
    std::vector<std::string> order;
    // Enabled routes with the same name merge into one network: two routes called "office" with
    // one peer each count as one network with two routers. An unnamed route goes by its network.
    std::map<std::string, std::set<std::string>> groups;
    for (const auto& r : s.Routes) {
      if (!r.Enabled) continue;
      std::string name = r.Name.empty() ? r.Network : r.Name;
      // Must come before groups[name] below, which creates the entry and would make the name look
      // already seen.
      if (!groups.contains(name)) order.push_back(name);
      CollectRouterPeers(r.PeerID, r.PeerGroups, groups[name]);
    }
    for (const auto& name : order) {
      const auto& ids = groups[name];
      // A route group counts as one resource however many routes it merges.
      nets.push_back({"route:" + name, name, 1, {ids.begin(), ids.end()}});
    }
    for (const auto& net : nets) RoutedProblems(net);
  }

  void Peers() {
    const Snapshot& s = *in_.snapshot;
    // The newest version has to be known before any peer can be called outdated, hence a separate
    // first pass. Versions that don't parse are ignored in both passes.
    std::optional<SemVer> newest;
    for (const auto& p : s.Peers) {
      auto v = ParseVersion(p.Version);
      if (v && (!newest || *newest < *v)) newest = v;
    }
    std::vector<std::pair<SemVer, std::string>> outdated;
    for (const auto& p : s.Peers) {
      std::optional<std::uint64_t> host;
      if (auto it = peer_host_.find(p.ID); it != peer_host_.end()) host = it->second;
      std::optional<Time> expiry;
      // The expiry is computable only when the account sets a lifetime, the peer is subject to it
      // and its last login is known. With a lifetime of 86400, a login on Monday noon expires on
      // Tuesday noon.
      if (s.LoginExpiration > 0 && p.LoginExpirationEnabled && p.LastLogin != Time{}) {
        expiry = p.LastLogin + seconds(s.LoginExpiration);
      }
      // The flag alone decides this case; the computed expiry only supplies Since, which stays
      // empty when it is unknown.
      if (p.LoginExpired) {
        out_.account.push_back(
            {.ID = "peer_login_expired:" + p.ID,
             .Severity = "warning",
             .Kind = "peer_login_expired",
             .Title = fmt::format("{}: login expired", p.Name),
             .Detail =
                 fmt::format("{} must log in to NetBird again before it can reconnect.", p.Name),
             .HostID = host,
             .Peer = p.Name,
             .PeerID = p.ID,
             .Since = expiry});
      } else if (expiry && *expiry > in_.now && *expiry - in_.now < kLoginWarning) {
        // Reached only for an expiry still ahead and less than seven days away: six days raises
        // it, exactly seven doesn't.
        out_.account.push_back(
            {.ID = "peer_login_expiring:" + p.ID,
             .Severity = "info",
             .Kind = "peer_login_expiring",
             .Title =
                 fmt::format("{}: login expires {}", p.Name, UTC(*expiry, "%Y-%m-%d %H:%M UTC")),
             .Detail = fmt::format("{} drops off the mesh at {} unless it logs in again.", p.Name,
                                   FormatRFC3339(*expiry)),
             .HostID = host,
             .Peer = p.Name,
             .PeerID = p.ID});
      }
      if (auto v = ParseVersion(p.Version); v && newest && v->Behind(*newest)) {
        outdated.emplace_back(*v, p.Name);
        // Each outdated peer counts towards the account summary below, but only one placed on a
        // machine also gets its own per_peer entry.
        if (host) {
          out_.per_peer.push_back(
              {.ID = "peer_agent_outdated:" + p.ID,
               .Severity = "info",
               .Kind = "peer_agent_outdated",
               .Title = fmt::format("{}: outdated NetBird agent {}", p.Name, v->String()),
               .Detail = fmt::format("{} runs NetBird {}; the newest agent version in the account "
                                     "is {}.",
                                     p.Name, v->String(), newest->String()),
               .HostID = host,
               .Peer = p.Name,
               .PeerID = p.ID});
        }
      }
      if (host && !p.Connected) OfflineMatched(p, *host);
    }
    if (!outdated.empty()) {
      // Pairs compare by version first, so the oldest agents lead the list and equal versions go
      // by name.
      std::sort(outdated.begin(), outdated.end());
      std::vector<std::string> parts;
      for (const auto& [v, name] : outdated)
        parts.push_back(fmt::format("{} ({})", name, v.String()));
      std::string title =
          outdated.size() == 1
              ? fmt::format("1 NetBird agent behind {}", newest->String())
              : fmt::format("{} NetBird agents behind {}", outdated.size(), newest->String());
      out_.account.push_back({.ID = "peer_agent_outdated:account",
                              .Severity = "info",
                              .Kind = "peer_agent_outdated",
                              .Title = title,
                              .Detail = fmt::format("{}", fmt::join(parts, ", "))});
    }
  }

  // Judges each enabled service from two sides: whether its target machines report in, and what
  // the nodes saw when they probed it. One service can therefore raise a target, a certificate and
  // a down problem together.
  void Services() {
    const Snapshot& s = *in_.snapshot;
    auto by_ip = HostsByIP(in_.facts);
    std::map<std::string, std::uint64_t> matched = PeerHosts(matches_);
    for (const auto& svc : s.Services) {
      if (!svc.Enabled) continue;
      std::vector<std::uint64_t> hosts;
      for (const auto& t : svc.Targets) {
        if (!t.Enabled) continue;
        auto h = TargetHost(t, by_ip, matched);
        // Several targets on one machine count once, and first-seen order is kept because the
        // first host becomes the anchor.
        if (h && std::find(hosts.begin(), hosts.end(), *h) == hosts.end()) hosts.push_back(*h);
      }
      std::optional<std::uint64_t> anchor;
      if (!hosts.empty()) anchor = hosts.front();
      std::vector<const HostFacts*> offline;
      for (auto h : hosts) {
        // A host without facts is not called offline, yet it still counts in the total passed to
        // TargetDown.
        auto it = facts_.find(h);
        if (it != facts_.end() && !it->second->Online) offline.push_back(it->second);
      }
      if (!offline.empty()) TargetDown(svc, *offline.front(), offline.size(), hosts.size());
      std::vector<probe::NodeResult> fresh;
      for (auto& r : ServiceResults(in_.services, svc)) {
        // With no fresh result left, neither a certificate nor a down problem is raised.
        if (!Stale(r.Value, in_.now, kServiceFresh)) fresh.push_back(std::move(r));
      }
      CertProblem(svc, fresh, anchor);
      std::vector<std::string> failing;
      std::size_t confirmed = 0;
      for (const auto& r : fresh) {
        if (r.Value.OK) continue;
        failing.push_back(NodeText(r.Node, r.Site) + ": " + ResultReason(r.Value));
        if (r.Value.Confirmed()) ++confirmed;
      }
      if (failing.empty()) continue;
      Problem p{.ID = "service_down:" + svc.ID,
                .Severity = "warning",
                .Kind = "service_down",
                .Detail = fmt::format("{}", fmt::join(failing, "; ")),
                .HostID = anchor,
                .Service = svc.Domain};
      // With three fresh results, one failure is a warning naming "1 of 3 nodes". Three failures
      // are critical only if all three are confirmed; with two confirmed, the problem stays a
      // warning about the last check.
      if (failing.size() < fresh.size()) {
        p.Title =
            fmt::format("{} fails from {} of {} nodes", svc.Domain, failing.size(), fresh.size());
      } else if (confirmed == failing.size()) {
        p.Severity = "critical";
        p.Title = fmt::format("{} is down", svc.Domain);
      } else {
        p.Title = fmt::format("{} failed its last check", svc.Domain);
      }
      out_.account.push_back(std::move(p));
    }
  }

  // Merges the checks of all nodes by target and endpoint, then judges each pair by how many nodes
  // see it fail. A stale check counts neither as a failure nor in the total.
  void Infra() {
    struct Agg {
      std::string target, endpoint;
      std::size_t total = 0, confirmed = 0;
      std::vector<std::string> failing;
      std::optional<NodeKey> first_fail;
    };
    std::vector<Agg> aggs;
    // Stores positions, not pointers, because aggs may reallocate as it grows. The size passed to
    // try_emplace is the slot that the push_back on the next line fills.
    std::map<std::string, std::size_t> index;
    for (const auto& node : in_.infra) {
      for (const auto& c : node.Checks) {
        bool poller = c.Target == "management" || c.Target == "proxy_cluster";
        if (Stale(c.Value, in_.now, poller ? kPollerFresh : kProbeFresh)) continue;
        std::string key = c.Target + "|" + c.Endpoint;
        auto [it, added] = index.try_emplace(key, aggs.size());
        if (added) aggs.push_back({c.Target, c.Endpoint});
        // Valid only until the next push_back, so it is looked up again for each check.
        Agg& a = aggs[it->second];
        ++a.total;
        if (c.Value.OK) continue;
        a.failing.push_back(NodeText(node.Node, node.Site) + ": " + ResultReason(c.Value));
        if (c.Value.Confirmed()) ++a.confirmed;
        if (!a.first_fail) a.first_fail = NodeKey{node.Site, node.Node};
      }
    }
    for (const auto& a : aggs) {
      if (a.failing.empty()) continue;
      std::string label = a.endpoint.empty() ? a.target : a.target + " (" + a.endpoint + ")";
      Problem p{.ID = "infra_degraded:" + a.target + ":" + a.endpoint,
                .Severity = "warning",
                .Kind = "infra_degraded",
                .Title = fmt::format("NetBird {} fails from {} of {} nodes", label,
                                     a.failing.size(), a.total),
                .Detail = fmt::format("{}", fmt::join(a.failing, "; "))};
      // A partial failure, or one seen by the only reporting node, points at the first failing
      // node's machine. When several nodes all fail, no single machine is named.
      if (a.failing.size() < a.total || a.total == 1) {
        if (auto it = in_.infra_hosts.find(*a.first_fail); it != in_.infra_hosts.end()) {
          p.HostID = it->second;
        }
      }
      if (a.failing.size() == a.total) {
        // With two of two nodes failing but one unconfirmed, only the title changes. Once both are
        // confirmed, the problem becomes infra_down with its own ID.
        if (a.confirmed < a.failing.size()) {
          p.Title = fmt::format("NetBird {} failed its last check", label);
        } else {
          p.ID = "infra_down:" + a.target + ":" + a.endpoint;
          p.Kind = "infra_down";
          p.Severity = "critical";
          p.Title = fmt::format("NetBird {} is unreachable", label);
        }
      }
      out_.account.push_back(std::move(p));
    }
  }

  // Raises one problem per agent that has relayed peers, taken from the agent's own report. The
  // snapshot serves only to find the agent's peer ID by mesh IP, so without one the problem merely
  // lacks PeerID.
  void Relays() {
    if (in_.agents == nullptr) return;
    std::map<std::string, std::string> by_ip;
    if (in_.snapshot != nullptr) {
      for (const auto& p : in_.snapshot->Peers) {
        if (!p.IP.empty()) by_ip[p.IP] = p.ID;
      }
    }
    for (const auto& [host, report] : *in_.agents) {
      for (const auto& agent : report.Agents) {
        if (!agent.Status) continue;
        std::vector<std::string> names;
        // Three peers behind the same relay name it once.
        std::set<std::string> relays;
        for (const auto& peer : agent.Status->Peers) {
          if (peer.Conn != "relayed") continue;
          names.push_back(peer.Name);
          if (peer.Relay && !peer.Relay->empty()) relays.insert(*peer.Relay);
        }
        if (names.empty()) continue;
        // Sorted so that the detail text doesn't change when the agent reports the same peers in
        // another order.
        std::sort(names.begin(), names.end());
        // Part of the problem ID, which keeps agents in different containers on one host apart; it
        // is also the label when the FQDN yields none.
        std::string agent_name = agent.Container.empty() ? agent.Runtime : agent.Container;
        std::string label = FirstLabel(agent.FQDN);
        if (label.empty()) label = agent_name;
        std::string detail = "Relayed: " + fmt::format("{}", fmt::join(names, ", "));
        if (!relays.empty()) detail += " (via " + fmt::format("{}", fmt::join(relays, ", ")) + ")";
        Problem p{.ID = fmt::format("peer_relayed:{}:{}", host, agent_name),
                  .Severity = "info",
                  .Kind = "peer_relayed",
                  .Title = label + " reaches " +
                           Count(static_cast<std::int64_t>(names.size()), "peer") +
                           " through a relay",
                  .Detail = detail,
                  .HostID = host};
        if (!agent.IP.empty()) {
          if (auto it = by_ip.find(agent.IP); it != by_ip.end()) p.PeerID = it->second;
        }
        out_.account.push_back(std::move(p));
      }
    }
  }

 private:
  // Adds only ids present in the snapshot, which RoutedProblems relies on: its peers_.at would
  // throw for an unknown one. Disabled routers and routes are filtered out by the caller.
  void CollectRouterPeers(const std::string& peer_id, const std::vector<std::string>& groups,
                          std::set<std::string>& out) {
    const Snapshot& s = *in_.snapshot;
    if (!peer_id.empty() && peers_.contains(peer_id)) out.insert(peer_id);
    for (const auto& gid : groups) {
      std::set<std::string> members;
      for (const auto& g : s.Groups) {
        if (g.ID == gid) members.insert(g.PeerIDs.begin(), g.PeerIDs.end());
      }
      for (const auto& p : s.Peers) {
        // Membership may be recorded in the group's list or on the peer itself; either one is
        // enough.
        bool listed = members.contains(p.ID);
        for (const auto& ref : p.Groups) listed = listed || ref.ID == gid;
        if (listed) out.insert(p.ID);
      }
    }
  }

  // Every offline router gets its own warning, and the network gets at most one more problem. Of
  // three routers, one offline adds nothing, two offline add network_degraded, and three offline
  // add network_down.
  void RoutedProblems(const RoutedNetwork& net) {
    // With no known router there is nothing to judge; without this, zero offline of zero would
    // pass as a network that is down.
    if (net.peers.empty()) return;
    std::string resources = Count(net.resources, "resource");
    std::vector<std::string> offline_names;
    Time latest{}, latest_offline{};
    for (const auto& id : net.peers) {
      const Peer& p = *peers_.at(id);
      latest = std::max(latest, p.LastSeen);
      if (p.Connected) continue;
      latest_offline = std::max(latest_offline, p.LastSeen);
      offline_names.push_back(p.Name);
      Problem prob{.ID = "router_offline:" + net.key + ":" + id,
                   .Severity = "warning",
                   .Kind = "router_offline",
                   .Title = fmt::format("Router {} of {} is offline", p.Name, net.name),
                   .Detail = fmt::format("{} routes {} for {}; it is disconnected from NetBird.",
                                         p.Name, resources, net.name),
                   .Peer = p.Name,
                   .PeerID = p.ID,
                   .Network = net.name,
                   .Since = SinceOf(p.LastSeen)};
      if (auto it = peer_host_.find(id); it != peer_host_.end()) prob.HostID = it->second;
      out_.account.push_back(std::move(prob));
    }
    std::size_t n = net.peers.size(), k = offline_names.size();
    // With all routers gone, the latest LastSeen is when the last one was still seen, which dates
    // the outage.
    if (k == n) {
      out_.account.push_back({.ID = "network_down:" + net.key,
                              .Severity = "critical",
                              .Kind = "network_down",
                              .Title = fmt::format("{} is unreachable: no router online", net.name),
                              .Detail = fmt::format("All {} offline ({}); {} unreachable.",
                                                    Count(static_cast<std::int64_t>(n), "router"),
                                                    fmt::join(offline_names, ", "), resources),
                              .Network = net.name,
                              .Since = SinceOf(latest)});
    } else if (n - k == 1 && n > 1) {
      // A network with a single router that is online doesn't count as degraded, hence n > 1.
      // Since takes the latest LastSeen among the offline routers, the loss that left one.
      out_.account.push_back(
          {.ID = "network_degraded:" + net.key,
           .Severity = "warning",
           .Kind = "network_degraded",
           .Title = fmt::format("{} has one router left", net.name),
           .Detail = fmt::format("Only 1 of {} routers is online; {} depend on it.", n, resources),
           .Network = net.name,
           .Since = SinceOf(latest_offline)});
    }
  }

  // Reports a disconnected peer only while its machine is online. If the machine itself is offline
  // or has no facts, nothing is raised here.
  void OfflineMatched(const Peer& p, std::uint64_t host) {
    auto f = facts_.find(host);
    if (f == facts_.end() || !f->second->Online) return;
    const std::string& host_name = f->second->Name;
    Problem prob{.ID = "peer_offline_matched:" + p.ID,
                 .Severity = "warning",
                 .Kind = "peer_offline_matched",
                 .HostID = host,
                 .Peer = p.Name,
                 .PeerID = p.ID,
                 .Since = SinceOf(p.LastSeen)};
    auto mp = machine_peer_.find(p.ID);
    // Identity decides the wording: either the machine itself is off the mesh, or a peer running
    // on it is, named with its container when known.
    if (mp != machine_peer_.end() && mp->second.Identity) {
      prob.Title = fmt::format("{} is online but off the mesh", host_name);
      prob.Detail =
          fmt::format("The machine reports in, but its NetBird peer {} is disconnected.", p.Name);
    } else {
      std::string label = p.Name;
      if (mp != machine_peer_.end() && !mp->second.Container.empty()) {
        label = fmt::format("{} (container {})", p.Name, mp->second.Container);
      }
      prob.Title = fmt::format("{} on {} is off the mesh", label, host_name);
      prob.Detail = fmt::format(
          "{} reports in, but the NetBird peer {} running on it is "
          "disconnected.",
          host_name, label);
    }
    out_.account.push_back(std::move(prob));
  }

  // Expects at least one offline host, and h is the first of them. With all of them offline the
  // problem is critical; with one of three it drops to a warning, while HostID and Since still
  // refer to h.
  void TargetDown(const ProxyService& svc, const HostFacts& h, std::size_t offline,
                  std::size_t distinct) {
    Problem p{.ID = "service_target_down:" + svc.ID,
              .Severity = "critical",
              .Kind = "service_target_down",
              .Title = fmt::format("{}: target machine {} is offline", svc.Domain, h.Name),
              .Detail = fmt::format("NetBird publishes {} to {}, which stopped reporting.",
                                    svc.Domain, h.Name),
              .HostID = h.ID,
              .Service = svc.Domain,
              .Since = SinceOf(h.LastSeen)};
    if (offline < distinct) {
      p.Severity = "warning";
      p.Title = fmt::format("{}: {} of {} target machines offline", svc.Domain, offline, distinct);
      p.Detail = fmt::format("{} still has {} target(s) online; {} stopped reporting.", svc.Domain,
                             distinct - offline, h.Name);
    }
    out_.account.push_back(std::move(p));
  }

  void CertProblem(const ProxyService& svc, const std::vector<probe::NodeResult>& fresh,
                   std::optional<std::uint64_t> anchor) {
    // Nodes may be served different certificates, so the one that expires first decides.
    std::optional<Time> earliest;
    for (const auto& r : fresh) {
      if (!r.Value.TLSExpiresAt || *r.Value.TLSExpiresAt == Time{}) continue;
      if (!earliest || *r.Value.TLSExpiresAt < *earliest) earliest = r.Value.TLSExpiresAt;
    }
    // Exactly fourteen days left raises nothing. An expired certificate gives a negative
    // difference and passes on to the stricter case below.
    if (!earliest || *earliest - in_.now >= kCertWarning) return;
    Problem p{.ID = "service_cert_expiring:" + svc.ID,
              .Severity = "warning",
              .Kind = "service_cert_expiring",
              .Title = fmt::format("{}: TLS certificate expires {}", svc.Domain,
                                   UTC(*earliest, "%Y-%m-%d")),
              .Detail = fmt::format("The certificate served for {} is valid until {}.", svc.Domain,
                                    FormatRFC3339(*earliest)),
              .HostID = anchor,
              .Service = svc.Domain};
    // ID and Kind stay as they were, so the same problem turns critical when the certificate runs
    // out.
    if (*earliest <= in_.now) {
      p.Severity = "critical";
      p.Title = fmt::format("{}: TLS certificate expired", svc.Domain);
      p.Detail = fmt::format("The certificate served for {} expired at {}.", svc.Domain,
                             FormatRFC3339(*earliest));
      p.Since = *earliest;
    }
    out_.account.push_back(std::move(p));
  }

  const ProblemInputs& in_;
  ProblemSet& out_;
  Reports empty_reports_;
  Homes empty_homes_;
  Matches matches_;
  // Peer ID to host ID; a peer that Presence placed on no machine has no entry.
  std::map<std::string, std::uint64_t> peer_host_;
  std::map<std::string, MachinePeer> machine_peer_;
  // Points into in_.facts, as peers_ points into the snapshot's peers.
  std::map<std::uint64_t, const HostFacts*> facts_;
  std::map<std::string, const Peer*> peers_;
};

// Orders by severity, then kind, then ID, so the result doesn't depend on the order in which the
// Deriver found things, except between entries equal in all three.
void Sort(std::vector<Problem>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Problem& a, const Problem& b) {
    int ra = Rank(a.Severity), rb = Rank(b.Severity);
    if (ra != rb) return ra < rb;
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.ID < b.ID;
  });
}

}  // namespace

// Prefers the error text, then the status, so a 502 without an error reads "HTTP 502"; "failed" is
// left for a result with neither.
std::string ResultReason(const probe::Result& r) {
  if (!r.Error.empty()) return r.Error;
  if (r.Status) return "HTTP " + std::to_string(*r.Status);
  return "failed";
}

nlohmann::ordered_json ToJSON(const Problem& p) { return record::ToJson(p); }

ProblemSet DeriveProblemSet(const ProblemInputs& in) {
  ProblemSet out;
  Deriver d(in, out);
  // Without a snapshot, infrastructure and relay problems are still reported; the other steps
  // would dereference null.
  if (in.snapshot != nullptr) {
    d.Prepare();
    d.Routing();
    d.Peers();
    d.Services();
  }
  d.Infra();
  d.Relays();
  Sort(out.account);
  Sort(out.per_peer);
  return out;
}

}  // namespace keldra::netbird::view
