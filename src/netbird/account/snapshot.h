#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "netbird/account/client.h"

// The whole NetBird account of one connector, reduced to what the views, matching and problems
// need. Its JSON form is shared by every node (stored and sent in the metric batch), so member
// names and order are a wire format.
namespace keldra::netbird {

struct Peer {
  std::string ID, Name, Hostname, IP, DNSLabel;
  bool Connected = false;
  TimePoint LastSeen{};
  std::string Version, OS;
  bool SSHEnabled = false, LoginExpired = false;
  TimePoint LastLogin{};
  bool LoginExpirationEnabled = false;
  std::vector<GroupRef> Groups;
  std::vector<std::string> MACs;       // lower case, no duplicates
  std::vector<std::string> Addresses;  // local addresses without prefix length
};

struct Group {
  std::string ID, Name;
  std::int64_t PeersCount = 0;
  std::vector<std::string> PeerIDs;
};

struct Router {
  std::string ID, PeerID;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};

struct Resource {
  std::string ID, Name, Type, Address;
  bool Enabled = false;
};

struct Network {
  std::string ID, Name, Description;
  std::vector<Router> Routers;
  std::int64_t ResourcesTotal = 0;
  std::vector<Resource> Resources;  // the first kMaxResources only
  bool Exit = false;                // some resource routes everything
};

struct Route {
  std::string ID, Name, Network;
  std::vector<std::string> Domains;
  std::string PeerID;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};

struct PolicyRule {
  std::vector<std::string> Sources, Destinations;  // group names (ids where unnamed)
  std::string Protocol;
  std::vector<std::string> Ports;
};

struct Policy {
  std::string ID, Name;
  bool Enabled = false;
  std::vector<PolicyRule> Rules;
};

struct ServiceTarget {
  std::string Host;
  std::int64_t Port = 0;
  std::string Protocol;
  bool Enabled = false;
  std::string TargetType, TargetID;
};

struct ProxyService {
  std::string ID, Name, Domain, Mode;
  std::int64_t Port = 0;
  bool Enabled = false;
  std::string Auth;  // "sso", "password", "pin" or "none"
  std::string Status;
  std::vector<ServiceTarget> Targets;
};

struct Snapshot {
  std::string Connector;  // the connector's fingerprint; empty in a test preview
  std::string Endpoint;
  TimePoint UpdatedAt{};
  std::vector<Peer> Peers;
  std::vector<Group> Groups;
  std::vector<Network> Networks;
  std::vector<Route> Routes;
  std::vector<Policy> Policies;
  std::vector<ProxyService> Services;
  bool ServicesAvailable = false;
  std::int64_t LoginExpiration = 0;  // seconds; 0 when switched off
};

inline constexpr std::size_t kMaxResources = 50;

// Reads the account: seven reads at once, then each network's routers and resources (at most four
// networks at a time). Any required read failing fails the whole fetch with that read's error.
Result<Snapshot> Fetch(const Context& ctx, const Client& client);

// SHA-256 of the stored form with the fetch time and every peer's last-seen time zeroed: equal
// for two reads of an account that did not change.
std::string Fingerprint(const Snapshot& s);

nlohmann::ordered_json ToJson(const Snapshot& s);
std::string Serialize(const Snapshot& s);
Result<Snapshot> ParseSnapshot(std::string_view text);

Peer ConvertPeer(const APIPeer& p);
Network ConvertNetwork(const APINetwork& n, const std::vector<APIRouter>& routers,
                       const std::vector<APIResource>& resources);
Policy ConvertPolicy(const APIPolicy& p);
ProxyService ConvertService(const APIService& s);
// Canonical address text of an address with an optional prefix length; empty when it is none.
std::string BareIP(std::string_view text);

}  // namespace keldra::netbird
