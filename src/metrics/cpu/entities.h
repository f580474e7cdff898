#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/field.h"
#include "metrics/kind/sample_table.h"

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
constexpr auto Fields(record::Of<CPUMetric>) {
  using M = CPUMetric;
  using record::F;
  return std::tuple{
      F("usage_percent", &M::UsagePercent),
      F("cores", &M::Cores),
      F("load_avg_1", &M::LoadAvg1),
      F("load_avg_5", &M::LoadAvg5),
      F("load_avg_15", &M::LoadAvg15),
      F("temperature", &M::Temperature),
      F("vendor_id", &M::VendorID),
      F("family", &M::Family),
      F("model", &M::Model),
      F("model_name", &M::ModelName),
      F("mhz", &M::Mhz),
      F("cache_size", &M::CacheSize),
      F("flags", &M::Flags),
      F("microcode", &M::Microcode),
      F("user", &M::User),
      F("system", &M::System),
      F("idle", &M::Idle),
      F("nice", &M::Nice),
      F("iowait", &M::Iowait),
      F("irq", &M::Irq),
      F("softirq", &M::Softirq),
      F("steal", &M::Steal),
      F("guest", &M::Guest),
      F("guest_nice", &M::GuestNice),
  };
}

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
constexpr auto Fields(record::Of<CPUIdentity>) {
  using I = CPUIdentity;
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("cores", &I::Cores),
      F("vendor_id", &I::VendorID, kOmitEmpty),
      F("family", &I::Family, kOmitEmpty),
      F("model", &I::Model, kOmitEmpty),
      F("model_name", &I::ModelName, kOmitEmpty),
      F("mhz", &I::Mhz, kOmitEmpty),
      F("cache_size", &I::CacheSize, kOmitEmpty),
      F("microcode", &I::Microcode, kOmitEmpty),
  };
}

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

// The columns, and the history answers' keys; a row without a host has a null host_id.
constexpr auto Fields(record::Of<HistoricalCPUMetric>) {
  using H = HistoricalCPUMetric;
  using record::F;
  return std::tuple_cat(metrics::kind::SampleKey<H>(),
                        std::tuple{F("usage", &H::Usage), F("load_avg_1", &H::LoadAvg1),
                                   F("load_avg_5", &H::LoadAvg5), F("load_avg_15", &H::LoadAvg15),
                                   F("temperature", &H::Temperature)});
}

nlohmann::ordered_json ToJson(const HistoricalCPUMetric& row);
// ToJson(row).dump(), appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalCPUMetric& row);

// The table of HistoricalCPUMetric, keyed by (host_id, timestamp).
db::Table Table();

}  // namespace keldra::metrics::cpu
