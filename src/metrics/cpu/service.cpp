#include "metrics/cpu/service.h"

namespace keldra::metrics::cpu {

std::unique_ptr<Service> NewService(log::Logger logger,
                                    app::metrics::Collector<CPUMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<app::metrics::Service<CPUMetric, HistoricalCPUMetric>>(
      std::move(logger), std::string(kMetricType), collector, repo);
}

}  // namespace keldra::metrics::cpu
