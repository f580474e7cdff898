#include "metrics/memory/entities.h"

#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::memory {

db::Table Table() {
  return metrics::kind::SampleTable(kTableName, "idx_mem_host_ts",
                                    {{.name = "usage_percent", .type = db::ColumnType::kReal},
                                     {.name = "used_bytes", .type = db::ColumnType::kInteger},
                                     {.name = "total_bytes", .type = db::ColumnType::kInteger}});
}

nlohmann::ordered_json ToJson(const MemoryMetric& m) {
  nlohmann::ordered_json j;
  j["total"] = m.Total;
  j["available"] = m.Available;
  j["used"] = m.Used;
  j["usage_percent"] = m.UsagePercent;
  j["free"] = m.Free;
  j["cached"] = m.Cached;
  j["buffers"] = m.Buffers;
  j["swap_total"] = m.SwapTotal;
  j["swap_used"] = m.SwapUsed;
  j["active"] = m.Active;
  j["inactive"] = m.Inactive;
  j["shared"] = m.Shared;
  j["swap_free"] = m.SwapFree;
  return j;
}

nlohmann::ordered_json ToJson(const HistoricalMemoryMetric& row) {
  nlohmann::ordered_json j = metrics::kind::SampleRowJson(row.HostID, row.Timestamp);
  j["usage_percent"] = row.UsagePercent;
  j["used_bytes"] = row.UsedBytes;
  j["total_bytes"] = row.TotalBytes;
  return j;
}

void AppendJson(std::string& out, const HistoricalMemoryMetric& row) {
  metrics::kind::OpenSampleRow(out, row.HostID, row.Timestamp);
  metrics::kind::AppendMember(out, "usage_percent", row.UsagePercent);
  metrics::kind::AppendMember(out, "used_bytes", row.UsedBytes);
  metrics::kind::AppendMember(out, "total_bytes", row.TotalBytes);
  out += '}';
}

}  // namespace keldra::metrics::memory
