#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/time.h"
#include "lib/record/field.h"

namespace keldra::metrics::sensors {

inline constexpr std::string_view kMetricType = "sensors";
// Temperatures have no table: each host's newest reading is a detail document of this kind.
inline constexpr std::string_view kDetailKind = "sensors";

// One sensor of a reading, degrees Celsius; 0 for a threshold the sensor does not report.
struct TemperatureStat {
  std::string SensorKey;
  double Temperature = 0;
  double High = 0;
  double Critical = 0;

  friend bool operator==(const TemperatureStat&, const TemperatureStat&) = default;
};

constexpr auto Fields(record::Of<TemperatureStat>) {
  using S = TemperatureStat;
  using record::F;
  return std::tuple{F("sensor_key", &S::SensorKey), F("temperature", &S::Temperature),
                    F("high", &S::High), F("critical", &S::Critical)};
}

// One reading of a machine's sensors and when it was taken.
struct TemperatureMetric {
  db::TimePoint Timestamp;
  std::vector<TemperatureStat> Sensors;

  db::TimePoint GetTimestamp() const { return Timestamp; }
  std::string_view GetType() const { return kMetricType; }

  friend bool operator==(const TemperatureMetric&, const TemperatureMetric&) = default;
};

// A reading's time must be there: one without is refused like one whose time does not parse.
struct ReadingTime : record::Codec<db::TimePoint> {
  static void Missing(db::TimePoint& out, std::string_view key) { out = Parse("", key); }
};

constexpr auto Fields(record::Of<TemperatureMetric>) {
  using M = TemperatureMetric;
  using record::F;
  return std::tuple{F<ReadingTime>("timestamp", &M::Timestamp), F("sensors", &M::Sensors)};
}

void to_json(nlohmann::ordered_json& j, const TemperatureStat& s);
void to_json(nlohmann::ordered_json& j, const TemperatureMetric& m);
void from_json(const nlohmann::json& j, TemperatureStat& s);
// Fails (throws, as nlohmann decoders do) on a timestamp that is missing or not RFC 3339.
void from_json(const nlohmann::json& j, TemperatureMetric& m);

}  // namespace keldra::metrics::sensors
