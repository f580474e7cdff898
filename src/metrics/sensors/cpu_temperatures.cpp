/*
 * Gives the CPU collector the shared reader's sensor list in its own type, keeping key and
 * temperature and dropping both thresholds; a reader error is passed on.
 */
#include "metrics/sensors/cpu_temperatures.h"

namespace keldra::metrics::sensors {

Result<std::vector<cpu::TemperatureReading>> CPUTemperatures::Temperatures(const Context& ctx) {
  auto stats = reader_.Temperatures(ctx);
  if (!stats) return Fail(stats.error());
  std::vector<cpu::TemperatureReading> out;
  out.reserve(stats->size());
  for (Stat& s : *stats) {
    out.push_back({.SensorKey = std::move(s.SensorKey), .Temperature = s.Temperature});
  }
  return out;
}

}  // namespace keldra::metrics::sensors
