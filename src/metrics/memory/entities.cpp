/*
 * Binds the generic JSON and sample-table templates to the memory types, so that callers use plain
 * functions while the field lists in the header decide keys and order.
 */
#include "metrics/memory/entities.h"

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::memory {

db::Table Table() {
  return metrics::kind::SampleTable<HistoricalMemoryMetric>(kTableName, "idx_mem_host_ts");
}

nlohmann::ordered_json ToJson(const MemoryMetric& m) { return record::ToJson(m); }

nlohmann::ordered_json ToJson(const HistoricalMemoryMetric& row) { return record::ToJson(row); }

void AppendJson(std::string& out, const HistoricalMemoryMetric& row) {
  record::AppendJson(out, row);
}

}  // namespace keldra::metrics::memory
