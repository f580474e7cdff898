/*
 * Connects the disk records to the shared table and JSON code, which works from the Fields lists
 * in the header. A member is therefore added or moved there, not here.
 */
#include "metrics/disk/entities.h"

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::disk {

using nlohmann::ordered_json;

db::Table Table() {
  return metrics::kind::SampleTable<HistoricalDiskMetric>(kTableName, "idx_disk_host_ts");
}

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the record types.
void to_json(ordered_json& j, const PartitionStat& p) { j = record::ToJson(p); }
void to_json(ordered_json& j, const UsageStat& u) { j = record::ToJson(u); }
void to_json(ordered_json& j, const IOCounterStat& c) { j = record::ToJson(c); }
void to_json(ordered_json& j, const DiskMetric& m) { j = record::ToJson(m); }
void to_json(ordered_json& j, const HistoricalDiskMetric& h) { j = record::ToJson(h); }

void AppendJson(std::string& out, const HistoricalDiskMetric& h) { record::AppendJson(out, h); }

void from_json(const nlohmann::json& j, PartitionStat& p) { record::FromJson(j, p); }
void from_json(const nlohmann::json& j, UsageStat& u) { record::FromJson(j, u); }
void from_json(const nlohmann::json& j, IOCounterStat& c) { record::FromJson(j, c); }
void from_json(const nlohmann::json& j, DiskMetric& m) { record::FromJson(j, m); }

}  // namespace keldra::metrics::disk
