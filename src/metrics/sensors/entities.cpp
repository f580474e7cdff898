/*
 * Hooks the two reading types into nlohmann's conversions, which find these overloads by
 * argument-dependent lookup; the record codec does the work from the header's field lists.
 */
#include "metrics/sensors/entities.h"

#include "lib/record/json.h"

namespace keldra::metrics::sensors {

void to_json(nlohmann::ordered_json& j, const TemperatureStat& s) { j = record::ToJson(s); }

void to_json(nlohmann::ordered_json& j, const TemperatureMetric& m) { j = record::ToJson(m); }

void from_json(const nlohmann::json& j, TemperatureStat& s) { record::FromJson(j, s); }

void from_json(const nlohmann::json& j, TemperatureMetric& m) { record::FromJson(j, m); }

}  // namespace keldra::metrics::sensors
