/*
 * Assigns NetBird peers to hosts in three passes, by hardware address, by mesh address and by host
 * name, then picks one peer to stand for a host. Host facts are indexed under normalised keys and
 * peers are looked up through the same normalisers, so a difference in spelling does not hide a
 * match. The later passes skip peers already matched and hosts already claimed, so the order of
 * the passes decides which rule wins.
 */
#include "netbird/account/matching.h"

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
    char sep = s[2];
    if (sep != ':' && sep != '-') return "";
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Positions 2, 5, 8, 11 and 14 must repeat the separator found at position 2, so a mix of
      // colons and hyphens is refused and twelve digits remain.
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
  // Tested on the finished lower-case form, so one check covers the three notations:
  // 02-42-AC-11-00-02 becomes 02:42:ac:11:00:02 and is dropped.
  if (out == "00:00:00:00:00:00" || out.starts_with("02:42:") || out.starts_with("b2:")) return "";
  return out;
}

std::string NormHostname(std::string_view s) {
  std::string out = strings::ToLower(strings::Trim(s));
  // "Web01.example" becomes "web01"; a name that starts with a dot stays whole, so it is not cut
  // to nothing.
  if (auto dot = out.find('.'); dot != std::string::npos && dot >= 1) out.resize(dot);
  return out;
}

Matches MatchPeers(const std::vector<Peer>& peers, const std::vector<HostFacts>& hosts) {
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
    // Two cards of one host yield one candidate, while cards that lead to two hosts yield no
    // match. Claims are not checked here, so several peers may match the same host; HostPeers
    // settles that later.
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
    // If hosts 7 and 9 both show the address and 7 is already claimed, 9 is the one left and
    // matches.
    std::vector<std::uint64_t> free;
    for (auto id : it->second) {
      if (!claimed.contains(id)) free.push_back(id);
    }
    if (free.size() == 1) {
      out[p.ID] = {free.front(), std::string(kMatchMeshIP)};
      claimed.insert(free.front());
    }
  }
  // Peers already matched are counted too, so a name they share with an unmatched peer stays
  // ambiguous.
  std::map<std::string, int> name_count;
  for (const auto& p : peers) {
    if (auto n = NormHostname(p.Hostname); !n.empty()) ++name_count[n];
  }
  for (const auto& p : peers) {
    if (out.contains(p.ID)) continue;
    auto n = NormHostname(p.Hostname);
    if (n.empty() || name_count[n] != 1) continue;
    auto it = by_name.find(n);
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
    // Tuples compare from the left, so a MAC match that is offline beats a host name match that is
    // connected. The at() lookup cannot miss, because the held id was itself a key of matches.
    auto a = key(id, m), b = key(cur->second, matches.at(cur->second));
    if (a > b || (a == b && id < cur->second)) cur->second = id;
  }
  return out;
}

}  // namespace keldra::netbird
