#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::memory {

inline constexpr std::string_view kTableName = "memory_metrics";
inline constexpr std::string_view kMetricType = "memory";

// One memory sample of a machine, as collected and as exchanged in snapshots, on the live stream
// and in metric batches. Sizes in bytes.
struct MemoryMetric {
  std::uint64_t Total = 0;
  std::uint64_t Available = 0;  // what new work can get without swapping
  std::uint64_t Used = 0;       // Total - Available: reclaimable page cache is not in use
  double UsagePercent = 0;      // Used / Total * 100
  std::uint64_t Free = 0;
  std::uint64_t Cached = 0;
  std::uint64_t Buffers = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapUsed = 0;
  std::uint64_t Active = 0;
  std::uint64_t Inactive = 0;
  std::uint64_t Shared = 0;
  std::uint64_t SwapFree = 0;

  friend bool operator==(const MemoryMetric&, const MemoryMetric&) = default;
};

// Every member, always, in this order.
nlohmann::ordered_json ToJson(const MemoryMetric& m);

// One row of a host's memory history: the share in use and the two sizes it is made of. Cache,
// buffer and swap figures are not kept. The history answers use the column names as JSON keys.
struct HistoricalMemoryMetric {
  // Nullable because rows of older databases carried no host; the key migration gives them to
  // host 1.
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;  // UTC
  double UsagePercent = 0;
  std::uint64_t UsedBytes = 0;   // the sample's used
  std::uint64_t TotalBytes = 0;  // the sample's total
};

// The column names as keys; a row without a host has a null host_id.
nlohmann::ordered_json ToJson(const HistoricalMemoryMetric& row);
// ToJson(row).dump(), appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalMemoryMetric& row);

// The table of HistoricalMemoryMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::memory
