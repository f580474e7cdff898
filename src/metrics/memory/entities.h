#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/field.h"
#include "metrics/kind/sample_table.h"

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
constexpr auto Fields(record::Of<MemoryMetric>) {
  using M = MemoryMetric;
  using record::F;
  return std::tuple{
      F("total", &M::Total),        F("available", &M::Available),
      F("used", &M::Used),          F("usage_percent", &M::UsagePercent),
      F("free", &M::Free),          F("cached", &M::Cached),
      F("buffers", &M::Buffers),    F("swap_total", &M::SwapTotal),
      F("swap_used", &M::SwapUsed), F("active", &M::Active),
      F("inactive", &M::Inactive),  F("shared", &M::Shared),
      F("swap_free", &M::SwapFree),
  };
}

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

// Sizes stored as 64-bit integers read back as no less than zero.
struct SizeColumn : record::Codec<std::uint64_t> {
  static void Load(const auto& r, std::size_t i, std::string_view column, std::uint64_t& out) {
    long long v = db::OptInt(r, i, column).value_or(0);
    out = v > 0 ? static_cast<std::uint64_t>(v) : 0;
  }
};

// The columns, and the history answers' keys; a row without a host has a null host_id.
constexpr auto Fields(record::Of<HistoricalMemoryMetric>) {
  using H = HistoricalMemoryMetric;
  using record::F;
  return std::tuple_cat(
      metrics::kind::SampleKey<H>(),
      std::tuple{F("usage_percent", &H::UsagePercent), F<SizeColumn>("used_bytes", &H::UsedBytes),
                 F<SizeColumn>("total_bytes", &H::TotalBytes)});
}

nlohmann::ordered_json ToJson(const HistoricalMemoryMetric& row);
// ToJson(row).dump(), appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalMemoryMetric& row);

// The table of HistoricalMemoryMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::memory
