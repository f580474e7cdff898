#include "metrics/gpu/entities.h"

#include "app/metrics/sample_table.h"
#include "lib/base/timefmt.h"

namespace keldra::metrics::gpu {
namespace {

using nlohmann::ordered_json;

template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

void GetOptional(const nlohmann::json& j, const char* key, std::optional<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<double>();
}

ordered_json OptionalJson(const std::optional<double>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_gpu_host_ts",
                                   {{.name = "usage_percent", .type = db::ColumnType::kReal},
                                    {.name = "memory_used", .type = db::ColumnType::kInteger},
                                    {.name = "memory_total", .type = db::ColumnType::kInteger}});
}

void to_json(ordered_json& j, const GPUDevice& d) {
  j = ordered_json::object();
  j["name"] = d.Name;
  j["vendor"] = d.Vendor;
  j["kind"] = d.Kind;
  j["usage_percent"] = OptionalJson(d.UsagePercent);
  if (d.MemoryUsed != 0) j["memory_used"] = d.MemoryUsed;
  if (d.MemoryTotal != 0) j["memory_total"] = d.MemoryTotal;
  if (d.MemoryShared) j["memory_shared"] = true;
  if (d.TemperatureC != 0) j["temperature_c"] = d.TemperatureC;
  if (d.PowerW != 0) j["power_w"] = d.PowerW;
  if (!d.Source.empty()) j["source"] = d.Source;
}

void to_json(ordered_json& j, const GPUMetric& m) {
  j = ordered_json::object();
  j["usage_percent"] = OptionalJson(m.UsagePercent);
  ordered_json list = ordered_json::array();
  for (const auto& d : m.GPUs) list.push_back(d);
  j["gpus"] = std::move(list);
}

void to_json(ordered_json& j, const HistoricalGPUMetric& h) {
  j = ordered_json::object();
  j["host_id"] = h.HostID ? ordered_json(*h.HostID) : ordered_json(nullptr);
  j["timestamp"] = FormatRFC3339(h.Timestamp);
  j["usage_percent"] = h.UsagePercent;
  j["memory_used"] = h.MemoryUsed;
  j["memory_total"] = h.MemoryTotal;
}

void from_json(const nlohmann::json& j, GPUDevice& d) {
  Get(j, "name", d.Name);
  Get(j, "vendor", d.Vendor);
  Get(j, "kind", d.Kind);
  GetOptional(j, "usage_percent", d.UsagePercent);
  Get(j, "memory_used", d.MemoryUsed);
  Get(j, "memory_total", d.MemoryTotal);
  Get(j, "memory_shared", d.MemoryShared);
  Get(j, "temperature_c", d.TemperatureC);
  Get(j, "power_w", d.PowerW);
  Get(j, "source", d.Source);
}

void from_json(const nlohmann::json& j, GPUMetric& m) {
  GetOptional(j, "usage_percent", m.UsagePercent);
  Get(j, "gpus", m.GPUs);
}

}  // namespace keldra::metrics::gpu
