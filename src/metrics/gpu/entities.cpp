#include "metrics/gpu/entities.h"

#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::gpu {
namespace {

using nlohmann::ordered_json;

using metrics::kind::GetMember;
using metrics::kind::GetOptionalMember;
using metrics::kind::ListJson;
using metrics::kind::OrNull;

}  // namespace

db::Table Table() {
  return metrics::kind::SampleTable(kTableName, "idx_gpu_host_ts",
                                    {{.name = "usage_percent", .type = db::ColumnType::kReal},
                                     {.name = "memory_used", .type = db::ColumnType::kInteger},
                                     {.name = "memory_total", .type = db::ColumnType::kInteger}});
}

void to_json(ordered_json& j, const GPUDevice& d) {
  j = ordered_json::object();
  j["name"] = d.Name;
  j["vendor"] = d.Vendor;
  j["kind"] = d.Kind;
  j["usage_percent"] = OrNull(d.UsagePercent);
  if (d.MemoryUsed != 0) j["memory_used"] = d.MemoryUsed;
  if (d.MemoryTotal != 0) j["memory_total"] = d.MemoryTotal;
  if (d.MemoryShared) j["memory_shared"] = true;
  if (d.TemperatureC != 0) j["temperature_c"] = d.TemperatureC;
  if (d.PowerW != 0) j["power_w"] = d.PowerW;
  if (!d.Source.empty()) j["source"] = d.Source;
}

void to_json(ordered_json& j, const GPUMetric& m) {
  j = ordered_json::object();
  j["usage_percent"] = OrNull(m.UsagePercent);
  j["gpus"] = ListJson(m.GPUs);
}

void to_json(ordered_json& j, const HistoricalGPUMetric& h) {
  j = metrics::kind::SampleRowJson(h.HostID, h.Timestamp);
  j["usage_percent"] = h.UsagePercent;
  j["memory_used"] = h.MemoryUsed;
  j["memory_total"] = h.MemoryTotal;
}

void AppendJson(std::string& out, const HistoricalGPUMetric& h) {
  metrics::kind::OpenSampleRow(out, h.HostID, h.Timestamp);
  metrics::kind::AppendMember(out, "usage_percent", h.UsagePercent);
  metrics::kind::AppendMember(out, "memory_used", h.MemoryUsed);
  metrics::kind::AppendMember(out, "memory_total", h.MemoryTotal);
  out += '}';
}

void from_json(const nlohmann::json& j, GPUDevice& d) {
  GetMember(j, "name", d.Name);
  GetMember(j, "vendor", d.Vendor);
  GetMember(j, "kind", d.Kind);
  GetOptionalMember(j, "usage_percent", d.UsagePercent);
  GetMember(j, "memory_used", d.MemoryUsed);
  GetMember(j, "memory_total", d.MemoryTotal);
  GetMember(j, "memory_shared", d.MemoryShared);
  GetMember(j, "temperature_c", d.TemperatureC);
  GetMember(j, "power_w", d.PowerW);
  GetMember(j, "source", d.Source);
}

void from_json(const nlohmann::json& j, GPUMetric& m) {
  GetOptionalMember(j, "usage_percent", m.UsagePercent);
  GetMember(j, "gpus", m.GPUs);
}

}  // namespace keldra::metrics::gpu
