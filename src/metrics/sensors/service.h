#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "metrics/detail/store.h"
#include "metrics/sensors/entities.h"
#include "metrics/sensors/hwsensors.h"

namespace keldra::metrics::sensors {

// What decides whether a reading changed: each sensor's key and its temperature in 3-degree
// bands (39.1 and 41.9 both fall in band 13, -1 in band -1). The time is not part of it.
std::string fingerprint(const TemperatureMetric& m);

// Takes this machine's reading; never fails (no sensors is an empty reading).
class Collector {
 public:
  Collector(log::Logger logger, Reader& reader, const Clock& clock = SystemClock());
  TemperatureMetric Collect(const Context& ctx);

 private:
  log::Logger logger_;
  Reader& reader_;
  const Clock& clock_;
};

class Service {
 public:
  virtual ~Service() = default;
  // This machine's reading now (within the reader's cache).
  virtual Result<TemperatureMetric> Collect(const Context& ctx) = 0;
  // Stores a reading that another node sent in its metric batch; problems are logged at debug
  // and dropped.
  virtual void IngestRemote(const Context& ctx, std::uint64_t host_id, std::string_view raw) = 0;
  // The reading last stored for a host; none when none was ever stored.
  virtual Result<std::optional<TemperatureMetric>> LatestByHost(const Context& ctx,
                                                                std::uint64_t host_id) = 0;
  // Stores a reading as the host's newest, unless it has no sensors. An unchanged reading (by
  // fingerprint) is written at most once per 10 minutes.
  virtual Status Save(const Context& ctx, const TemperatureMetric& m, std::uint64_t host_id) = 0;
};

class SensorService final : public Service {
 public:
  // `details` must outlive the service.
  SensorService(log::Logger logger, Reader& reader, metrics::detail::Store& details,
                const Clock& clock = SystemClock());

  Result<TemperatureMetric> Collect(const Context& ctx) override;
  void IngestRemote(const Context& ctx, std::uint64_t host_id, std::string_view raw) override;
  Result<std::optional<TemperatureMetric>> LatestByHost(const Context& ctx,
                                                        std::uint64_t host_id) override;
  Status Save(const Context& ctx, const TemperatureMetric& m, std::uint64_t host_id) override;

 private:
  log::Logger logger_;
  Collector collector_;
  metrics::detail::Store& details_;
};

std::unique_ptr<Service> NewService(log::Logger logger, Reader& reader,
                                    metrics::detail::Store& details,
                                    const Clock& clock = SystemClock());

// Decides when this node's reading goes into its outgoing metric batch: a reading with sensors
// whose fingerprint changed, or the same one again 60 s after it was last let through.
class WireGate {
 public:
  static constexpr std::chrono::seconds kResendAfter{60};

  bool ShouldSend(const TemperatureMetric* reading, Clock::TimePoint now);

 private:
  std::mutex mu;
  std::string last;
  Clock::TimePoint at;
};

}  // namespace keldra::metrics::sensors
