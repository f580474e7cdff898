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

}  // namespace keldra::cluster::raft
