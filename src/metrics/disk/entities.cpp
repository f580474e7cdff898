#include "metrics/disk/entities.h"

#include "app/metrics/sample_table.h"

namespace keldra::metrics::disk {

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_disk_host_ts",
                                   {{.name = "usage_percent", .type = db::ColumnType::kReal},
                                    {.name = "used_bytes", .type = db::ColumnType::kInteger},
                                    {.name = "total_bytes", .type = db::ColumnType::kInteger}});
}

}  // namespace keldra::metrics::disk
