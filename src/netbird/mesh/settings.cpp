/*
 * Describes the mesh agent's environment settings: for each its type, default, help text and the
 * RuntimeOptions member it fills.
 */
#include "netbird/mesh/settings.h"

#include <array>

namespace keldra::netbird::mesh {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static, because the returned span points into it. The release address repeats the default of
  // RuntimeOptions::release_base, so change both together.
  static constexpr auto kRows = std::to_array<Setting>({
      {"KELDRA_NETBIRD_AGENT_NETSTACK", kText, "",
       Converted<&NetstackSetting, &RuntimeOptions::netstack>(),
       "\"1\", \"true\", \"yes\" or \"on\" runs this node's NetBird agent in user space (no tun "
       "device, no host network)"},
      {"KELDRA_NETBIRD_RELEASES_URL", kURL,
       "https://github.com/netbirdio/netbird/releases/download",
       Into<&RuntimeOptions::release_base>(),
       "where NetBird client releases are downloaded from (https only)"},
  });
  return kRows;
}

}  // namespace keldra::netbird::mesh
