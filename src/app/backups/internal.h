#pragma once

#include <vector>

#include "cluster/hosts/repository.h"
#include "module/schema.h"

namespace keldra::app::backups {

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables whose rows belong to a host, and how they follow it.
std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables();

}  // namespace keldra::app::backups
