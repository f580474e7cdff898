/*
 * Declares the move log's key as shared configuration in the given registry and returns the
 * registry's result.
 */
#include "appbackup/server/federation.h"

#include <string>

namespace keldra::appbackup::server {

Status DeclareFederation(cluster::raft::CommandRegistry& registry) {
  return registry.DeclareConfigKey(
      {.Key = std::string(kMovesKey), .Class = cluster::raft::FederationClass::kShared});
}

}  // namespace keldra::appbackup::server
