#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keldra::cluster::raft {

// A word this node advertises to its peers for what a subsystem serves: contributed to the
// module services (`Contribute`) by that subsystem, or by the root for the server's own, and
// advertised as long as its contributor stays.
struct Capability {
  std::string name;
};

// "fwd-hmac", "federation", "fwd-node", "ctl-node", then each contributed word trimmed, once, in
// contribution order. Empty words are passed by.
std::vector<std::string> AdvertisedCapabilities(const std::vector<Capability>& contributed);

// The list this node advertises, asked for at each use; the built-in words alone when absent.
using CapabilityList = std::function<std::vector<std::string>()>;

// The list over what has been contributed to `services` (the module services) at the time of
// each call, so that a subsystem built later is among them and one gone is not. `services`
// outlives the list.
template <class Services>
CapabilityList ContributedCapabilities(const Services& services) {
  return
      [&services] { return AdvertisedCapabilities(services.template Contributions<Capability>()); };
}

// The list `capabilities` gives, or the built-in words alone where there is none.
std::vector<std::string> CapabilitiesOf(const CapabilityList& capabilities);

// The word that carries a node's release among the capabilities it advertises for itself
// ("version=1.4.0"): nodes look for the words they know, so an older one passes it by. Empty
// for an empty release.
std::string VersionCapability(std::string_view version);
// The release a node's advertised capabilities name; empty when they name none.
std::string VersionIn(const std::vector<std::string>& capabilities);

}  // namespace keldra::cluster::raft
