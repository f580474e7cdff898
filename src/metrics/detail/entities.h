#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/field.h"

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

constexpr auto Fields(record::Of<HostMetricDetail>) {
  using D = HostMetricDetail;
  using record::F;
  using record::kKey;
  using record::kNotNull;
  return std::tuple{F("host_id", &D::HostID, kKey | kNotNull), F("kind", &D::Kind, kKey | kNotNull),
                    F("data", &D::Data), F("updated_at", &D::UpdatedAt)};
}

// The table of HostMetricDetail, keyed by (host_id, kind).
db::Table Table();

}  // namespace keldra::metrics::detail
