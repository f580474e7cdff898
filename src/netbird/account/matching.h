#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "netbird/account/snapshot.h"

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

// Six lower-case hex groups joined by ":", or empty for anything that is no usable address
// (all zeros, container bridge and substitute addresses).
std::string NormMAC(std::string_view s);
// Lower case, cut at the first "." after the first character.
std::string NormHostname(std::string_view s);

}  // namespace keldra::netbird
