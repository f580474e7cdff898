#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"

// The identity a node proposes for itself before the cluster layer runs: host name, IPv4
// address, consensus port, node and cluster ids, and the URL of its API.
namespace keldra::platform::setup {

struct MachineHints {
  std::string suggested_hostname;
  std::string suggested_ipv4;
  std::string suggested_raft_port;
};
nlohmann::ordered_json ToJson(const MachineHints& hints);

// What the hints are read from; the configuration loader fills the settings and the composition
// root the two lookups.
struct HintSources {
  std::string raft_port;    // KELDRA_RAFT_PORT as set
  std::string host_etc;     // HOST_ETC as set
  std::string pinned_ipv4;  // KELDRA_IPV4 as set
  // The host name the operating system reports; empty when it cannot.
  std::function<std::string()> system_hostname;
  // The first IPv4 address of the host's default-route interface; empty when unknown.
  std::function<std::string()> host_primary_ipv4;
};

MachineHints DetectMachineHints(const Context& ctx, const HintSources& sources);
// KELDRA_RAFT_PORT trimmed, else "7000".
std::string defaultRaftPort(std::string_view configured);
std::string hostnameHint(std::string_view host_etc);
// The local address the system picks towards a public address; no datagram is sent.
std::string primaryIPv4Hint();
// The first IPv4 address of an interface that is up and not the loopback, or empty.
std::string interfaceIPv4Hint();
// The host name the operating system reports, or empty.
std::string SystemHostname();

std::string defaultNodeID(std::string_view name);
std::string defaultClusterID(std::string_view name);
// The id of the new cluster a node starts alone after it was in `old` ("c1" gives "c1-3fa9c2",
// and "site-3fa9c2" another "site-…"): never `old`, so the two clusters are told apart
// everywhere their ids are shown or sent.
std::string successorClusterID(std::string_view old);
std::string joinerNodeID(std::string_view hostname);
// "http://host:port" of the advertise host and the listen port (8080 when it has none); empty
// when the advertise address has no host.
std::string deriveJoinerHTTPURL(std::string_view advertise_addr, std::string_view listen_addr);
std::vector<std::string> splitCSV(std::string_view text);
// What the wizard shows when the consensus layer did not start.
std::string raftActivationUserMsg(std::string_view failure, std::string_view bind_addr);

}  // namespace keldra::platform::setup
