#include "metrics/detail/entities.h"

#include "lib/record/row.h"

namespace keldra::metrics::detail {

db::Table Table() {
  return db::Table{
      .name = std::string(kTableName),
      .columns = record::Columns<HostMetricDetail>(),
      .primary_key = record::PrimaryKey<HostMetricDetail>(),
      // Deleting a host removes its documents by host_id alone.
      .indexes = {{.name = "idx_host_metric_details_host_id", .columns = {"host_id"}}},
  };
}

}  // namespace keldra::metrics::detail
