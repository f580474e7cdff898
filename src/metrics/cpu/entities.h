#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"

namespace keldra::metrics::cpu {

inline constexpr std::string_view kTableName = "cpu_metrics";
inline constexpr std::string_view kMetricType = "cpu";

// One CPU sample of a machine, as collected and as exchanged in snapshots, on the live stream
// and in metric batches.
struct CPUMetric {
  double UsagePercent = 0;  // busy share of all logical processors together, 0 to 100
  int Cores = 0;            // logical processors available to the process
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
  double Temperature = 0;  // degrees Celsius; 0 when none was found
  // The processor's identity; empty when unknown.
  std::string VendorID;
  std::string Family;
  std::string Model;
  std::string ModelName;
  double Mhz = 0;
  std::int32_t CacheSize = 0;  // KB
  // Null when no identity is known and in samples read back from storage: flags are never
  // stored.
  std::optional<std::vector<std::string>> Flags;
  std::string Microcode;
  // Cumulative processor time of all processors since boot, in seconds per state; never stored.
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;

  friend bool operator==(const CPUMetric&, const CPUMetric&) = default;
};

// Every member, always, in this order.
nlohmann::ordered_json ToJson(const CPUMetric& m);

// The processor identity of one host, kept once per host in the metric detail store (kind
// "cpu") instead of in every row, and put back onto samples read from storage.
struct CPUIdentity {
  int Cores = 0;
  std::string VendorID;
  std::string Family;
  std::string Model;
  std::string ModelName;
  double Mhz = 0;
  std::int32_t CacheSize = 0;
  std::string Microcode;

  static CPUIdentity From(const CPUMetric& m);
  // Replaces the sample's eight identity members with these.
  void ApplyTo(CPUMetric& m) const;
  // What counts as a change of identity for the detail store: the clock rate, family and model
  // alone are refreshed by the store's periodic rewrite.
  std::string Fingerprint() const;

  friend bool operator==(const CPUIdentity&, const CPUIdentity&) = default;
};

// "cores" always; every other key only when its value is not empty or zero.
void to_json(nlohmann::ordered_json& j, const CPUIdentity& id);
void from_json(const nlohmann::json& j, CPUIdentity& id);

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

// The column names as keys; a row without a host has a null host_id.
nlohmann::ordered_json ToJson(const HistoricalCPUMetric& row);
// ToJson(row).dump(), appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalCPUMetric& row);

// The table of HistoricalCPUMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::cpu
