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

namespace keldra::metrics::disk {

inline constexpr std::string_view kTableName = "disk_metrics";
inline constexpr std::string_view kMetricType = "disk";

// One mounted file system as the sample lists it.
struct PartitionStat {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::string Opts;  // the mount options joined with ","

  friend bool operator==(const PartitionStat&, const PartitionStat&) = default;
};

constexpr auto Fields(record::Of<PartitionStat>) {
  using P = PartitionStat;
  using record::F;
  return std::tuple{F("device", &P::Device), F("mountpoint", &P::Mountpoint),
                    F("fstype", &P::Fstype), F("opts", &P::Opts)};
}

// Space and inodes of one measured mount.
struct UsageStat {
  std::string Path;
  std::string Fstype;
  std::uint64_t Total = 0;
  std::uint64_t Free = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
  std::uint64_t InodesTotal = 0;
  std::uint64_t InodesUsed = 0;
  std::uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;

  friend bool operator==(const UsageStat&, const UsageStat&) = default;
};

constexpr auto Fields(record::Of<UsageStat>) {
  using U = UsageStat;
  using record::F;
  return std::tuple{F("path", &U::Path),
                    F("fstype", &U::Fstype),
                    F("total", &U::Total),
                    F("free", &U::Free),
                    F("used", &U::Used),
                    F("used_percent", &U::UsedPercent),
                    F("inodes_total", &U::InodesTotal),
                    F("inodes_used", &U::InodesUsed),
                    F("inodes_free", &U::InodesFree),
                    F("inodes_used_percent", &U::InodesUsedPercent)};
}

// Cumulative IO counters of one block device.
struct IOCounterStat {
  std::string Name;
  std::uint64_t ReadCount = 0;
  std::uint64_t MergedReadCount = 0;
  std::uint64_t WriteCount = 0;
  std::uint64_t MergedWriteCount = 0;
  std::uint64_t ReadBytes = 0;
  std::uint64_t WriteBytes = 0;
  std::uint64_t ReadTime = 0;
  std::uint64_t WriteTime = 0;
  std::uint64_t IopsInProgress = 0;
  std::uint64_t IoTime = 0;
  std::uint64_t WeightedIO = 0;
  std::string SerialNumber;
  std::string Label;

  friend bool operator==(const IOCounterStat&, const IOCounterStat&) = default;
};

constexpr auto Fields(record::Of<IOCounterStat>) {
  using C = IOCounterStat;
  using record::F;
  return std::tuple{F("name", &C::Name),
                    F("read_count", &C::ReadCount),
                    F("merged_read_count", &C::MergedReadCount),
                    F("write_count", &C::WriteCount),
                    F("merged_write_count", &C::MergedWriteCount),
                    F("read_bytes", &C::ReadBytes),
                    F("write_bytes", &C::WriteBytes),
                    F("read_time", &C::ReadTime),
                    F("write_time", &C::WriteTime),
                    F("iops_in_progress", &C::IopsInProgress),
                    F("io_time", &C::IoTime),
                    F("weighted_io", &C::WeightedIO),
                    F("serial_number", &C::SerialNumber),
                    F("label", &C::Label)};
}

// One disk sample: the primary disk's figures and the lists behind them. A collected sample has
// Partitions and IOCounters (possibly empty) and Mounts absent when no mount qualified; a sample
// read back without its stored detail has all three absent (null in JSON).
struct DiskMetric {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Free = 0;
  double UsagePercent = 0;
  std::optional<std::vector<PartitionStat>> Partitions;
  std::optional<std::vector<UsageStat>> Mounts;
  std::optional<std::vector<IOCounterStat>> IOCounters;

  std::string_view GetType() const { return kMetricType; }

  friend bool operator==(const DiskMetric&, const DiskMetric&) = default;
};

constexpr auto Fields(record::Of<DiskMetric>) {
  using M = DiskMetric;
  using record::F;
  return std::tuple{F("total", &M::Total),
                    F("used", &M::Used),
                    F("free", &M::Free),
                    F("usage_percent", &M::UsagePercent),
                    F("partitions", &M::Partitions),
                    F("mounts", &M::Mounts),
                    F("io_counters", &M::IOCounters)};
}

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

  static std::string_view TableName() { return kTableName; }
  std::string_view GetMetricType() const { return kMetricType; }
  db::TimePoint GetTimestamp() const { return Timestamp; }

  friend bool operator==(const HistoricalDiskMetric&, const HistoricalDiskMetric&) = default;
};

// The columns, and the history answers' keys; a row without a host has a null host_id.
constexpr auto Fields(record::Of<HistoricalDiskMetric>) {
  using H = HistoricalDiskMetric;
  using record::F;
  return std::tuple_cat(
      metrics::kind::SampleKey<H>(),
      std::tuple{F("usage_percent", &H::UsagePercent), F("used_bytes", &H::UsedBytes),
                 F("total_bytes", &H::TotalBytes)});
}

// The table of HistoricalDiskMetric, keyed by (host_id, timestamp).
db::Table Table();

// JSON forms, members in the order the dashboard and other nodes expect.
void to_json(nlohmann::ordered_json& j, const PartitionStat& p);
void to_json(nlohmann::ordered_json& j, const UsageStat& u);
void to_json(nlohmann::ordered_json& j, const IOCounterStat& c);
void to_json(nlohmann::ordered_json& j, const DiskMetric& m);
void to_json(nlohmann::ordered_json& j, const HistoricalDiskMetric& h);
// The row's json text, appended to `out` without building the json value.
void AppendJson(std::string& out, const HistoricalDiskMetric& h);
// Decoding accepts missing members (they keep their zero value), as samples of other nodes and
// older stored documents may lack some.
void from_json(const nlohmann::json& j, PartitionStat& p);
void from_json(const nlohmann::json& j, UsageStat& u);
void from_json(const nlohmann::json& j, IOCounterStat& c);
void from_json(const nlohmann::json& j, DiskMetric& m);

}  // namespace keldra::metrics::disk
