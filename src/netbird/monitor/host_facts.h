#pragma once

#include <vector>

#include "cluster/hosts/entities.h"
#include "netbird/monitor/matching.h"

namespace keldra::netbird {

// What matching knows of the registry's hosts: each host's own hardware and IPv4 address and its
// name.
std::vector<HostFacts> HostFactsOf(const std::vector<cluster::hosts::Host>& hosts);

}  // namespace keldra::netbird
