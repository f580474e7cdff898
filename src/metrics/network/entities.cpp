#include "metrics/network/entities.h"

#include "lib/base/timefmt.h"
#include "metrics/kind/json_fields.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::network {
namespace {

using nlohmann::ordered_json;

using metrics::kind::GetMember;
using metrics::kind::ListJson;

}  // namespace

db::Table Table() {
  return metrics::kind::SampleTable(kTableName, "idx_net_host_ts",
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
  j["interfaces"] = ListJson(m.Interfaces);
}

void to_json(ordered_json& j, const InterfaceRate& r) {
  j = ordered_json{
      {"name", r.Name}, {"speed_kbps_sent", r.SpeedKbpsSent}, {"speed_kbps_recv", r.SpeedKbpsRecv}};
}

void to_json(ordered_json& j, const NetworkHistoryPoint& p) {
  j = ordered_json::object();
  j["timestamp"] = FormatRFC3339(p.Timestamp);
  j["interfaces"] = ListJson(p.Interfaces);
}

void AppendJson(std::string& out, const NetworkHistoryPoint& p) {
  out += "{\"timestamp\":";
  metrics::kind::AppendTime(out, p.Timestamp);
  out += ",\"interfaces\":[";
  for (std::size_t i = 0; i < p.Interfaces.size(); ++i) {
    const InterfaceRate& r = p.Interfaces[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    metrics::kind::AppendValue(out, r.Name);
    metrics::kind::AppendMember(out, "speed_kbps_sent", r.SpeedKbpsSent);
    metrics::kind::AppendMember(out, "speed_kbps_recv", r.SpeedKbpsRecv);
    out += '}';
  }
  out += "]}";
}

void from_json(const nlohmann::json& j, NetworkInterface& i) {
  GetMember(j, "name", i.Name);
  GetMember(j, "ips", i.IPs);
  GetMember(j, "mac", i.Mac);
  GetMember(j, "bytes_sent", i.BytesSent);
  GetMember(j, "bytes_recv", i.BytesRecv);
  GetMember(j, "packets_sent", i.PacketsSent);
  GetMember(j, "packets_recv", i.PacketsRecv);
  GetMember(j, "speed_kbps_sent", i.SpeedKbpsSent);
  GetMember(j, "speed_kbps_recv", i.SpeedKbpsRecv);
  GetMember(j, "is_primary", i.IsPrimary);
  GetMember(j, "errin", i.Errin);
  GetMember(j, "errout", i.Errout);
  GetMember(j, "dropin", i.Dropin);
  GetMember(j, "dropout", i.Dropout);
}

void from_json(const nlohmann::json& j, NetworkMetric& m) {
  GetMember(j, "interfaces", m.Interfaces);
}

void from_json(const nlohmann::json& j, InterfaceRate& r) {
  GetMember(j, "name", r.Name);
  GetMember(j, "speed_kbps_sent", r.SpeedKbpsSent);
  GetMember(j, "speed_kbps_recv", r.SpeedKbpsRecv);
}

}  // namespace keldra::metrics::network
