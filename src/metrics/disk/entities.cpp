#include "metrics/disk/entities.h"

#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::disk {
namespace {

using nlohmann::ordered_json;

using metrics::kind::GetMember;
using metrics::kind::GetOptionalMember;
using metrics::kind::ListOrNull;

}  // namespace

db::Table Table() {
  return metrics::kind::SampleTable(kTableName, "idx_disk_host_ts",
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
  j = metrics::kind::SampleRowJson(h.HostID, h.Timestamp);
  j["usage_percent"] = h.UsagePercent;
  j["used_bytes"] = h.UsedBytes;
  j["total_bytes"] = h.TotalBytes;
}

void AppendJson(std::string& out, const HistoricalDiskMetric& h) {
  metrics::kind::OpenSampleRow(out, h.HostID, h.Timestamp);
  metrics::kind::AppendMember(out, "usage_percent", h.UsagePercent);
  metrics::kind::AppendMember(out, "used_bytes", h.UsedBytes);
  metrics::kind::AppendMember(out, "total_bytes", h.TotalBytes);
  out += '}';
}

void from_json(const nlohmann::json& j, PartitionStat& p) {
  GetMember(j, "device", p.Device);
  GetMember(j, "mountpoint", p.Mountpoint);
  GetMember(j, "fstype", p.Fstype);
  GetMember(j, "opts", p.Opts);
}

void from_json(const nlohmann::json& j, UsageStat& u) {
  GetMember(j, "path", u.Path);
  GetMember(j, "fstype", u.Fstype);
  GetMember(j, "total", u.Total);
  GetMember(j, "free", u.Free);
  GetMember(j, "used", u.Used);
  GetMember(j, "used_percent", u.UsedPercent);
  GetMember(j, "inodes_total", u.InodesTotal);
  GetMember(j, "inodes_used", u.InodesUsed);
  GetMember(j, "inodes_free", u.InodesFree);
  GetMember(j, "inodes_used_percent", u.InodesUsedPercent);
}

void from_json(const nlohmann::json& j, IOCounterStat& c) {
  GetMember(j, "name", c.Name);
  GetMember(j, "read_count", c.ReadCount);
  GetMember(j, "merged_read_count", c.MergedReadCount);
  GetMember(j, "write_count", c.WriteCount);
  GetMember(j, "merged_write_count", c.MergedWriteCount);
  GetMember(j, "read_bytes", c.ReadBytes);
  GetMember(j, "write_bytes", c.WriteBytes);
  GetMember(j, "read_time", c.ReadTime);
  GetMember(j, "write_time", c.WriteTime);
  GetMember(j, "iops_in_progress", c.IopsInProgress);
  GetMember(j, "io_time", c.IoTime);
  GetMember(j, "weighted_io", c.WeightedIO);
  GetMember(j, "serial_number", c.SerialNumber);
  GetMember(j, "label", c.Label);
}

void from_json(const nlohmann::json& j, DiskMetric& m) {
  GetMember(j, "total", m.Total);
  GetMember(j, "used", m.Used);
  GetMember(j, "free", m.Free);
  GetMember(j, "usage_percent", m.UsagePercent);
  GetOptionalMember(j, "partitions", m.Partitions);
  GetOptionalMember(j, "mounts", m.Mounts);
  GetOptionalMember(j, "io_counters", m.IOCounters);
}

}  // namespace keldra::metrics::disk
