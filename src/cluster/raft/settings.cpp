/*
 * Declares the consensus layer's settings as a constant table and supplies the parser for its peer
 * list. Each row ties a variable name, a value type and a default to the RaftConfig field it
 * fills, and adds the help text. Most rows also name a field of the configuration file as a
 * source. The table is handed out as a span, so callers read the rows in place.
 */
#include "cluster/raft/settings.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/options.h"
#include "lib/base/strings.h"
#include "platform/envvars/names.h"
#include "platform/setup/envfile.h"

namespace keldra::cluster::raft {

namespace {

// "id@host:port" items separated by commas; an item without both parts is left out.
std::vector<RaftPeer> ParseRaftPeers(std::string_view value) {
  std::vector<RaftPeer> peers;
  for (const std::string& item : strings::SplitList(value, ",")) {
    // The first '@' separates the parts, so any later one stays in the address. From "id1 @
    // host1:7000,bad,@h:1" only {"id1", "host1:7000"} remains: "bad" has no '@' and "@h:1" has an
    // empty id.
    auto at = item.find('@');
    if (at == std::string::npos) continue;
    RaftPeer peer{std::string(strings::Trim(std::string_view(item).substr(0, at))),
                  std::string(strings::Trim(std::string_view(item).substr(at + 1)))};
    // Checked after trimming, so a part made only of blanks counts as empty. The form of the
    // address is not checked, and repeated ids are kept in order.
    if (peer.ID.empty() || peer.Addr.empty()) continue;
    peers.push_back(std::move(peer));
  }
  return peers;
}

}  // namespace

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  using enum HelpSection;
  using platform::setup::ConfigValues;
  namespace var = platform::envvars;
  // The cluster's settings read empty from the file until they are set.
  constexpr bool kEmptyUntilSet = true;
  // Must be static: the returned span only points at the array, which would otherwise end with the
  // call. to_array deduces the length, so a row can be added without updating a count. The
  // transport key and the peer list have no InFile part, so their rows name no file field.
  static constexpr auto kRows = std::to_array<Setting>({
      {var::kRaftEnabled, kBool, "false",
       Into<&RaftConfig::Enabled>().InFile(&ConfigValues::RaftEnabled, kEmptyUntilSet),
       "Join or form a Raft cluster", kRaft, "Default: false"},
      {var::kRaftClusterID, kTrimmed, "",
       Into<&RaftConfig::ClusterID>().InFile(&ConfigValues::RaftClusterID, kEmptyUntilSet),
       "Cluster identifier, typically \"local\" or \"public\"", kRaft},
      {var::kRaftNodeID, kTrimmed, "",
       Into<&RaftConfig::NodeID>().InFile(&ConfigValues::RaftNodeID, kEmptyUntilSet),
       "Unique identifier of this node", kRaft, "Example: \"local-1\""},
      {var::kRaftBindAddr, kTrimmed, ":7000",
       Into<&RaftConfig::BindAddr>().InFile(&ConfigValues::RaftBindAddr, kEmptyUntilSet),
       "Address the Raft transport listens on", kRaft, "Default: \":7000\""},
      {var::kRaftAdvertiseAddr, kTrimmed, "",
       Into<&RaftConfig::AdvertiseAddr>().InFile(&ConfigValues::RaftAdvertiseAddr, kEmptyUntilSet),
       "Address other nodes use to reach this one", kRaft, "Default: the bind address"},
      {var::kRaftDataDir, kTrimmed, "",
       Into<&RaftConfig::DataDir>().InFile(&ConfigValues::RaftDataDir, kEmptyUntilSet),
       "Directory of the Raft log and snapshots", kRaft, "Default: \"./data/raft\""},
      {var::kRaftBootstrap, kBool, "false",
       Into<&RaftConfig::Bootstrap>().InFile(&ConfigValues::RaftBootstrap, kEmptyUntilSet),
       "Bootstrap a new cluster; true on exactly one node", kRaft, "Default: false"},
      {var::kRaftTransportKey, kTrimmed, "", Into<&RaftConfig::TransportKey>(),
       "Key of the Raft transport, the same on every node", kRaft,
       "Example: the output of \"openssl rand -hex 32\"; a join hands it over"},
      {"RAFT_PEERS", kPeers, "", Converted<&ParseRaftPeers, &RaftConfig::Peers>(),
       "Optional initial peer list", kRaft, "Example: \"id1@host1:port,id2@host2:port\""},
      {var::kRaftAdvertisePublicURL, kURL, "",
       Into<&RaftConfig::AdvertiseURL>().InFile(&ConfigValues::RaftAdvertisePublicURL,
                                                kEmptyUntilSet),
       "URL the cross-cluster bridge advertises for this node", kRaft},
  });
  return kRows;
}

}  // namespace keldra::cluster::raft
