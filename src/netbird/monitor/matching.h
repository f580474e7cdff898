#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/agents.h"
#include "netbird/monitor/snapshot.h"

// Which NetBird peer belongs to which host, from network facts alone: hardware addresses, the
// mesh address seen on a host, a host name carried once. A tie is never guessed: two candidates
// mean no match by that rule.
namespace keldra::netbird {

inline constexpr std::string_view kMatchManaged = "managed";
inline constexpr std::string_view kMatchMAC = "mac";
inline constexpr std::string_view kMatchAgent = "agent";
inline constexpr std::string_view kMatchMeshIP = "mesh_ip";
inline constexpr std::string_view kMatchHostname = "hostname";

// Higher ranks win when several rules name peers for one host; unknown kinds rank 0.
int MatchRank(std::string_view by);

struct HostFacts {
  std::uint64_t ID = 0;
  std::string Name;
  std::string MAC;
  std::vector<std::string> MACs;
  std::vector<std::string> IPs;
  std::string Hostname;  // Name when empty
  bool Online = false;
  TimePoint LastSeen{};
};

struct PeerMatch {
  std::uint64_t HostID = 0;
  std::string By;
  bool operator==(const PeerMatch&) const = default;
};

using Matches = std::map<std::string, PeerMatch>;

Matches MatchPeers(const std::vector<Peer>& peers, const std::vector<HostFacts>& hosts);
// One identity peer per matched host: the strongest rule, then connected, then seen last, then
// the smaller peer id.
std::map<std::uint64_t, std::string> HostPeers(const std::vector<Peer>& peers,
                                               const Matches& matches);

using Reports = std::map<std::uint64_t, AgentReport>;
using Homes = std::map<std::string, PeerHome>;
using HostMACMap = std::map<std::uint64_t, std::string>;

// A live agent holding a mesh address, and the machine that reported it.
struct AgentSighting {
  std::uint64_t Host = 0;
  Agent Seen;
};

// What the agent reports say about mesh addresses: who holds each one, which addresses two
// machines claim (those are in no sighting), and per machine the agent containers whose status
// could not be read.
struct AgentFacts {
  std::map<std::string, AgentSighting> Sightings;
  std::set<std::string> Contested;
  std::map<std::uint64_t, std::set<std::string>> StatusLess;
};
AgentFacts ReadAgentFacts(const Reports& reports);

// Peers whose mesh address an agent of one machine holds; an address held on two machines
// claims nothing.
std::map<std::string, std::uint64_t> AgentClaims(const std::vector<Peer>& peers,
                                                 const Reports& reports);
// Whether a remembered home may stand in for a live agent of the peer.
bool HomeApplies(const HostMACMap* host_macs, const AgentFacts& facts, const PeerHome& home,
                 const Peer& peer);
// Withdraws weak matches of peers that belong to an unmanaged agent container rather than to the
// machine itself.
Matches DemoteContainerPeers(const std::vector<Peer>& peers, Matches matches,
                             const Reports& reports, const Homes& homes,
                             const HostMACMap* host_macs);
HostMACMap HostMACs(const std::vector<HostFacts>& hosts);
// Network facts, then agent claims, then container demotion, then the managed pin (peer id →
// host), which wins over everything for a peer of the snapshot.
Matches MatchAll(const std::vector<Peer>& peers, const std::vector<HostFacts>& hosts,
                 const Reports& reports, const Homes& homes,
                 const std::map<std::string, std::uint64_t>& managed);

// Six lower-case hex groups joined by ":", or empty for anything that is no usable address
// (all zeros, container bridge and substitute addresses).
std::string NormMAC(std::string_view s);
// Lower case, cut at the first "." after the first character.
std::string NormHostname(std::string_view s);

}  // namespace keldra::netbird
