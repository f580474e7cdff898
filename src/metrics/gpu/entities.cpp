#include "metrics/gpu/entities.h"

#include "app/metrics/sample_table.h"

namespace keldra::metrics::gpu {

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_gpu_host_ts",
                                   {{.name = "usage_percent", .type = db::ColumnType::kReal},
                                    {.name = "memory_used", .type = db::ColumnType::kInteger},
                                    {.name = "memory_total", .type = db::ColumnType::kInteger}});
}

}  // namespace keldra::metrics::gpu
