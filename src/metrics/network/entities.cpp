#include "metrics/network/entities.h"

namespace keldra::metrics::network {

db::Table Table() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTableName),
      .columns = {{.name = "host_id", .type = ColumnType::kInteger},
                  {.name = "timestamp", .type = ColumnType::kTime, .not_null = true},
                  {.name = "interfaces", .type = ColumnType::kText}},
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_network_metrics_host_id", .columns = {"host_id"}},
                  {.name = "idx_network_metrics_timestamp", .columns = {"timestamp"}},
                  {.name = "idx_net_host_ts", .columns = {"host_id", "timestamp"}}},
  };
}

}  // namespace keldra::metrics::network
