/*
 * Names the generic service with kMetricType and has GetLatest run Collect on each call, so a
 * failed collection is returned to the caller instead of being covered by an older stored row.
 */
#include "metrics/memory/service.h"

namespace keldra::metrics::memory {

MemoryService::MemoryService(log::Logger logger, metrics::kind::Collector<MemoryMetric>& collector,
                             Repository& repo)
    : Service(std::move(logger), std::string(kMetricType), collector, repo) {}

Result<MemoryMetric> MemoryService::GetLatest(const Context& ctx) { return Collect(ctx); }

std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<MemoryMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<MemoryService>(std::move(logger), collector, repo);
}

}  // namespace keldra::metrics::memory
