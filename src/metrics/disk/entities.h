#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::disk {

inline constexpr std::string_view kTableName = "disk_metrics";

// One row of a host's disk history: the primary disk's share in use and its two sizes. The
// per-mount, partition and IO counter lists change rarely and are stored once per host in the
// metric detail store instead of in every row. The history answers use the column names as JSON
// keys.
struct HistoricalDiskMetric {
  // Nullable because rows of older databases carried no host; the key migration gives them to
  // host 1.
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;  // UTC
  double UsagePercent = 0;
  std::uint64_t UsedBytes = 0;   // the sample's used
  std::uint64_t TotalBytes = 0;  // the sample's total
};

// The table of HistoricalDiskMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::disk
