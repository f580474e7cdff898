#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::cpu {

inline constexpr std::string_view kTableName = "cpu_metrics";

// One row of a host's CPU history. Only the figures that change from sample to sample are kept
// here; the processor's identity is stored once per host in the metric detail store, and flags
// and cumulative processor times are not stored at all, so that a day of samples stays small.
// The history answers use the column names as JSON keys.
struct HistoricalCPUMetric {
  // Nullable because rows of older databases carried no host; the key migration gives them to
  // host 1.
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;  // UTC
  double Usage = 0;         // the sample's usage_percent
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  double Temperature = 0;
};

// The table of HistoricalCPUMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::cpu
