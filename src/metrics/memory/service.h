#pragma once

#include <memory>

#include "app/metrics/service.h"
#include "lib/log/logger.h"
#include "metrics/memory/entities.h"
#include "metrics/memory/repository.h"

namespace keldra::metrics::memory {

using Service = app::metrics::KindService<MemoryMetric, HistoricalMemoryMetric>;

// The generic service named "memory", except that GetLatest answers a fresh collection rather
// than the newest stored row: this machine's memory is cheap to read and a stored row lacks the
// cache, buffer and swap figures.
class MemoryService final : public app::metrics::Service<MemoryMetric, HistoricalMemoryMetric> {
 public:
  MemoryService(log::Logger logger, app::metrics::Collector<MemoryMetric>& collector,
                Repository& repo);

  Result<MemoryMetric> GetLatest(const Context& ctx) override;
};

// The collector and repository must outlive the service.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    app::metrics::Collector<MemoryMetric>& collector,
                                    Repository& repo);

}  // namespace keldra::metrics::memory
