#pragma once

#include "module/schema.h"

namespace keldra::app::netbirdmesh {

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();

}  // namespace keldra::app::netbirdmesh
