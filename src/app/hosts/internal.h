#pragma once

#include <vector>

#include "module/schema.h"

namespace keldra::app::hosts {

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();
// Its tables that a database switch carries into the new database, parents first.
std::vector<module::CarriedTable> CarriedTables();

}  // namespace keldra::app::hosts
