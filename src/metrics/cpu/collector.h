#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "lib/sys/cpu_stat.h"
#include "lib/sys/cpuinfo.h"
#include "metrics/cpu/entities.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/kind/service.h"

namespace keldra::metrics::cpu {

// One temperature reading of the machine's sensors.
struct TemperatureReading {
  std::string SensorKey;
  double Temperature = 0;  // degrees Celsius
};

// The machine's temperature sensors, as the sensor reader answers them (its own cache applies).
// The CPU collector picks the processor's temperature from the list.
class TemperatureReader {
 public:
  virtual ~TemperatureReader() = default;
  virtual Result<std::vector<TemperatureReading>> Temperatures(const Context& ctx) = 0;
};

// The processor's temperature among the readings, in their order: the first reading whose key
// names a processor sensor and reads above 0; else the first reading with a generic thermal key,
// whatever it reads; else the first reading when it is plausible (above 0, below 150). 0 when
// nothing fits. Keys are compared in lower case.
double ChooseCPUTemperature(const std::vector<TemperatureReading>& readings,
                            const log::Logger& logger);

// The logical processors this process may run on (its affinity), read once per process.
int AvailableCores();

struct CollectorOptions {
  metrics::kind::Roots roots;
  const Clock* clock = nullptr;  // the system clock when null
  // The processors' temperatures; none when null (the sample's temperature is then 0).
  TemperatureReader* temperatures = nullptr;
  // 0: AvailableCores().
  int cores = 0;
  // Clock ticks per second of /proc/stat (USER_HZ); 0: the system's.
  long ticks_per_second = 0;
};

// Samples this machine's processors from /proc. The busy share is measured between two readings
// of /proc/stat at least 3 s apart (one reading per 3 s however many callers ask), and the
// processor identity is read from /proc/cpuinfo at most every 10 minutes; a stale identity stays
// in use while it cannot be read. Safe for concurrent use.
class CPUCollector final : public metrics::kind::Collector<CPUMetric> {
 public:
  CPUCollector(log::Logger logger, CollectorOptions options);

  Result<CPUMetric> Collect(const Context& ctx) override;

  static constexpr std::chrono::seconds kUsageFor{3};
  static constexpr std::chrono::minutes kIdentityFor{10};

 private:
  // The busy percent, cached; `fresh` receives the /proc/stat reading when one was taken.
  Result<double> UsagePercent(std::optional<sys::CPUTicks>& fresh);
  Result<sys::CPUTicks> ReadTicks();
  std::optional<sys::CPUInfo> Identity();
  void SetTimes(CPUMetric& m, const sys::CPUTicks& t) const;

  log::Logger logger_;
  metrics::kind::Roots roots_;
  const Clock& clock_;
  TemperatureReader* temperatures_;
  int cores_;
  double ticks_per_second_;
  metrics::kind::KeptFile stat_file_;
  metrics::kind::KeptFile loadavg_file_;

  std::mutex mu_;
  std::string stat_buf_;
  std::string load_buf_;  // kept between cycles so that reading /proc/loadavg allocates nothing
  sys::CPUTicks last_ticks_;
  double last_usage_ = 0;
  Clock::TimePoint last_usage_at_;
  bool have_usage_ = false;

  std::mutex info_mu_;
  sys::CPUInfo info_;
  Clock::TimePoint info_at_;
  bool have_info_ = false;
};

}  // namespace keldra::metrics::cpu
