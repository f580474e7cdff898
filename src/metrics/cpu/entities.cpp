#include "metrics/cpu/entities.h"

#include <string>

namespace keldra::metrics::cpu {

db::Table Table() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTableName),
      .columns = {{.name = "host_id", .type = ColumnType::kInteger},
                  {.name = "timestamp", .type = ColumnType::kTime, .not_null = true},
                  {.name = "usage", .type = ColumnType::kReal},
                  {.name = "load_avg_1", .type = ColumnType::kReal},
                  {.name = "load_avg_5", .type = ColumnType::kReal},
                  {.name = "load_avg_15", .type = ColumnType::kReal},
                  {.name = "temperature", .type = ColumnType::kReal}},
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_cpu_metrics_host_id", .columns = {"host_id"}},
                  {.name = "idx_cpu_metrics_timestamp", .columns = {"timestamp"}},
                  {.name = "idx_cpu_host_ts", .columns = {"host_id", "timestamp"}}},
  };
}

}  // namespace keldra::metrics::cpu
