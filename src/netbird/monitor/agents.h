#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/registry/entities.h"
#include "lib/base/result.h"
#include "lib/record/field.h"
#include "netbird/monitor/snapshot.h"

// The NetBird agents that run on one machine, as the machine's node reports them to the others
// (the "netbird_agents" member of its metric batch, stored as it came). Agents' own status
// documents name the management, signal and relay states as these records do.
namespace keldra::netbird {

struct EndpointState {
  std::string URL;
  bool Connected = false;
  std::string Error;
};
constexpr auto Fields(record::Of<EndpointState>) {
  return std::tuple{record::F("url", &EndpointState::URL),
                    record::F("connected", &EndpointState::Connected),
                    record::F("error", &EndpointState::Error)};
}

struct RelayState {
  std::string URI;
  bool Available = false;
  std::string Error;
};
constexpr auto Fields(record::Of<RelayState>) {
  return std::tuple{record::F("uri", &RelayState::URI),
                    record::F("available", &RelayState::Available),
                    record::F("error", &RelayState::Error)};
}

// One remote peer as an agent sees it.
struct AgentPeer {
  std::string Name, FQDN, IP;
  std::string Conn;  // "p2p", "relayed", "idle" or "disconnected"
  std::optional<double> LatencyMs;
  std::optional<std::string> Relay;
};
constexpr auto Fields(record::Of<AgentPeer>) {
  return std::tuple{record::F("name", &AgentPeer::Name),
                    record::F("fqdn", &AgentPeer::FQDN),
                    record::F("ip", &AgentPeer::IP),
                    record::F("conn", &AgentPeer::Conn),
                    record::F("latency_ms", &AgentPeer::LatencyMs),
                    record::F("relay", &AgentPeer::Relay)};
}

struct AgentStatus {
  EndpointState Management, Signal;
  std::vector<RelayState> Relays;
  std::vector<AgentPeer> Peers;  // at most kMaxAgentPeers, sorted by name
  TimePoint CheckedAt{};
};
constexpr auto Fields(record::Of<AgentStatus>) {
  return std::tuple{
      record::F("management", &AgentStatus::Management), record::F("signal", &AgentStatus::Signal),
      record::F("relays", &AgentStatus::Relays), record::F("peers", &AgentStatus::Peers),
      record::F("checked_at", &AgentStatus::CheckedAt)};
}

struct Agent {
  std::string Container;  // empty for a native service
  bool Managed = false;   // the agent this node's own mesh membership runs
  std::string Runtime;    // "docker" or "native"
  bool HostNetwork = false;
  std::string Version, IP, FQDN;
  std::string Error;
  std::optional<AgentStatus> Status;
};
constexpr auto Fields(record::Of<Agent>) {
  return std::tuple{record::F("container", &Agent::Container),
                    record::F("managed", &Agent::Managed),
                    record::F("runtime", &Agent::Runtime),
                    record::F("host_network", &Agent::HostNetwork, record::kOmitEmpty),
                    record::F("version", &Agent::Version),
                    record::F("ip", &Agent::IP),
                    record::F("fqdn", &Agent::FQDN),
                    record::F("error", &Agent::Error),
                    record::F("status", &Agent::Status)};
}

struct AgentReport {
  TimePoint At{};
  std::vector<Agent> Agents;
};
constexpr auto Fields(record::Of<AgentReport>) {
  return std::tuple{record::F("at", &AgentReport::At), record::F("agents", &AgentReport::Agents)};
}

inline constexpr std::size_t kMaxAgentPeers = 500;
inline constexpr std::string_view kBuiltInAgentVersion = "0.82.0";

// Reads an agent's "status --json" document; fills Version, IP, FQDN and Status only.
Result<Agent> ParseAgentStatus(std::string_view raw, TimePoint checked_at);

nlohmann::ordered_json ToJson(const AgentReport& r);
std::string EncodeAgentReport(const AgentReport& r);
// Reads leniently: a member of another type is left out, never an error.
Result<AgentReport> ParseAgentReport(std::string_view text);

// 32 hex digits over what matters of the agents: latency, check times, names of the management
// and signal servers do not change it.
std::string AgentsFingerprint(const AgentReport& r);

// AgentsFingerprint that remembers the last report it digested: a machine's report is the same
// cycle after cycle while nothing changes, and then no digest runs.
class AgentsFingerprinter {
 public:
  std::string Of(const AgentReport& r);

 private:
  std::mutex mu_;
  std::string print_;
  std::string fingerprint_;
};

// The rels:// and rel:// relays of the report's agents, sorted and each once; with a management
// address, only those of agents talking to that management host.
std::vector<std::string> RelayURIs(const AgentReport* report,
                                   const std::vector<std::string>& management);

struct VersionPin {
  std::string Pin;       // the accepted version, or empty
  std::string Rejected;  // the configured value as written when it was refused
};
// The administrator's agent_version of a NetBird connector's config.
VersionPin AgentVersionPin(const connectors::registry::Connector* c);
// The pin, else the account's newest agent version, else the built-in one. Never empty.
std::string UpdateTarget(const connectors::registry::Connector* c, const Snapshot* s);

}  // namespace keldra::netbird
