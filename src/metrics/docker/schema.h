#pragma once

#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::metrics::docker {

// Drops a container table of the old shape (no host_id column); the automatic migration makes it
// anew. Runs before the table's own migration.
Status DropLegacyDockerContainerEntities(db::Session& s);

// Drops the container table's foreign key into the metric table, which older releases made and
// which would stop that table being rebuilt under its composite key; safe to repeat.
Status DropContainerForeignKey(db::Session& s);

}  // namespace keldra::metrics::docker
