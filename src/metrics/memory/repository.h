#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "metrics/kind/sample_repository.h"
#include "metrics/memory/entities.h"

namespace keldra::metrics::memory {

// Stored memory samples: a row per host and time in memory_metrics, nothing else.
using Repository = metrics::kind::StampedRepository<MemoryMetric, HistoricalMemoryMetric>;

class MemoryRepository final
    : public metrics::kind::SampleRepository<MemoryMetric, HistoricalMemoryMetric> {
 public:
  // The clock stamps rows saved "now" and ends the history windows.
  explicit MemoryRepository(db::Database& db, const Clock& clock = SystemClock());

  // A sample read back has only what a row keeps: total, used and the percent, with available
  // and free both total - used; every other member is 0.
  Result<MemoryMetric> GetLatestMetric(const Context& ctx) override;
  Result<std::optional<MemoryMetric>> GetLatestMetricByHost(const Context& ctx,
                                                            std::uint64_t host_id) override;
  // A row that exists for the host and time already is kept and no error is reported.
  Status SaveCurrentMetricAt(const Context& ctx, const MemoryMetric& sample, std::uint64_t host_id,
                             db::TimePoint at) override;
};

}  // namespace keldra::metrics::memory
