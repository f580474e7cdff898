#pragma once

#include <memory>

#include "lib/log/logger.h"
#include "metrics/cpu/entities.h"
#include "metrics/cpu/repository.h"
#include "metrics/kind/service.h"

namespace keldra::metrics::cpu {

// The CPU kind's service: the generic one, unchanged, named "cpu".
using Service = metrics::kind::KindService<CPUMetric, HistoricalCPUMetric>;

// The collector and repository must outlive the service.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<CPUMetric>& collector,
                                    Repository& repo);

}  // namespace keldra::metrics::cpu
