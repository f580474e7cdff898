/*
 * Copies registry hosts into the form that matching reads, leaving out empty addresses, so each
 * host has at most one MAC and one IP candidate.
 */
#include "netbird/monitor/host_facts.h"

namespace keldra::netbird {

std::vector<HostFacts> HostFactsOf(const std::vector<cluster::hosts::Host>& hosts) {
  std::vector<HostFacts> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) {
    HostFacts f{.ID = h.ID, .Name = h.Name, .MAC = h.MacAddress, .LastSeen = h.LastSeen};
    if (!h.MacAddress.empty()) f.MACs.push_back(h.MacAddress);
    if (!h.IPv4.empty()) f.IPs.push_back(h.IPv4);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace keldra::netbird
