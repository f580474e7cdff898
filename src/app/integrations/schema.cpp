#include "app/integrations/module.h"

#include "app/database/migrate.h"
#include "connectors/registry/entities.h"

namespace keldra::app::integrations {

database::Schema Schema() {
  return {database::TablesStep("failed to migrate connectors",
                               {connectors::registry::ConnectorsTable()})};
}

}  // namespace keldra::app::integrations
