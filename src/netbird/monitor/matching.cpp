/*
 * Assigns mesh peers to hosts and picks one peer for each matched host. MatchAll runs the steps in
 * a fixed order: MatchPeers from network facts, AgentClaims over the weaker matches,
 * DemoteContainerPeers, then the managed pins. The steps pass on one map keyed by peer id.
 * ReadAgentFacts and HomeApplies tell the demotion which agent, live or remembered, holds a peer's
 * address. HostPeers turns a finished map round, from host to peer, and uses MatchRank to choose
 * between several.
 */
#include "netbird/monitor/matching.h"

#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace keldra::netbird {

int MatchRank(std::string_view by) {
  if (by == kMatchManaged) return 5;
  if (by == kMatchMAC) return 4;
  if (by == kMatchAgent) return 3;
  if (by == kMatchMeshIP) return 2;
  if (by == kMatchHostname) return 1;
  return 0;
}

std::string NormMAC(std::string_view s) {
  s = strings::Trim(s);
  std::string hex;
  if (s.size() == 14 && s[4] == '.' && s[9] == '.') {
    // Dotted notation: 0011.2233.4455.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i == 4 || i == 9) continue;
      hex += s[i];
    }
  } else if (s.size() == 17) {
    // With 17 characters, every third one must equal the first separator, so a mix of ":" and "-"
    // gives an empty result.
    char sep = s[2];
    if (sep != ':' && sep != '-') return "";
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i % 3 == 2) {
        if (s[i] != sep) return "";
        continue;
      }
      hex += s[i];
    }
  } else {
    return "";
  }
  if (hex.size() != 12) return "";
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return "";
    }
    if (!out.empty()) out += ':';
    out += strings::ToLower(hex.substr(i, 2));
  }
  if (out == "00:00:00:00:00:00" || out.starts_with("02:42:") || out.starts_with("b2:")) return "";
  return out;
}

std::string NormHostname(std::string_view s) {
  std::string out = strings::ToLower(strings::Trim(s));
  if (auto dot = out.find('.'); dot != std::string::npos && dot >= 1) out.resize(dot);
  return out;
}

// Runs three passes, strongest rule first; the later two skip peers that already have a match. The
// claimed set holds the hosts taken so far: the mesh address and name passes leave those alone,
// while the MAC pass lets several peers share one host.
Matches MatchPeers(const std::vector<Peer>& peers, const std::vector<HostFacts>& hosts) {
  // Sets fold an address that one host lists twice, which would otherwise look like a tie.
  std::map<std::string, std::set<std::uint64_t>> by_mac, by_ip;
  std::map<std::string, std::vector<std::uint64_t>> by_name;
  for (const auto& h : hosts) {
    for (const auto& m : h.MACs) {
      if (auto n = NormMAC(m); !n.empty()) by_mac[n].insert(h.ID);
    }
    for (const auto& ip : h.IPs) {
      if (auto b = BareIP(ip); !b.empty()) by_ip[b].insert(h.ID);
    }
    if (auto n = NormHostname(h.Hostname.empty() ? h.Name : h.Hostname); !n.empty()) {
      by_name[n].push_back(h.ID);
    }
  }
  Matches out;
  std::set<std::uint64_t> claimed;
  for (const auto& p : peers) {
    std::set<std::uint64_t> candidates;
    for (const auto& m : p.MACs) {
      auto n = NormMAC(m);
      if (n.empty()) continue;
      if (auto it = by_mac.find(n); it != by_mac.end()) {
        candidates.insert(it->second.begin(), it->second.end());
      }
    }
    // The candidates of all the peer's MACs are pooled, so two MACs that lead to different hosts
    // give no match, even if each is unique.
    if (candidates.size() == 1) {
      out[p.ID] = {*candidates.begin(), std::string(kMatchMAC)};
      claimed.insert(*candidates.begin());
    }
  }
  for (const auto& p : peers) {
    if (out.contains(p.ID)) continue;
    auto ip = BareIP(p.IP);
    if (ip.empty()) continue;
    auto it = by_ip.find(ip);
    if (it == by_ip.end()) continue;
    std::vector<std::uint64_t> free;
    // Claimed hosts are set aside before counting: if hosts 4 and 5 share an address and 4 is
    // taken, 5 is the single free one and matches.
    for (auto id : it->second) {
      if (!claimed.contains(id)) free.push_back(id);
    }
    if (free.size() == 1) {
      out[p.ID] = {free.front(), std::string(kMatchMeshIP)};
      claimed.insert(free.front());
    }
  }
  // Counts matched peers too, so a name carried by two peers stays ambiguous even after one of
  // them was matched by MAC.
  std::map<std::string, int> name_count;
  for (const auto& p : peers) {
    if (auto n = NormHostname(p.Hostname); !n.empty()) ++name_count[n];
  }
  for (const auto& p : peers) {
    if (out.contains(p.ID)) continue;
    auto n = NormHostname(p.Hostname);
    if (n.empty() || name_count[n] != 1) continue;
    auto it = by_name.find(n);
    // Unlike the mesh address pass, a name on two hosts stays a tie even when one of them is
    // claimed.
    if (it == by_name.end() || it->second.size() != 1) continue;
    auto host = it->second.front();
    if (claimed.contains(host)) continue;
    out[p.ID] = {host, std::string(kMatchHostname)};
    claimed.insert(host);
  }
  return out;
}

std::map<std::uint64_t, std::string> HostPeers(const std::vector<Peer>& peers,
                                               const Matches& matches) {
  std::map<std::string, const Peer*> index;
  for (const auto& p : peers) index.emplace(p.ID, &p);
  // A candidate's strength; a matched id missing from the list counts as offline, never seen.
  auto key = [&](const std::string& id, const PeerMatch& m) {
    auto it = index.find(id);
    bool connected = it != index.end() && it->second->Connected;
    TimePoint seen = it != index.end() ? it->second->LastSeen : TimePoint{};
    return std::tuple{MatchRank(m.By), connected, seen};
  };
  std::map<std::uint64_t, std::string> out;
  for (const auto& [id, m] : matches) {
    auto cur = out.find(m.HostID);
    if (cur == out.end()) {
      out[m.HostID] = id;
      continue;
    }
    // The current id was itself taken from matches, so at() finds it. Tuples compare from left to
    // right: an offline mac peer (4, false) beats a connected mesh_ip peer (2, true).
    auto a = key(id, m), b = key(cur->second, matches.at(cur->second));
    if (a > b || (a == b && id < cur->second)) cur->second = id;
  }
  return out;
}

}  // namespace keldra::netbird

namespace keldra::netbird {

namespace {

// An unmanaged agent in a container of its own network: its peer is the container's, not the
// machine's.
bool ContainerAgent(const Agent& a) { return !a.Container.empty() && !a.Managed && !a.HostNetwork; }

}  // namespace

AgentFacts ReadAgentFacts(const Reports& reports) {
  AgentFacts out;
  for (const auto& [host, report] : reports) {
    for (const auto& a : report.Agents) {
      // An agent without an address can sight nothing; its container is noted, because HomeApplies
      // needs it for connected peers.
      if (a.IP.empty()) {
        if (!a.Container.empty()) out.StatusLess[host].insert(a.Container);
        continue;
      }
      if (out.Contested.contains(a.IP)) continue;
      auto it = out.Sightings.find(a.IP);
      if (it == out.Sightings.end()) {
        out.Sightings[a.IP] = {host, a};
      } else if (it->second.Host != host) {
        out.Contested.insert(a.IP);
      }
    }
  }
  // The first host's sighting is still in the map at this point and must go, or a contested
  // address would speak for one of its machines.
  for (const auto& ip : out.Contested) out.Sightings.erase(ip);
  return out;
}

std::map<std::string, std::uint64_t> AgentClaims(const std::vector<Peer>& peers,
                                                 const Reports& reports) {
  std::map<std::string, std::string> by_ip;
  for (const auto& p : peers) {
    if (!p.IP.empty()) by_ip[p.IP] = p.ID;
  }
  std::map<std::string, std::uint64_t> out;
  std::set<std::string> contested;
  for (const auto& [host, report] : reports) {
    for (const auto& a : report.Agents) {
      // Container agents are skipped before the conflict test, so here, unlike in ReadAgentFacts,
      // they cannot make an address contested.
      if (a.IP.empty() || ContainerAgent(a)) continue;
      auto it = by_ip.find(a.IP);
      if (it == by_ip.end()) continue;
      auto claimed = out.find(it->second);
      // The mark is kept apart from out: if hosts 1 and 2 claim a peer, a second agent of host 2
      // agrees with out, yet the peer is still erased at the end.
      if (claimed != out.end() && claimed->second != host) contested.insert(it->second);
      out[it->second] = host;
    }
  }
  for (const auto& id : contested) out.erase(id);
  return out;
}

// The name must still agree and, if host_macs is given, the host must still be listed with the
// remembered MAC; a null map skips that check. This is enough for a disconnected peer. For a
// connected one, the host must also report the home's container as an agent without an address.
bool HomeApplies(const HostMACMap* host_macs, const AgentFacts& facts, const PeerHome& home,
                 const Peer& peer) {
  if (!home.SameName(peer)) return false;
  if (host_macs != nullptr) {
    auto it = host_macs->find(home.HostID);
    if (it == host_macs->end() || home.HostMAC.empty() ||
        strings::ToLower(home.HostMAC) != it->second) {
      return false;
    }
  }
  if (!peer.Connected) return true;
  if (home.Container.empty()) return false;
  auto sl = facts.StatusLess.find(home.HostID);
  return sl != facts.StatusLess.end() && sl->second.contains(home.Container);
}

Matches DemoteContainerPeers(const std::vector<Peer>& peers, Matches matches,
                             const Reports& reports, const Homes& homes,
                             const HostMACMap* host_macs) {
  AgentFacts facts = ReadAgentFacts(reports);
  for (const auto& p : peers) {
    auto m = matches.find(p.ID);
    if (m == matches.end() || p.IP.empty()) continue;
    // MAC and agent matches are left alone; only the two weakest rules can be withdrawn.
    if (m->second.By != kMatchMeshIP && m->second.By != kMatchHostname) continue;
    std::optional<Agent> agent;
    // A live sighting goes before the remembered home, which is asked only when the address is
    // neither sighted nor contested. With no agent from either source the match stays.
    if (auto s = facts.Sightings.find(p.IP); s != facts.Sightings.end()) {
      agent = s->second.Seen;
    } else if (auto h = homes.find(p.IP); h != homes.end() && !facts.Contested.contains(p.IP) &&
                                          HomeApplies(host_macs, facts, h->second, p)) {
      agent = h->second.AsAgent();
    }
    if (agent && ContainerAgent(*agent)) matches.erase(m);
  }
  return matches;
}

HostMACMap HostMACs(const std::vector<HostFacts>& hosts) {
  HostMACMap out;
  for (const auto& h : hosts) out[h.ID] = strings::ToLower(h.MAC);
  return out;
}

Matches MatchAll(const std::vector<Peer>& peers, const std::vector<HostFacts>& hosts,
                 const Reports& reports, const Homes& homes,
                 const std::map<std::string, std::uint64_t>& managed) {
  Matches m = MatchPeers(peers, hosts);
  for (const auto& [peer, host] : AgentClaims(peers, reports)) {
    auto it = m.find(peer);
    // An agent claim (3) replaces a mesh_ip (2) or hostname (1) match, but not a mac match (4),
    // even one to another host.
    if (it == m.end() || MatchRank(it->second.By) < MatchRank(kMatchAgent)) {
      m[peer] = {host, std::string(kMatchAgent)};
    }
  }
  HostMACMap macs = HostMACs(hosts);
  // Must run after the claims, because a peer raised to an agent match is exempt from withdrawal.
  m = DemoteContainerPeers(peers, std::move(m), reports, homes, &macs);
  std::set<std::string> ids;
  for (const auto& p : peers) ids.insert(p.ID);
  for (const auto& [peer, host] : managed) {
    // Host 0 and peers outside the list pin nothing.
    if (host != 0 && ids.contains(peer)) m[peer] = {host, std::string(kMatchManaged)};
  }
  return m;
}

}  // namespace keldra::netbird
