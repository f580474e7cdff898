#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "platform/tlsca/manager.h"

namespace keldra::app::server {

// Where the names of this node's certificate come from.
struct LeafNameSources {
  // This machine's IPv4 addresses from the host network view; nothing when unknown.
  std::function<std::optional<std::vector<std::string>>(const Context&)> local_ipv4s;
  // Its IPv6 addresses but loopback, the same way.
  std::function<std::optional<std::vector<std::string>>(const Context&)> local_ipv6s;
  // Where the machine's IPv4 addresses are unknown (a container without the host's view): the
  // IPv4 addresses the server's own namespace holds, and whether it held one and gave it up.
  std::function<std::optional<std::vector<std::string>>(const Context&)> own_ipv4s;
  std::function<bool(const Context&, const std::string&)> gave_up_ipv4;
  // The machine's host name; empty when unknown.
  std::function<std::string()> host_name;
  // KELDRA_IPV4.
  std::function<std::string()> ipv4_override;
  // The configured advertise address ("host:port").
  std::function<std::string()> advertise_addr;
  // This node's advertised dashboard URL: the configured one, else one derived from the
  // advertise address.
  std::function<std::string()> dashboard_url;
  // This node's cluster node id; empty without one.
  std::function<std::string()> node_id;
};

// The addresses and names this node's certificate should cover, in the order collected, neither
// filtered nor de-duplicated: every address and name the node may be reached by from the private
// network, of which the manager keeps those the authority's name constraints permit.
platform::tlsca::LeafNames TLSLeafNames(const Context& ctx, const LeafNameSources& sources);

}  // namespace keldra::app::server
