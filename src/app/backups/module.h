#pragma once

#include "module/entry.h"

// Application backup on the server's side: where the repository is kept, the backup service
// over the Docker view's applications, and its endpoints. The jobs themselves run in the
// deployment controller's helper containers; the server has no task of its own.
namespace keldra::app::backups {

// Its place in the module list: it finds the connector registry's table, cipher and replicated
// writes before it (the cluster repository is a connector row).
module::Entry ModuleEntry();

}  // namespace keldra::app::backups
