#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netbird/monitor/matching.h"
#include "netbird/monitor/snapshot.h"
#include "netbird/probe/store.h"

#include <nlohmann/json.hpp>

// The rules every NetBird view shares: which host a published service reaches, what its URL is,
// and which probe result speaks for it.
namespace keldra::netbird::view {

using Time = probe::Time;

// The host each matched peer belongs to.
std::map<std::string, std::uint64_t> PeerHosts(const Matches& matches);

// The first label of a DNS name ("edge" of "edge.netbird.cloud").
std::string FirstLabel(const std::string& name);

template <typename T>
nlohmann::ordered_json OptJSON(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Each address one host alone claims, in canonical form, to that host.
std::map<std::string, std::uint64_t> HostsByIP(const std::vector<HostFacts>& facts);

// The host behind one service target: the matched host of a peer target, else the owner of the
// target's address.
std::optional<std::uint64_t> TargetHost(const ServiceTarget& t,
                                        const std::map<std::string, std::uint64_t>& by_ip,
                                        const std::map<std::string, std::uint64_t>& peer_host);

// How a browser reaches a published service.
std::string ServiceURL(const ProxyService& s);

// The per-node probe results of one published service.
std::vector<probe::NodeResult> ServiceResults(const std::vector<probe::ServiceProbes>& probes,
                                              const ProxyService& s);

// The result that speaks for a service here: a result of this site before any other, then the
// latest.
std::optional<probe::Result> LatestServiceProbe(const std::vector<probe::NodeResult>& results,
                                                const std::string& site);

}  // namespace keldra::netbird::view
