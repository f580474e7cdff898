#pragma once

#include <memory>

#include "lib/log/logger.h"
#include "metrics/kind/service.h"
#include "metrics/memory/entities.h"
#include "metrics/memory/repository.h"

namespace keldra::metrics::memory {

using Service = metrics::kind::KindService<MemoryMetric, HistoricalMemoryMetric>;

// The generic service named "memory", except that GetLatest answers a fresh collection rather
// than the newest stored row: this machine's memory is cheap to read and a stored row lacks the
// cache, buffer and swap figures.
class MemoryService final : public metrics::kind::Service<MemoryMetric, HistoricalMemoryMetric> {
 public:
  MemoryService(log::Logger logger, metrics::kind::Collector<MemoryMetric>& collector,
                Repository& repo);

  Result<MemoryMetric> GetLatest(const Context& ctx) override;
};

// The collector and repository must outlive the service.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<MemoryMetric>& collector,
                                    Repository& repo);

}  // namespace keldra::metrics::memory
