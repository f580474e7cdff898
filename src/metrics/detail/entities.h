#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::detail {

inline constexpr std::string_view kTableName = "host_metric_details";

// The newest detail document of one kind for one host: what a sample carries that does not fit
// its kind's time-series table (the processor's identity, the mounts, the interface list, the
// GPU devices, ...). One row per host and kind, overwritten in place; never a history. The
// column names are the JSON keys.
struct HostMetricDetail {
  std::uint64_t HostID = 0;
  // "cpu", "disk", "network", "gpu", "sensors" or "pbs"; at most 16 characters.
  std::string Kind;
  std::string Data;         // the JSON document
  db::TimePoint UpdatedAt;  // UTC
};

// The table of HostMetricDetail, keyed by (host_id, kind).
db::Table Table();

}  // namespace keldra::metrics::detail
