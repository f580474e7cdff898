#include "metrics/sensors/entities.h"

#include <stdexcept>

#include "lib/base/timefmt.h"

namespace keldra::metrics::sensors {
namespace {

template <typename T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TemperatureStat& s) {
  j = nlohmann::ordered_json{{"sensor_key", s.SensorKey},
                             {"temperature", s.Temperature},
                             {"high", s.High},
                             {"critical", s.Critical}};
}

void to_json(nlohmann::ordered_json& j, const TemperatureMetric& m) {
  j = nlohmann::ordered_json::object();
  j["timestamp"] = FormatRFC3339(m.Timestamp);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : m.Sensors) list.push_back(s);
  j["sensors"] = std::move(list);
}

void from_json(const nlohmann::json& j, TemperatureStat& s) {
  Get(j, "sensor_key", s.SensorKey);
  Get(j, "temperature", s.Temperature);
  Get(j, "high", s.High);
  Get(j, "critical", s.Critical);
}

void from_json(const nlohmann::json& j, TemperatureMetric& m) {
  std::string ts;
  Get(j, "timestamp", ts);
  auto t = ParseRFC3339(ts);
  if (!t) throw std::invalid_argument("timestamp: " + t.error().Message());
  m.Timestamp = *t;
  m.Sensors.clear();
  Get(j, "sensors", m.Sensors);
}

}  // namespace keldra::metrics::sensors
