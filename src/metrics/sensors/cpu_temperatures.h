#pragma once

#include <vector>

#include "metrics/cpu/collector.h"
#include "metrics/sensors/hwsensors.h"

namespace keldra::metrics::sensors {

// Lets the CPU collector read the processor's temperature through the sensor reader, so that
// both collectors share one cached reading and one bound on a slow sensor source.
class CPUTemperatures final : public cpu::TemperatureReader {
 public:
  explicit CPUTemperatures(Reader& reader) : reader_(reader) {}

  Result<std::vector<cpu::TemperatureReading>> Temperatures(const Context& ctx) override;

 private:
  Reader& reader_;
};

}  // namespace keldra::metrics::sensors
