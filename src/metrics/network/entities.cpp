#include "metrics/network/entities.h"

#include "app/metrics/sample_table.h"

namespace keldra::metrics::network {

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_net_host_ts",
                                   {{.name = "interfaces", .type = db::ColumnType::kText}});
}

}  // namespace keldra::metrics::network
