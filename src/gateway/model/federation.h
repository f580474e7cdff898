#pragma once

#include <string>
#include <string_view>

#include "cluster/raft/command_registry.h"
#include "lib/base/result.h"

// How the gateway's records cross between the clusters of a federation: a route stays with its
// site (its hub keeps a copy without credentials in the site's mirror), a block of a public range
// is shared with every site, and of the settings documents the exemption list is shared while
// the others stay with their site.
namespace keldra::gateway {

Status DeclareFederation(cluster::raft::CommandRegistry& registry);

// Whether the address (alone or written as a CIDR block; only the address counts) is a public
// one: not private, loopback, link-local, unspecified, multicast or carrier-grade NAT.
bool CIDRIsPublic(std::string_view text);

// A route's payload (any object) with each credential member that is present emptied; keys come
// out sorted.
Result<std::string> BlankRouteSecrets(std::string_view payload);

}  // namespace keldra::gateway
