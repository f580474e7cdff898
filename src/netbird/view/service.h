#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/hosts/repository.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/distribution.h"
#include "netbird/monitor/matching.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/store.h"
#include "netbird/view/rules.h"

namespace keldra::netbird::view {

using nlohmann::ordered_json;

// What the views read. Every field may be absent; the views then show less.
struct ViewDeps {
  // Every host's network detail document (its JSON text) by host id: the interfaces a host's
  // peers may be matched by besides its own addresses.
  std::function<Result<std::map<std::uint64_t, std::string>>(const Context&)> NetworkDetails;
  connectors::registry::Repository* Connectors = nullptr;
  cluster::hosts::Repository* HostRepo = nullptr;
  netbird::Store* Store = nullptr;
  std::function<connectors::registry::PollerView()> PollerInfo;
  probe::Reader* Probes = nullptr;
  std::function<std::string()> Site;
  // The host row of a cluster node.
  std::function<std::optional<std::uint64_t>(const Context&, const std::string& site,
                                             const std::string& node)>
      NodeHost;
  // This node's own peer while it has joined the mesh; empty otherwise.
  std::function<std::string(const Context&)> LocalPeer;
  AgentStore* Agents = nullptr;
  std::function<std::string()> SelfURL;
  std::function<std::string()> NodeID;
  Distribution* Dist = nullptr;
  std::function<Time()> Now;
  // NetBird's hosted service: its management API host and its dashboard origin.
  std::string CloudManagementHost = "api.netbird.io";
  std::string CloudDashboard = "https://app.netbird.io";
};

// The read side of NetBird monitoring. Holds no state between calls: every call reads afresh.
class Service {
 public:
  virtual ~Service() = default;
  // The account page; none without a NetBird connector.
  virtual Result<std::optional<ordered_json>> Account(const Context& ctx) = 0;
  virtual std::string AgentUpdateTarget(const Context& ctx) = 0;
  // A small badge per host on which mesh peers were found.
  virtual Result<std::map<std::uint64_t, ordered_json>> Badges(const Context& ctx) = 0;
  // Infrastructure and service health with the problems; none without a NetBird connector.
  virtual Result<std::optional<ordered_json>> Health(const Context& ctx) = 0;
  virtual Result<std::vector<HostFacts>> HostFactsOf(const Context& ctx) = 0;
  virtual Matches MatchPeersFor(const Context& ctx, const std::vector<Peer>& peers,
                                const std::vector<HostFacts>& facts) = 0;
  // Every machine with its mesh peers and agents.
  virtual Result<ordered_json> Mesh(const Context& ctx) = 0;
  // The NetBird picture of one machine (0: this one); none when nothing is known of it.
  virtual Result<std::optional<ordered_json>> PeerState(const Context& ctx, std::uint64_t host) = 0;
};

std::unique_ptr<Service> NewService(ViewDeps deps);

// The link base of the NetBird dashboard for a connector endpoint: the hosted dashboard for the
// hosted management API, else none.
std::string DashboardBase(std::string_view endpoint, const ViewDeps& deps);

}  // namespace keldra::netbird::view
