#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/raft/options.h"
#include "lib/base/result.h"

// Bridge settings shared by all the nodes of a cluster: a site's node that ships to the hub
// publishes its uplink in the cluster's configuration, a hub's node its receiving secret, and
// the other nodes take them over, so that whichever node leads runs the same bridge.
namespace keldra::cluster::bridge {

// The uplink as the cluster's configuration holds it: the secret opened, the seeds as stored
// (joined by ","), the mode as stored.
struct StoredUplink {
  std::string Secret, Seeds, Mode;
};

// "push" for "push", "send" and "uplink"; "receive" for "receive" and "hub"; "both" for anything
// else (case and surrounding blanks do not count).
std::string NormalizeMode(std::string_view mode);

// `mode` is the normalised local mode: "push", "receive" or "both".
bool Ships(std::string_view mode, const raft::RaftBridgeConfig& local);
// The configuration keys and values a shipping node must (re)publish; empty when all agree.
// The secret is given in the clear: the caller seals it.
std::vector<std::pair<std::string, std::string>> UplinkToPublish(
    const raft::RaftBridgeConfig& local, const StoredUplink& stored);
// A hub's node with settings of its own: it receives, with a secret to check sites by.
bool Hosts(std::string_view mode, const raft::RaftBridgeConfig& local);
// Whether the stored settings are a site's uplink (a secret and the hub's seeds).
bool StoredShips(const StoredUplink& stored);
// The configuration keys and values a hub's node must (re)publish; empty when all agree. The
// seeds are cleared first, so that no node ever takes the hub's secret for a site's uplink.
// Unless `forced` (an administrator has just saved these settings here), a site's uplink
// published by another node stays: a hub setting left on one node never turns a site around.
std::vector<std::pair<std::string, std::string>> HubToPublish(const raft::RaftBridgeConfig& local,
                                                              const StoredUplink& stored,
                                                              bool forced);
// The settings a node takes over from the stored ones: a hub's receiving secret, else a site's
// uplink. None when there is none to take, the node runs with these settings already, or it
// has settings of its own that it publishes instead (a node that ships, a hub's node); settings
// it took over earlier (`adopted`) follow the stored ones wherever they go.
std::optional<raft::RaftBridgeConfig> SettingsToAdopt(std::string_view mode,
                                                      const raft::RaftBridgeConfig& local,
                                                      bool adopted, const StoredUplink& stored);

// The shared secret travels through the replicated configuration (and its snapshots and
// backups) sealed under the cluster's signing secret, never in the clear.
Result<std::string> SealUplinkSecret(std::string_view cluster_secret, std::string_view secret);
// Opens with the first of the keys that fits.
Result<std::string> OpenUplinkSecret(const std::vector<std::string>& keys, std::string_view sealed);

// What a site does with the key a hub shows (`trusted` is the stored JSON object of trusted
// hub keys by cluster id): a hub is trusted with the key it first showed, and a different key
// under the same cluster id is refused, never taken in its place.
enum class HubKey { kTrustNew, kKnown, kChanged };
HubKey JudgeHubKey(std::string_view trusted, const std::string& hub_cluster_id,
                   const std::string& key);
// The stored object with the hub's key added.
std::string TrustHubKey(std::string_view trusted, const std::string& hub_cluster_id,
                        const std::string& key);

}  // namespace keldra::cluster::bridge
