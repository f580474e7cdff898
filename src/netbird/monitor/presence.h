#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/field.h"
#include "netbird/monitor/matching.h"

namespace keldra::netbird {

// One NetBird peer placed on a machine.
struct MachinePeer {
  std::string ID, Name, IP, DNSName;
  std::string Where;      // "machine", "managed" or "container"
  std::string Container;  // the container of the peer's agent; empty when native or unknown
  bool Identity = false;  // the peer stands for the machine
  std::string MatchedBy;
  bool Connected = false;
  std::optional<std::int64_t> Relayed;  // relayed connections of its agent; none without status
  std::string Version;
  bool Outdated = false;
  TimePoint LastSeen{};
};
constexpr auto Fields(record::Of<MachinePeer>) {
  return std::tuple{record::F("id", &MachinePeer::ID),
                    record::F("name", &MachinePeer::Name),
                    record::F("ip", &MachinePeer::IP),
                    record::F("dns_name", &MachinePeer::DNSName),
                    record::F("where", &MachinePeer::Where),
                    record::F("container", &MachinePeer::Container),
                    record::F("identity", &MachinePeer::Identity),
                    record::F("matched_by", &MachinePeer::MatchedBy),
                    record::F("connected", &MachinePeer::Connected),
                    record::F("relayed", &MachinePeer::Relayed),
                    record::F("version", &MachinePeer::Version),
                    record::F("outdated", &MachinePeer::Outdated),
                    record::F("last_seen", &MachinePeer::LastSeen)};
}

nlohmann::ordered_json ToJson(const MachinePeer& p);

// Which peers live on each machine: the identity peer of every matched host, then the peers whose
// live agent (or, while it is silent, remembered home) is there. Every peer is on one machine at
// most; the result does not depend on map order.
std::map<std::uint64_t, std::vector<MachinePeer>> Presence(
    const std::vector<Peer>& peers, const Matches& matches, const Reports& reports,
    const Homes& homes, const HostMACMap* host_macs, const std::string& newest);

}  // namespace keldra::netbird
