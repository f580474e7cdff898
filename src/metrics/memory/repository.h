#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/metrics/service.h"
#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "metrics/memory/entities.h"

namespace keldra::metrics::memory {

// Stored memory samples: a row per host and time in memory_metrics, nothing else.
class Repository : public app::metrics::Repository<MemoryMetric, HistoricalMemoryMetric> {
 public:
  // Stores a sample with a given time (samples of other hosts arrive with their own).
  virtual Status SaveCurrentMetricAt(const Context& ctx, const MemoryMetric& sample,
                                     std::uint64_t host_id, db::TimePoint at) = 0;
};

class MemoryRepository final : public Repository {
 public:
  // The clock stamps rows saved "now" and ends the history windows.
  explicit MemoryRepository(db::Database& db, const Clock& clock = SystemClock());

  Result<std::vector<HistoricalMemoryMetric>> GetHistoricalMetrics(const Context& ctx,
                                                                   double hours) override;
  Result<std::vector<HistoricalMemoryMetric>> GetHistoricalMetricsByHost(const Context& ctx,
                                                                         std::uint64_t host_id,
                                                                         double hours) override;
  // A sample read back has only what a row keeps: total, used and the percent, with available
  // and free both total - used; every other member is 0.
  Result<MemoryMetric> GetLatestMetric(const Context& ctx) override;
  Result<std::optional<MemoryMetric>> GetLatestMetricByHost(const Context& ctx,
                                                            std::uint64_t host_id) override;
  Status SaveCurrentMetric(const Context& ctx, const MemoryMetric& sample,
                           std::uint64_t host_id) override;
  // A row that exists for the host and time already is kept and no error is reported.
  Status SaveCurrentMetricAt(const Context& ctx, const MemoryMetric& sample, std::uint64_t host_id,
                             db::TimePoint at) override;

 private:
  Result<std::optional<MemoryMetric>> Newest(const Context& ctx,
                                             std::optional<std::uint64_t> host_id);

  db::Database& db_;
  const Clock& clock_;
};

}  // namespace keldra::metrics::memory
