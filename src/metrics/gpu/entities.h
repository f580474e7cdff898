#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/field.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::gpu {

inline constexpr std::string_view kTableName = "gpu_metrics";
inline constexpr std::string_view kMetricType = "gpu";

// One graphics adapter. Memory figures are dedicated memory for a discrete adapter and the
// shared system memory it uses for an integrated one (MemoryShared).
struct GPUDevice {
  std::string Name;
  std::string Vendor;                  // "amd", "apple", "nvidia", "arm", "intel" or "other"
  std::string Kind;                    // "discrete" or "integrated"
  std::optional<double> UsagePercent;  // 0 to 100; unknown until the reader can tell
  std::uint64_t MemoryUsed = 0;
  std::uint64_t MemoryTotal = 0;
  bool MemoryShared = false;
  double TemperatureC = 0;
  double PowerW = 0;
  std::string Source;  // which reader: "drm" on Linux

  friend bool operator==(const GPUDevice&, const GPUDevice&) = default;
};

// usage_percent is always written (null when unknown); the memory, temperature, power and
// source members are left out while they are zero or empty.
constexpr auto Fields(record::Of<GPUDevice>) {
  using D = GPUDevice;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{F("name", &D::Name),
                    F("vendor", &D::Vendor),
                    F("kind", &D::Kind),
                    F("usage_percent", &D::UsagePercent),
                    F("memory_used", &D::MemoryUsed, kOmitEmpty),
                    F("memory_total", &D::MemoryTotal, kOmitEmpty),
                    F("memory_shared", &D::MemoryShared, kOmitEmpty),
                    F("temperature_c", &D::TemperatureC, kOmitEmpty),
                    F("power_w", &D::PowerW, kOmitEmpty),
                    F("source", &D::Source, kOmitEmpty)};
}

// One GPU sample: the busiest adapter's usage (none when no adapter tells) and the adapters,
// discrete ones first, then by name.
struct GPUMetric {
  std::optional<double> UsagePercent;
  std::vector<GPUDevice> GPUs;

  std::string_view GetType() const { return kMetricType; }

  friend bool operator==(const GPUMetric&, const GPUMetric&) = default;
};

constexpr auto Fields(record::Of<GPUMetric>) {
  using record::F;
  return std::tuple{F("usage_percent", &GPUMetric::UsagePercent), F("gpus", &GPUMetric::GPUs)};
}

// One row of a host's GPU history: the overall utilisation and the memory of all adapters
// together. The device list is stored once per host in the metric detail store. The column names
// are the JSON keys.
struct HistoricalGPUMetric {
  // Nullable like the host column of the other metric tables.
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;  // UTC
  double UsagePercent = 0;
  std::uint64_t MemoryUsed = 0;   // sum over the adapters
  std::uint64_t MemoryTotal = 0;  // sum over the adapters

  static std::string_view TableName() { return kTableName; }
  std::string_view GetMetricType() const { return kMetricType; }
  db::TimePoint GetTimestamp() const { return Timestamp; }

  friend bool operator==(const HistoricalGPUMetric&, const HistoricalGPUMetric&) = default;
};

// The columns, and the history answers' keys; a row without a host has a null host_id.
constexpr auto Fields(record::Of<HistoricalGPUMetric>) {
  using H = HistoricalGPUMetric;
  using record::F;
  return std::tuple_cat(
      metrics::kind::SampleKey<H>(),
      std::tuple{F("usage_percent", &H::UsagePercent), F("memory_used", &H::MemoryUsed),
                 F("memory_total", &H::MemoryTotal)});
}

// The table of HistoricalGPUMetric, keyed by (host_id, timestamp).
db::Table Table();

void to_json(nlohmann::ordered_json& j, const GPUDevice& d);
void to_json(nlohmann::ordered_json& j, const GPUMetric& m);
void to_json(nlohmann::ordered_json& j, const HistoricalGPUMetric& h);
// The row's json text, appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalGPUMetric& h);
void from_json(const nlohmann::json& j, GPUDevice& d);
void from_json(const nlohmann::json& j, GPUMetric& m);

}  // namespace keldra::metrics::gpu
