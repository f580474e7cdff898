#pragma once

#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::gateway {

// Renames gateway_blocks.c_id_r to cidr where only the old name exists: older releases stored
// the block's network under a mangled column name. Safe to repeat; a missing table is left alone.
Status RenameGatewayBlockCIDR(db::Session& s);

}  // namespace keldra::gateway
