#pragma once

#include <memory>

#include "app/metrics/service.h"
#include "lib/log/logger.h"
#include "metrics/cpu/entities.h"
#include "metrics/cpu/repository.h"

namespace keldra::metrics::cpu {

// The CPU kind's service: the generic one, unchanged, named "cpu".
using Service = app::metrics::KindService<CPUMetric, HistoricalCPUMetric>;

// The collector and repository must outlive the service.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    app::metrics::Collector<CPUMetric>& collector,
                                    Repository& repo);

}  // namespace keldra::metrics::cpu
