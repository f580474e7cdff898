#pragma once

#include <string_view>

#include "cluster/raft/command_registry.h"
#include "lib/base/result.h"

// How the backups' replicated state crosses between the clusters of a federation: the log of
// application moves is one for all of them, so that a move started on one site is seen on all.
namespace keldra::appbackup::server {

// The cluster configuration key of the move log.
inline constexpr std::string_view kMovesKey = "app_moves";

Status DeclareFederation(cluster::raft::CommandRegistry& registry);

}  // namespace keldra::appbackup::server
