#include "metrics/network/entities.h"

#include "app/metrics/sample_table.h"
#include "lib/base/timefmt.h"

namespace keldra::metrics::network {
namespace {

using nlohmann::ordered_json;

template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

db::Table Table() {
  return app::metrics::SampleTable(kTableName, "idx_net_host_ts",
                                   {{.name = "interfaces", .type = db::ColumnType::kText}});
}

void to_json(ordered_json& j, const NetworkInterface& i) {
  j = ordered_json::object();
  j["name"] = i.Name;
  j["ips"] = i.IPs;
  j["mac"] = i.Mac;
  j["bytes_sent"] = i.BytesSent;
  j["bytes_recv"] = i.BytesRecv;
  j["packets_sent"] = i.PacketsSent;
  j["packets_recv"] = i.PacketsRecv;
  j["speed_kbps_sent"] = i.SpeedKbpsSent;
  j["speed_kbps_recv"] = i.SpeedKbpsRecv;
  j["is_primary"] = i.IsPrimary;
  j["errin"] = i.Errin;
  j["errout"] = i.Errout;
  j["dropin"] = i.Dropin;
  j["dropout"] = i.Dropout;
}

void to_json(ordered_json& j, const NetworkMetric& m) {
  j = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& i : m.Interfaces) list.push_back(i);
  j["interfaces"] = std::move(list);
}

void to_json(ordered_json& j, const InterfaceRate& r) {
  j = ordered_json{
      {"name", r.Name}, {"speed_kbps_sent", r.SpeedKbpsSent}, {"speed_kbps_recv", r.SpeedKbpsRecv}};
}

void to_json(ordered_json& j, const NetworkHistoryPoint& p) {
  j = ordered_json::object();
  j["timestamp"] = FormatRFC3339(p.Timestamp);
  ordered_json list = ordered_json::array();
  for (const auto& r : p.Interfaces) list.push_back(r);
  j["interfaces"] = std::move(list);
}

void from_json(const nlohmann::json& j, NetworkInterface& i) {
  Get(j, "name", i.Name);
  Get(j, "ips", i.IPs);
  Get(j, "mac", i.Mac);
  Get(j, "bytes_sent", i.BytesSent);
  Get(j, "bytes_recv", i.BytesRecv);
  Get(j, "packets_sent", i.PacketsSent);
  Get(j, "packets_recv", i.PacketsRecv);
  Get(j, "speed_kbps_sent", i.SpeedKbpsSent);
  Get(j, "speed_kbps_recv", i.SpeedKbpsRecv);
  Get(j, "is_primary", i.IsPrimary);
  Get(j, "errin", i.Errin);
  Get(j, "errout", i.Errout);
  Get(j, "dropin", i.Dropin);
  Get(j, "dropout", i.Dropout);
}

void from_json(const nlohmann::json& j, NetworkMetric& m) { Get(j, "interfaces", m.Interfaces); }

void from_json(const nlohmann::json& j, InterfaceRate& r) {
  Get(j, "name", r.Name);
  Get(j, "speed_kbps_sent", r.SpeedKbpsSent);
  Get(j, "speed_kbps_recv", r.SpeedKbpsRecv);
}

}  // namespace keldra::metrics::network
