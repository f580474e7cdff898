#include "metrics/detail/entities.h"

namespace keldra::metrics::detail {

db::Table Table() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTableName),
      .columns = {{.name = "host_id", .type = ColumnType::kInteger, .not_null = true},
                  {.name = "kind", .type = ColumnType::kText, .not_null = true},
                  {.name = "data", .type = ColumnType::kText},
                  {.name = "updated_at", .type = ColumnType::kTime}},
      .primary_key = {"host_id", "kind"},
      // Deleting a host removes its documents by host_id alone.
      .indexes = {{.name = "idx_host_metric_details_host_id", .columns = {"host_id"}}},
  };
}

}  // namespace keldra::metrics::detail
