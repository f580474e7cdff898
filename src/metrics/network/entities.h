#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::network {

inline constexpr std::string_view kTableName = "network_metrics";

// One row of a host's network history: the send and receive rates of the interfaces that had
// traffic or carry the primary route. Addresses and counters are stored once per host in the
// metric detail store, so a row holds no more than a name and two rates per active interface.
// The column names are the JSON keys.
struct HistoricalNetworkMetric {
  // Nullable because rows of older databases carried no host; the key migration gives them to
  // host 1.
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;  // UTC
  // JSON array of {"name", "speed_kbps_sent", "speed_kbps_recv"} objects; "[]" when no
  // interface qualified.
  std::string Interfaces;
};

// The table of HistoricalNetworkMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::network
