#include "app/hostmetrics/module.h"

#include "app/database/migrate.h"
#include "metrics/docker/schema.h"
#include "metrics/registry/registry.h"
#include "platform/appicons/appicons.h"

namespace keldra::app::hostmetrics {

database::Schema Schema() {
  return {
      {"failed to drop legacy docker_container_entities",
       metrics::docker::DropLegacyDockerContainerEntities},
      database::TablesStep("failed to migrate historical metrics", metrics::registry::Tables()),
      {"failed to migrate metric composite primary keys",
       database::hand::MigrateMetricCompositePKs},
      {"failed to store metric rows by host",
       [](db::Session& s) {
         return database::hand::ClusterMetricTables(s, metrics::registry::Tables());
       }},
      database::TablesStep("failed to migrate app icon cache",
                           {platform::appicons::IconCacheTable()}),
  };
}

}  // namespace keldra::app::hostmetrics
