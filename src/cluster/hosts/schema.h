#pragma once

#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::cluster::hosts {

// Keeps the index idx_hosts_name on hosts(name) but makes it non-unique: two machines may carry
// one name. Runs after the table's own migration; a missing table is left alone.
Status RelaxHostsNameUniqueIndex(db::Session& s);

}  // namespace keldra::cluster::hosts
