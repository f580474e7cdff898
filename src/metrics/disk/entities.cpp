#include "metrics/disk/entities.h"

#include "app/metrics/sample_table.h"
#include "lib/base/timefmt.h"

namespace keldra::metrics::disk {
namespace {

using nlohmann::ordered_json;

template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename T>
void GetList(const nlohmann::json& j, const char* key, std::optional<std::vector<T>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<std::vector<T>>();
}

template <typename T>
ordered_json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  ordered_json out = ordered_json::array();
  for (const T& v : *list) out.push_back(v);
  return out;
}

}  // namespace

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_disk_host_ts",
                                   {{.name = "usage_percent", .type = db::ColumnType::kReal},
                                    {.name = "used_bytes", .type = db::ColumnType::kInteger},
                                    {.name = "total_bytes", .type = db::ColumnType::kInteger}});
}

void to_json(ordered_json& j, const PartitionStat& p) {
  j = ordered_json::object();
  j["device"] = p.Device;
  j["mountpoint"] = p.Mountpoint;
  j["fstype"] = p.Fstype;
  j["opts"] = p.Opts;
}

void to_json(ordered_json& j, const UsageStat& u) {
  j = ordered_json::object();
  j["path"] = u.Path;
  j["fstype"] = u.Fstype;
  j["total"] = u.Total;
  j["free"] = u.Free;
  j["used"] = u.Used;
  j["used_percent"] = u.UsedPercent;
  j["inodes_total"] = u.InodesTotal;
  j["inodes_used"] = u.InodesUsed;
  j["inodes_free"] = u.InodesFree;
  j["inodes_used_percent"] = u.InodesUsedPercent;
}

void to_json(ordered_json& j, const IOCounterStat& c) {
  j = ordered_json::object();
  j["name"] = c.Name;
  j["read_count"] = c.ReadCount;
  j["merged_read_count"] = c.MergedReadCount;
  j["write_count"] = c.WriteCount;
  j["merged_write_count"] = c.MergedWriteCount;
  j["read_bytes"] = c.ReadBytes;
  j["write_bytes"] = c.WriteBytes;
  j["read_time"] = c.ReadTime;
  j["write_time"] = c.WriteTime;
  j["iops_in_progress"] = c.IopsInProgress;
  j["io_time"] = c.IoTime;
  j["weighted_io"] = c.WeightedIO;
  j["serial_number"] = c.SerialNumber;
  j["label"] = c.Label;
}

void to_json(ordered_json& j, const DiskMetric& m) {
  j = ordered_json::object();
  j["total"] = m.Total;
  j["used"] = m.Used;
  j["free"] = m.Free;
  j["usage_percent"] = m.UsagePercent;
  j["partitions"] = ListOrNull(m.Partitions);
  j["mounts"] = ListOrNull(m.Mounts);
  j["io_counters"] = ListOrNull(m.IOCounters);
}

void to_json(ordered_json& j, const HistoricalDiskMetric& h) {
  j = ordered_json::object();
  j["host_id"] = h.HostID ? ordered_json(*h.HostID) : ordered_json(nullptr);
  j["timestamp"] = FormatRFC3339(h.Timestamp);
  j["usage_percent"] = h.UsagePercent;
  j["used_bytes"] = h.UsedBytes;
  j["total_bytes"] = h.TotalBytes;
}

void from_json(const nlohmann::json& j, PartitionStat& p) {
  Get(j, "device", p.Device);
  Get(j, "mountpoint", p.Mountpoint);
  Get(j, "fstype", p.Fstype);
  Get(j, "opts", p.Opts);
}

void from_json(const nlohmann::json& j, UsageStat& u) {
  Get(j, "path", u.Path);
  Get(j, "fstype", u.Fstype);
  Get(j, "total", u.Total);
  Get(j, "free", u.Free);
  Get(j, "used", u.Used);
  Get(j, "used_percent", u.UsedPercent);
  Get(j, "inodes_total", u.InodesTotal);
  Get(j, "inodes_used", u.InodesUsed);
  Get(j, "inodes_free", u.InodesFree);
  Get(j, "inodes_used_percent", u.InodesUsedPercent);
}

void from_json(const nlohmann::json& j, IOCounterStat& c) {
  Get(j, "name", c.Name);
  Get(j, "read_count", c.ReadCount);
  Get(j, "merged_read_count", c.MergedReadCount);
  Get(j, "write_count", c.WriteCount);
  Get(j, "merged_write_count", c.MergedWriteCount);
  Get(j, "read_bytes", c.ReadBytes);
  Get(j, "write_bytes", c.WriteBytes);
  Get(j, "read_time", c.ReadTime);
  Get(j, "write_time", c.WriteTime);
  Get(j, "iops_in_progress", c.IopsInProgress);
  Get(j, "io_time", c.IoTime);
  Get(j, "weighted_io", c.WeightedIO);
  Get(j, "serial_number", c.SerialNumber);
  Get(j, "label", c.Label);
}

void from_json(const nlohmann::json& j, DiskMetric& m) {
  Get(j, "total", m.Total);
  Get(j, "used", m.Used);
  Get(j, "free", m.Free);
  Get(j, "usage_percent", m.UsagePercent);
  GetList(j, "partitions", m.Partitions);
  GetList(j, "mounts", m.Mounts);
  GetList(j, "io_counters", m.IOCounters);
}

}  // namespace keldra::metrics::disk
