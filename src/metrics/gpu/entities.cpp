#include "metrics/gpu/entities.h"

#include <string>

namespace keldra::metrics::gpu {

db::Table Table() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTableName),
      .columns = {{.name = "host_id", .type = ColumnType::kInteger},
                  {.name = "timestamp", .type = ColumnType::kTime, .not_null = true},
                  {.name = "usage_percent", .type = ColumnType::kReal},
                  {.name = "memory_used", .type = ColumnType::kInteger},
                  {.name = "memory_total", .type = ColumnType::kInteger}},
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_gpu_metrics_host_id", .columns = {"host_id"}},
                  {.name = "idx_gpu_metrics_timestamp", .columns = {"timestamp"}},
                  {.name = "idx_gpu_host_ts", .columns = {"host_id", "timestamp"}}},
  };
}

}  // namespace keldra::metrics::gpu
