#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/field.h"
#include "netbird/monitor/snapshot.h"

namespace keldra::netbird {

// A peer routing traffic for others: a router of a network or a route, or an exit node when what
// it routes is the default route.
struct Role {
  std::string Kind;  // "router" or "exit"
  std::string Network, NetworkID;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
  std::optional<std::string> ViaGroup;  // none when the router names the peer itself
  std::int64_t Resources = 0;
  std::vector<std::string> Sample;  // at most five examples of what is routed
};
constexpr auto Fields(record::Of<Role>) {
  return std::tuple{record::F("kind", &Role::Kind),
                    record::F("network", &Role::Network),
                    record::F("network_id", &Role::NetworkID),
                    record::F("metric", &Role::Metric),
                    record::F("masquerade", &Role::Masquerade),
                    record::F("enabled", &Role::Enabled),
                    record::F("via_group", &Role::ViaGroup),
                    record::F("resources", &Role::Resources),
                    record::F("sample", &Role::Sample)};
}

nlohmann::ordered_json ToJson(const Role& r);

// The roles of one peer from the snapshot alone: network roles first, then route roles.
std::vector<Role> PeerRoles(const Snapshot* s, std::string_view peer_id);

}  // namespace keldra::netbird
