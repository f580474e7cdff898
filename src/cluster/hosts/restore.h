#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::cluster::hosts {

// What tells this machine apart from every other one in table hosts.
struct MachineIdentity {
  std::string MacAddress;
  std::string SystemHostID;
};

// Gives the rows of table hosts that a snapshot brings this node's own ids before they replace
// the local ones (inside the restore's transaction, while the local rows can still be read).
// Row ids are each node's own: row 1 is the machine the node runs on, and the node's metric
// samples follow its ids. So the row of this machine (its MAC, else its system host id) becomes
// row 1, every other machine keeps the id it had here, and a machine new to this node gets an id
// above any in use. A snapshot without this machine keeps the local row of it as row 1. An empty
// identity falls back to what the local row 1 says.
Status LocalizeRestoredHosts(db::Session& s, nlohmann::json& rows, MachineIdentity self);

}  // namespace keldra::cluster::hosts
