#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::cluster::raft {

// Adds a capability this node advertises to its peers: trimmed, once, in registration order.
// Empty names are ignored. Safe from any thread.
void RegisterCapability(std::string_view name);

// "fwd-hmac", "federation", "fwd-node", "ctl-node", then every registered capability in
// registration order.
std::vector<std::string> AdvertisedCapabilities();

// The word that carries a node's release among the capabilities it advertises for itself
// ("version=1.4.0"): nodes look for the words they know, so an older one passes it by. Empty
// for an empty release.
std::string VersionCapability(std::string_view version);
// The release a node's advertised capabilities name; empty when they name none.
std::string VersionIn(const std::vector<std::string>& capabilities);

}  // namespace keldra::cluster::raft
