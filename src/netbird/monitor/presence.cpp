/*
 * Places the peers of an account on machines and describes each placement. A first pass takes the
 * peers that HostPeers names as a machine's own; a second places the rest by the agent seen at
 * their address or by a remembered home. Both record the ids they place, so the second pass skips
 * what the first has settled. Each machine's list is sorted at the end.
 */
#include "netbird/monitor/presence.h"

#include <algorithm>
#include <set>

#include "lib/record/json.h"
#include "netbird/monitor/version.h"

namespace keldra::netbird {

namespace {

// Where is settled in steps: the match kind comes first, and a managed agent overrides it.
// "container" needs an agent in a container without host networking and a peer that is not the
// identity, so an identity peer never gets it. A null agent leaves Container empty and Relayed
// unset.
MachinePeer Build(std::string_view kind, bool identity, const Agent* agent, const Peer& p,
                  const std::string& newest) {
  MachinePeer out{.ID = p.ID,
                  .Name = p.Name,
                  .IP = p.IP,
                  .DNSName = p.DNSLabel,
                  .Where = kind == kMatchManaged ? "managed" : "machine",
                  .Identity = identity,
                  .MatchedBy = std::string(kind),
                  .Connected = p.Connected,
                  .Version = p.Version,
                  .Outdated = OutdatedAgainst(newest, p.Version),
                  .LastSeen = p.LastSeen};
  if (agent != nullptr) {
    if (agent->Managed) {
      out.Where = "managed";
    } else if (!agent->Container.empty() && !agent->HostNetwork && !identity) {
      out.Where = "container";
    }
    out.Container = agent->Container;
    // Without a status Relayed stays unset, which differs from the 0 of a status with no relayed
    // connection.
    if (agent->Status) {
      out.Relayed = std::count_if(agent->Status->Peers.begin(), agent->Status->Peers.end(),
                                  [](const AgentPeer& ap) { return ap.Conn == "relayed"; });
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const MachinePeer& p) { return record::ToJson(p); }

std::map<std::uint64_t, std::vector<MachinePeer>> Presence(
    const std::vector<Peer>& peers, const Matches& matches, const Reports& reports,
    const Homes& homes, const HostMACMap* host_macs, const std::string& newest) {
  // The pointers refer into the caller's vector; of two peers with the same ID the first is kept.
  std::map<std::string, const Peer*> index;
  for (const auto& p : peers) index.emplace(p.ID, &p);
  AgentFacts facts = ReadAgentFacts(reports);
  std::map<std::uint64_t, std::vector<MachinePeer>> out;
  std::set<std::string> placed;

  for (const auto& [host, id] : HostPeers(peers, matches)) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    const Peer& p = *it->second;
    const Agent* agent = nullptr;
    if (!p.IP.empty()) {
      if (auto s = facts.Sightings.find(p.IP); s != facts.Sightings.end()) agent = &s->second.Seen;
    }
    out[host].push_back(Build(matches.at(id).By, true, agent, p, newest));
    placed.insert(id);
  }

  for (const auto& p : peers) {
    // A contested address says nothing about where the peer runs, so it is placed by neither agent
    // nor home.
    if (placed.contains(p.ID) || p.IP.empty() || facts.Contested.contains(p.IP)) continue;
    std::uint64_t host = 0;
    std::optional<Agent> agent;
    // A live sighting comes first; the home is looked up only when no agent is seen at the
    // address.
    if (auto s = facts.Sightings.find(p.IP); s != facts.Sightings.end()) {
      host = s->second.Host;
      agent = s->second.Seen;
    } else if (auto h = homes.find(p.IP);
               h != homes.end() && HomeApplies(host_macs, facts, h->second, p)) {
      host = h->second.HostID;
      agent = h->second.AsAgent();
    } else {
      continue;
    }
    // A hardware or pinned match to another machine outranks where its agent runs.
    if (auto m = matches.find(p.ID); m != matches.end() && m->second.HostID != host &&
                                     MatchRank(m->second.By) > MatchRank(kMatchAgent)) {
      continue;
    }
    out[host].push_back(Build(kMatchAgent, false, &*agent, p, newest));
    placed.insert(p.ID);
  }

  for (auto& [host, list] : out) {
    // The ID breaks ties between equal names, so the order does not hang on the order of the
    // input.
    std::stable_sort(list.begin(), list.end(), [](const MachinePeer& a, const MachinePeer& b) {
      if (a.Identity != b.Identity) return a.Identity;
      if (a.Name != b.Name) return a.Name < b.Name;
      return a.ID < b.ID;
    });
  }
  return out;
}

}  // namespace keldra::netbird
