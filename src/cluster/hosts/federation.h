#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/db/database.h"

// What the bridge between clusters reads of the host registry.
namespace keldra::cluster::hosts {

// The clusters the registry's machines were sent from, each once (none for this site's own rows
// written without one).
Result<std::vector<std::string>> OriginClusters(db::Database& db);
// The pending host changes as a hub's mirror of this site keeps them: their columns as stored,
// without the id.
Result<std::vector<nlohmann::ordered_json>> MirroredPendingChanges(db::Database& db);

}  // namespace keldra::cluster::hosts
