#include "metrics/kind/sample_table.h"

#include <string>

namespace keldra::metrics::kind {

db::Table SampleTable(std::string_view name, std::string_view composite_index,
                      std::vector<db::Column> columns) {
  const std::string table(name);
  return db::Table{
      .name = table,
      .columns = std::move(columns),
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_" + table + "_host_id", .columns = {"host_id"}},
                  {.name = "idx_" + table + "_timestamp", .columns = {"timestamp"}},
                  {.name = std::string(composite_index), .columns = {"host_id", "timestamp"}}},
      // A host's day is one range of the key: on SQLite it is stored that way too, so that a
      // day view reads a few hundred adjacent pages however many hosts write in between.
      .clustered = true,
  };
}

}  // namespace keldra::metrics::kind
