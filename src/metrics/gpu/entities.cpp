/*
 * Binds the GPU types to the shared record code: table columns and JSON members come from the
 * Fields lists in the header, so a key is renamed or added there.
 */
#include "metrics/gpu/entities.h"

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::gpu {

using nlohmann::ordered_json;

db::Table Table() {
  return metrics::kind::SampleTable<HistoricalGPUMetric>(kTableName, "idx_gpu_host_ts");
}

void to_json(ordered_json& j, const GPUDevice& d) { j = record::ToJson(d); }
void to_json(ordered_json& j, const GPUMetric& m) { j = record::ToJson(m); }
void to_json(ordered_json& j, const HistoricalGPUMetric& h) { j = record::ToJson(h); }

void AppendJson(std::string& out, const HistoricalGPUMetric& h) { record::AppendJson(out, h); }

// GPUDevice needs its own reader because the stored device lists are decoded into it.
void from_json(const nlohmann::json& j, GPUDevice& d) { record::FromJson(j, d); }
void from_json(const nlohmann::json& j, GPUMetric& m) { record::FromJson(j, m); }

}  // namespace keldra::metrics::gpu
