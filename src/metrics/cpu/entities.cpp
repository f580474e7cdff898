#include "metrics/cpu/entities.h"

#include "app/metrics/sample_table.h"

namespace keldra::metrics::cpu {

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_cpu_host_ts",
                                   {{.name = "usage", .type = db::ColumnType::kReal},
                                    {.name = "load_avg_1", .type = db::ColumnType::kReal},
                                    {.name = "load_avg_5", .type = db::ColumnType::kReal},
                                    {.name = "load_avg_15", .type = db::ColumnType::kReal},
                                    {.name = "temperature", .type = db::ColumnType::kReal}});
}

}  // namespace keldra::metrics::cpu
