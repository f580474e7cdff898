#pragma once

#include <mutex>
#include <string>

#include "app/metrics/hostfiles.h"
#include "app/metrics/service.h"
#include "lib/log/logger.h"
#include "metrics/memory/entities.h"

namespace keldra::metrics::memory {

// Samples this machine's memory from <proc>/meminfo, read once per collection through a kept
// descriptor. Used memory is MemTotal - MemAvailable (see sys::ToVirtualMemory), so page cache
// the kernel can reclaim does not count as used. Safe for concurrent use.
class MemoryCollector final : public app::metrics::Collector<MemoryMetric> {
 public:
  MemoryCollector(log::Logger logger, const app::metrics::Roots& roots);

  Result<MemoryMetric> Collect(const Context& ctx) override;

 private:
  log::Logger logger_;
  app::metrics::KeptFile meminfo_;
};

}  // namespace keldra::metrics::memory
