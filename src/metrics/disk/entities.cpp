#include "metrics/disk/entities.h"

#include <string>

namespace keldra::metrics::disk {

db::Table Table() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTableName),
      .columns = {{.name = "host_id", .type = ColumnType::kInteger},
                  {.name = "timestamp", .type = ColumnType::kTime, .not_null = true},
                  {.name = "usage_percent", .type = ColumnType::kReal},
                  {.name = "used_bytes", .type = ColumnType::kInteger},
                  {.name = "total_bytes", .type = ColumnType::kInteger}},
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_disk_metrics_host_id", .columns = {"host_id"}},
                  {.name = "idx_disk_metrics_timestamp", .columns = {"timestamp"}},
                  {.name = "idx_disk_host_ts", .columns = {"host_id", "timestamp"}}},
  };
}

}  // namespace keldra::metrics::disk
