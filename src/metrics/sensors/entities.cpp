#include "metrics/sensors/entities.h"

#include <stdexcept>

#include "lib/base/timefmt.h"
#include "metrics/kind/json_fields.h"

namespace keldra::metrics::sensors {
using metrics::kind::GetMember;
using metrics::kind::ListJson;

void to_json(nlohmann::ordered_json& j, const TemperatureStat& s) {
  j = nlohmann::ordered_json{{"sensor_key", s.SensorKey},
                             {"temperature", s.Temperature},
                             {"high", s.High},
                             {"critical", s.Critical}};
}

void to_json(nlohmann::ordered_json& j, const TemperatureMetric& m) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = FormatRFC3339(m.Timestamp);
  j["sensors"] = ListJson(m.Sensors);
}

void from_json(const nlohmann::json& j, TemperatureStat& s) {
  GetMember(j, "sensor_key", s.SensorKey);
  GetMember(j, "temperature", s.Temperature);
  GetMember(j, "high", s.High);
  GetMember(j, "critical", s.Critical);
}

void from_json(const nlohmann::json& j, TemperatureMetric& m) {
  std::string ts;
  GetMember(j, "timestamp", ts);
  auto t = ParseRFC3339(ts);
  if (!t) throw std::invalid_argument("timestamp: " + t.error().Message());
  m.Timestamp = *t;
  m.Sensors.clear();
  GetMember(j, "sensors", m.Sensors);
}

}  // namespace keldra::metrics::sensors
