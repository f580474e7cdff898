#include "metrics/network/entities.h"

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::network {

using nlohmann::ordered_json;

db::Table Table() {
  return metrics::kind::SampleTable<HistoricalNetworkMetric>(kTableName, "idx_net_host_ts");
}

void to_json(ordered_json& j, const NetworkInterface& i) { j = record::ToJson(i); }
void to_json(ordered_json& j, const NetworkMetric& m) { j = record::ToJson(m); }
void to_json(ordered_json& j, const InterfaceRate& r) { j = record::ToJson(r); }
void to_json(ordered_json& j, const NetworkHistoryPoint& p) { j = record::ToJson(p); }

void AppendJson(std::string& out, const NetworkHistoryPoint& p) { record::AppendJson(out, p); }

void from_json(const nlohmann::json& j, NetworkInterface& i) { record::FromJson(j, i); }
void from_json(const nlohmann::json& j, NetworkMetric& m) { record::FromJson(j, m); }
void from_json(const nlohmann::json& j, InterfaceRate& r) { record::FromJson(j, r); }

}  // namespace keldra::metrics::network
