#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/field.h"
#include "netbird/monitor/matching.h"
#include "netbird/monitor/snapshot.h"
#include "netbird/probe/store.h"
#include "netbird/view/rules.h"

namespace keldra::netbird::view {

// One thing an operator should know about. The id stays the same on every derivation while the
// condition lasts, so that views can refer to it.
struct Problem {
  std::string ID, Severity, Kind, Title, Detail;
  std::optional<std::uint64_t> HostID;
  std::optional<std::string> Peer, PeerID, Network, Service;
  std::optional<Time> Since;
};
constexpr auto Fields(record::Of<Problem>) {
  return std::tuple{
      record::F("id", &Problem::ID),           record::F("severity", &Problem::Severity),
      record::F("kind", &Problem::Kind),       record::F("title", &Problem::Title),
      record::F("detail", &Problem::Detail),   record::F("host_id", &Problem::HostID),
      record::F("peer", &Problem::Peer),       record::F("peer_id", &Problem::PeerID),
      record::F("network", &Problem::Network), record::F("service", &Problem::Service),
      record::F("since", &Problem::Since)};
}

nlohmann::ordered_json ToJSON(const Problem& p);

using NodeKey = std::pair<std::string, std::string>;  // site, node

struct ProblemInputs {
  const Snapshot* snapshot = nullptr;  // none before the first poll
  std::vector<HostFacts> facts;
  std::vector<probe::NodeInfra> infra;
  std::map<NodeKey, std::uint64_t> infra_hosts;
  std::vector<probe::ServiceProbes> services;
  std::map<std::string, std::uint64_t> pinned;
  const Reports* agents = nullptr;
  const Homes* homes = nullptr;
  Time now{};
};

struct ProblemSet {
  std::vector<Problem> account;   // every kind, with the outdated-agent summary
  std::vector<Problem> per_peer;  // the outdated agents of peers placed on a machine
};

// Pure: the same inputs give the same problems, whatever the order of the maps.
ProblemSet DeriveProblemSet(const ProblemInputs& in);

// The reason a failed probe gives.
std::string ResultReason(const probe::Result& r);

}  // namespace keldra::netbird::view
