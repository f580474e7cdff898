/*
 * Creates the CPU service as the generic metric service over the given collector and repository,
 * with kMetricType as its name.
 */
#include "metrics/cpu/service.h"

namespace keldra::metrics::cpu {

std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<CPUMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<metrics::kind::Service<CPUMetric, HistoricalCPUMetric>>(
      std::move(logger), std::string(kMetricType), collector, repo);
}

}  // namespace keldra::metrics::cpu
