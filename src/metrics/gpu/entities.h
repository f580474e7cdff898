#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::gpu {

inline constexpr std::string_view kTableName = "gpu_metrics";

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
};

// The table of HistoricalGPUMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::gpu
