#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"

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

// One GPU sample: the busiest adapter's usage (none when no adapter tells) and the adapters,
// discrete ones first, then by name.
struct GPUMetric {
  std::optional<double> UsagePercent;
  std::vector<GPUDevice> GPUs;

  std::string_view GetType() const { return kMetricType; }

  friend bool operator==(const GPUMetric&, const GPUMetric&) = default;
};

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

// The table of HistoricalGPUMetric, keyed by (host_id, timestamp).
db::Table Table();

// usage_percent is always written (null when unknown); the memory, temperature, power and
// source members are left out while they are zero or empty.
void to_json(nlohmann::ordered_json& j, const GPUDevice& d);
void to_json(nlohmann::ordered_json& j, const GPUMetric& m);
void to_json(nlohmann::ordered_json& j, const HistoricalGPUMetric& h);
// The row's json text, appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalGPUMetric& h);
void from_json(const nlohmann::json& j, GPUDevice& d);
void from_json(const nlohmann::json& j, GPUMetric& m);

}  // namespace keldra::metrics::gpu
