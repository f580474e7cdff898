#pragma once

#include <cstddef>
#include <string_view>

#include "cluster/raft/options.h"
#include "lib/base/result.h"

namespace keldra::cluster::raft {

// Cluster and node ids travel in response headers (X-Raft-Cluster-ID, X-Node-Id), signed
// request headers, the settings file and the consensus log, and are typed into forms: they hold
// letters, digits, '.', '_' and '-' only, start with a letter or digit, and fit the 64
// characters a connector's poller pin can hold.
inline constexpr std::size_t kMaxIdentityLength = 64;

bool ValidIdentity(std::string_view id);

// Refuses an id outside that set, naming the member (`what`, e.g. "node_id") and the rule.
Status CheckIdentity(std::string_view what, std::string_view id);

// Both ids of a configuration, named by their settings (RAFT_CLUSTER_ID, RAFT_NODE_ID); an
// empty node id passes, since some callers fill it in later.
Status CheckIdentity(const RaftConfig& cfg);

}  // namespace keldra::cluster::raft
