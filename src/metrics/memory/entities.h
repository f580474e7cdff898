#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::memory {

inline constexpr std::string_view kTableName = "memory_metrics";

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

// The table of HistoricalMemoryMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::memory
