#pragma once

#include <mutex>
#include <string>

#include "lib/log/logger.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/kind/service.h"
#include "metrics/memory/entities.h"

namespace keldra::metrics::memory {

// Samples this machine's memory from <proc>/meminfo, read once per collection through a kept
// descriptor. Used memory is MemTotal - MemAvailable (see sys::ToVirtualMemory), so page cache
// the kernel can reclaim does not count as used. Safe for concurrent use.
class MemoryCollector final : public metrics::kind::Collector<MemoryMetric> {
 public:
  MemoryCollector(log::Logger logger, const metrics::kind::Roots& roots);

  Result<MemoryMetric> Collect(const Context& ctx) override;

 private:
  log::Logger logger_;
  metrics::kind::KeptFile meminfo_;
};

}  // namespace keldra::metrics::memory
