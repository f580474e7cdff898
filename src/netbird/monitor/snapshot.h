#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/json.h"
#include "netbird/monitor/client.h"

// The whole NetBird account of one connector, reduced to what the views, matching and problems
// need. Its JSON form is shared by every node (stored and sent in the metric batch), so member
// names and order are a wire format: the field tables below are it.
namespace keldra::netbird {

// Times of the stored form: the zero time is written "0001-01-01T00:00:00Z", and that text, text
// that is no time and a member that is no text all read as the zero time.
struct StoredTime : record::Base {
  static bool Empty(TimePoint t) { return t == TimePoint{}; }
  static record::OrderedJson Json(TimePoint t);
  static void Append(std::string& out, TimePoint t);
  template <typename J>
  static void Get(const J& j, TimePoint& out, std::string_view) {
    out = j.is_string() ? Parse(j.template get_ref<const std::string&>()) : TimePoint{};
  }
  static TimePoint Parse(const std::string& text);
};

template <typename R>
constexpr auto At(std::string_view key, TimePoint R::*member, unsigned flags = 0) {
  return record::F<StoredTime>(key, member, flags);
}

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
constexpr auto Fields(record::Of<Peer>) {
  using record::kOmitEmpty;
  return std::tuple{
      record::F("id", &Peer::ID),
      record::F("name", &Peer::Name),
      record::F("hostname", &Peer::Hostname),
      record::F("ip", &Peer::IP),
      record::F("dns_label", &Peer::DNSLabel),
      record::F("connected", &Peer::Connected),
      At("last_seen", &Peer::LastSeen),
      record::F("version", &Peer::Version),
      record::F("os", &Peer::OS),
      record::F("ssh_enabled", &Peer::SSHEnabled),
      record::F("login_expired", &Peer::LoginExpired),
      At("last_login", &Peer::LastLogin, kOmitEmpty),
      record::F("login_expiration_enabled", &Peer::LoginExpirationEnabled, kOmitEmpty),
      record::F("groups", &Peer::Groups),
      record::F("macs", &Peer::MACs, kOmitEmpty),
      record::F("addresses", &Peer::Addresses, kOmitEmpty),
  };
}

struct Group {
  std::string ID, Name;
  std::int64_t PeersCount = 0;
  std::vector<std::string> PeerIDs;
};
constexpr auto Fields(record::Of<Group>) {
  return std::tuple{record::F("id", &Group::ID), record::F("name", &Group::Name),
                    record::F("peers_count", &Group::PeersCount),
                    record::F("peer_ids", &Group::PeerIDs, record::kOmitEmpty)};
}

struct Router {
  std::string ID, PeerID;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};
constexpr auto Fields(record::Of<Router>) {
  return std::tuple{record::F("id", &Router::ID),
                    record::F("peer_id", &Router::PeerID, record::kOmitEmpty),
                    record::F("peer_groups", &Router::PeerGroups, record::kOmitEmpty),
                    record::F("metric", &Router::Metric),
                    record::F("masquerade", &Router::Masquerade),
                    record::F("enabled", &Router::Enabled)};
}

struct Network {
  std::string ID, Name, Description;
  std::vector<Router> Routers;
  std::int64_t ResourcesTotal = 0;
  std::vector<Resource> Resources;  // the first kMaxResources only
  bool Exit = false;                // some resource routes everything
};
constexpr auto Fields(record::Of<Network>) {
  return std::tuple{record::F("id", &Network::ID),
                    record::F("name", &Network::Name),
                    record::F("description", &Network::Description),
                    record::F("routers", &Network::Routers),
                    record::F("resources_total", &Network::ResourcesTotal),
                    record::F("resources", &Network::Resources),
                    record::F("exit", &Network::Exit)};
}

struct Route {
  std::string ID, Name, Network;
  std::vector<std::string> Domains;
  std::string PeerID;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};
constexpr auto Fields(record::Of<Route>) {
  using record::kOmitEmpty;
  return std::tuple{record::F("id", &Route::ID),
                    record::F("name", &Route::Name),
                    record::F("network", &Route::Network),
                    record::F("domains", &Route::Domains, kOmitEmpty),
                    record::F("peer_id", &Route::PeerID, kOmitEmpty),
                    record::F("peer_groups", &Route::PeerGroups, kOmitEmpty),
                    record::F("metric", &Route::Metric),
                    record::F("masquerade", &Route::Masquerade),
                    record::F("enabled", &Route::Enabled)};
}

struct PolicyRule {
  std::vector<std::string> Sources, Destinations;  // group names (ids where unnamed)
  std::string Protocol;
  std::vector<std::string> Ports;
};
constexpr auto Fields(record::Of<PolicyRule>) {
  return std::tuple{record::F("sources", &PolicyRule::Sources),
                    record::F("destinations", &PolicyRule::Destinations),
                    record::F("protocol", &PolicyRule::Protocol),
                    record::F("ports", &PolicyRule::Ports)};
}

struct Policy {
  std::string ID, Name;
  bool Enabled = false;
  std::vector<PolicyRule> Rules;
};
constexpr auto Fields(record::Of<Policy>) {
  return std::tuple{record::F("id", &Policy::ID), record::F("name", &Policy::Name),
                    record::F("enabled", &Policy::Enabled), record::F("rules", &Policy::Rules)};
}

struct ServiceTarget {
  std::string Host;
  std::int64_t Port = 0;
  std::string Protocol;
  bool Enabled = false;
  std::string TargetType, TargetID;
};
constexpr auto Fields(record::Of<ServiceTarget>) {
  return std::tuple{record::F("host", &ServiceTarget::Host),
                    record::F("port", &ServiceTarget::Port),
                    record::F("protocol", &ServiceTarget::Protocol),
                    record::F("enabled", &ServiceTarget::Enabled),
                    record::F("target_type", &ServiceTarget::TargetType, record::kOmitEmpty),
                    record::F("target_id", &ServiceTarget::TargetID, record::kOmitEmpty)};
}

struct ProxyService {
  std::string ID, Name, Domain, Mode;
  std::int64_t Port = 0;
  bool Enabled = false;
  std::string Auth;  // "sso", "password", "pin" or "none"
  std::string Status;
  std::vector<ServiceTarget> Targets;
};
constexpr auto Fields(record::Of<ProxyService>) {
  return std::tuple{record::F("id", &ProxyService::ID),
                    record::F("name", &ProxyService::Name, record::kOmitEmpty),
                    record::F("domain", &ProxyService::Domain),
                    record::F("mode", &ProxyService::Mode),
                    record::F("port", &ProxyService::Port),
                    record::F("enabled", &ProxyService::Enabled),
                    record::F("auth", &ProxyService::Auth),
                    record::F("status", &ProxyService::Status),
                    record::F("targets", &ProxyService::Targets)};
}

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
constexpr auto Fields(record::Of<Snapshot>) {
  using record::kOmitEmpty;
  return std::tuple{record::F("connector", &Snapshot::Connector),
                    record::F("endpoint", &Snapshot::Endpoint),
                    At("updated_at", &Snapshot::UpdatedAt),
                    record::F("peers", &Snapshot::Peers),
                    record::F("groups", &Snapshot::Groups),
                    record::F("networks", &Snapshot::Networks),
                    record::F("routes", &Snapshot::Routes, kOmitEmpty),
                    record::F("policies", &Snapshot::Policies),
                    record::F("services", &Snapshot::Services),
                    record::F("services_available", &Snapshot::ServicesAvailable),
                    record::F("login_expiration", &Snapshot::LoginExpiration, kOmitEmpty)};
}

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
                       const std::vector<Resource>& resources);
Policy ConvertPolicy(const APIPolicy& p);
ProxyService ConvertService(const ServiceSpec& s);
// Canonical address text of an address with an optional prefix length; empty when it is none.
std::string BareIP(std::string_view text);

}  // namespace keldra::netbird
