#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/registry/entities.h"
#include "lib/base/result.h"
#include "netbird/account/snapshot.h"

// The NetBird agents that run on one machine, as the machine's node reports them to the others.
namespace keldra::netbird {

struct EndpointState {
  std::string URL;
  bool Connected = false;
  std::string Error;
};

struct RelayState {
  std::string URI;
  bool Available = false;
  std::string Error;
};

// One remote peer as an agent sees it.
struct AgentPeer {
  std::string Name, FQDN, IP;
  std::string Conn;  // "p2p", "relayed", "idle" or "disconnected"
  std::optional<double> LatencyMs;
  std::optional<std::string> Relay;
};

struct AgentStatus {
  EndpointState Management, Signal;
  std::vector<RelayState> Relays;
  std::vector<AgentPeer> Peers;  // at most kMaxAgentPeers, sorted by name
  TimePoint CheckedAt{};
};

struct Agent {
  std::string Container;  // empty for a native service
  bool Managed = false;   // the agent this node's own mesh membership runs
  std::string Runtime;    // "docker" or "native"
  bool HostNetwork = false;
  std::string Version, IP, FQDN;
  std::string Error;
  std::optional<AgentStatus> Status;
};

struct AgentReport {
  TimePoint At{};
  std::vector<Agent> Agents;
};

inline constexpr std::size_t kMaxAgentPeers = 500;
inline constexpr std::string_view kBuiltInAgentVersion = "0.82.0";

// Reads an agent's "status --json" document; fills Version, IP, FQDN and Status only.
Result<Agent> ParseAgentStatus(std::string_view raw, TimePoint checked_at);

nlohmann::ordered_json ToJson(const AgentReport& r);
Result<AgentReport> ParseAgentReport(std::string_view text);

// 32 hex digits over what matters of the agents: latency, check times, names of the management
// and signal servers do not change it.
std::string AgentsFingerprint(const AgentReport& r);

// The rels:// and rel:// relays of the report's agents, sorted and each once; with a management
// address, only those of agents talking to that management host.
std::vector<std::string> RelayURIs(const AgentReport* report,
                                   const std::vector<std::string>& management);

struct VersionPin {
  std::string Pin;       // the accepted version, or empty
  std::string Rejected;  // the configured value as written when it was refused
};
// The administrator's agent_version of a NetBird connector's config.
VersionPin AgentVersionPin(const connectors::Connector* c);
// The pin, else the account's newest agent version, else the built-in one. Never empty.
std::string UpdateTarget(const connectors::Connector* c, const Snapshot* s);

}  // namespace keldra::netbird
