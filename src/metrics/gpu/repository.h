#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "metrics/detail/store.h"
#include "metrics/gpu/entities.h"
#include "metrics/kind/sample_repository.h"

namespace keldra::metrics::gpu {

inline constexpr std::string_view kDetailKind = "gpu";

using Repository = metrics::kind::StampedRepository<GPUMetric, HistoricalGPUMetric>;

// What decides whether a host's device list changed: names, kinds, usage in bands of 10 and
// memory use in twentieths, so a steady machine's list is written once per 10 minutes while the
// overall usage of every row stays exact.
std::string fingerprint(const std::vector<GPUDevice>& devices);

// Stored GPU samples: one row per host and time in gpu_metrics (only when the overall usage is
// known), and the device list once per host in the metric detail store.
class GPURepository final : public metrics::kind::SampleRepository<GPUMetric, HistoricalGPUMetric> {
 public:
  // The clock stamps rows, times the history window and gates detail writes.
  explicit GPURepository(db::Database& db, const Clock& clock = SystemClock());

  Result<GPUMetric> GetLatestMetric(const Context& ctx) override;
  // The stored device list with the newest row's usage; none when the host has neither.
  Result<std::optional<GPUMetric>> GetLatestMetricByHost(const Context& ctx,
                                                         std::uint64_t host_id) override;
  Status SaveCurrentMetricAt(const Context& ctx, const GPUMetric& sample, std::uint64_t host_id,
                             db::TimePoint at) override;

 private:
  metrics::detail::Store details_;
};

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock = SystemClock());

using Service = metrics::kind::KindService<GPUMetric, HistoricalGPUMetric>;

// The GPU service: the generic metric service named "gpu", adding nothing of its own.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<GPUMetric>& collector,
                                    Repository& repo);

}  // namespace keldra::metrics::gpu
