/*
 * Lists the steps that bring the metric tables up to date, each with its own failure message: the
 * legacy Docker table goes first, and the keys and row layout are reworked after the tables step.
 */
#include "app/hostmetrics/module.h"

#include "metrics/docker/schema.h"
#include "metrics/registry/registry.h"
#include "metrics/registry/schema.h"
#include "platform/appicons/appicons.h"

namespace keldra::app::hostmetrics {

module::Schema Schema() {
  return {
      {"failed to drop legacy docker_container_entities",
       metrics::docker::DropLegacyDockerContainerEntities},
      module::TablesStep("failed to migrate historical metrics", metrics::registry::Tables()),
      {"failed to migrate metric composite primary keys",
       metrics::registry::MigrateMetricCompositePKs},
      {"failed to store metric rows by host",
       [](db::Session& s) {
         // Takes the same Tables() list as the tables step above, so a table added there reaches
         // both.
         return metrics::registry::ClusterMetricTables(s, metrics::registry::Tables());
       }},
      module::TablesStep("failed to migrate app icon cache",
                         {platform::appicons::IconCacheTable()}),
  };
}

}  // namespace keldra::app::hostmetrics
