/*
 * Holds the table that ties each bridge variable to its default, its help text, the member of the
 * bridge's record it fills and the setup-file value that goes with it. Callers get a view of the
 * table, not a copy.
 */
#include "cluster/bridge/settings.h"

#include <array>

#include "cluster/bridge/uplink.h"
#include "cluster/raft/options.h"
#include "platform/envvars/names.h"
#include "platform/setup/envfile.h"

namespace keldra::cluster::bridge {

// The mode is the one row that passes through a converter, NormalizeMode, on its way into the
// record; the other three use Into. A new setting needs a row here as well as a member in both
// structures.
std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  using enum HelpSection;
  using platform::setup::ConfigValues;
  using raft::RaftBridgeConfig;
  namespace var = platform::envvars;
  // The bridge's settings read empty from the file until they are set.
  constexpr bool kEmptyUntilSet = true;
  // Static because the returned span points into it; an automatic array would be gone once the
  // function returns.
  static constexpr auto kRows = std::to_array<Setting>({
      {var::kRaftBridgeEnabled, kBool, "false",
       Into<&RaftBridgeConfig::Enabled>().InFile(&ConfigValues::RaftBridgeEnabled, kEmptyUntilSet),
       "Exchange metrics with a peer cluster", kBridge, "Default: false"},
      {var::kRaftBridgeMode, kBridgeMode, "both",
       Converted<&NormalizeMode, &RaftBridgeConfig::Mode>().InFile(&ConfigValues::RaftBridgeMode,
                                                                   kEmptyUntilSet),
       "which way metrics cross the bridge: push, receive or both"},
      {var::kRaftBridgeSharedSecret, kText, "",
       Into<&RaftBridgeConfig::SharedSecret>().InFile(&ConfigValues::RaftBridgeSharedSecret,
                                                      kEmptyUntilSet),
       "HMAC-SHA256 secret shared by the instances of both clusters", kBridge},
      {var::kRaftBridgeRemoteSeeds, kSeeds, "",
       Into<&RaftBridgeConfig::RemoteSeeds>().InFile(&ConfigValues::RaftBridgeRemoteSeeds,
                                                     kEmptyUntilSet),
       "Comma-separated URLs of the peer cluster", kBridge},
  });
  return kRows;
}

}  // namespace keldra::cluster::bridge
