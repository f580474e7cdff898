#include "metrics/kind/sample_table.h"

#include <string>

namespace keldra::metrics::kind {

db::Table SampleTable(std::string_view name, std::string_view composite_index,
                      std::vector<db::Column> values) {
  const std::string table(name);
  db::Table t{
      .name = table,
      .columns = {{.name = "host_id", .type = db::ColumnType::kInteger},
                  {.name = "timestamp", .type = db::ColumnType::kTime, .not_null = true}},
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_" + table + "_host_id", .columns = {"host_id"}},
                  {.name = "idx_" + table + "_timestamp", .columns = {"timestamp"}},
                  {.name = std::string(composite_index), .columns = {"host_id", "timestamp"}}},
  };
  t.columns.insert(t.columns.end(), std::make_move_iterator(values.begin()),
                   std::make_move_iterator(values.end()));
  return t;
}

}  // namespace keldra::metrics::kind
