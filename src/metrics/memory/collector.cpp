/*
 * Turns one read of meminfo into a memory sample. Collect reads the text, parses it, derives the
 * virtual memory and swap figures through the sys helpers and copies them into the metric. A
 * failed read or parse is logged and returned as an error, so no partly filled sample gets out.
 */
#include "metrics/memory/collector.h"

#include "lib/sys/meminfo.h"

namespace keldra::metrics::memory {

MemoryCollector::MemoryCollector(log::Logger logger, const metrics::kind::Roots& roots)
    : logger_(std::move(logger)), meminfo_(roots.proc + "/meminfo", 64 * 1024) {}

Result<MemoryMetric> MemoryCollector::Collect(const Context&) {
  logger_.Debug("Collecting memory statistics");
  std::string text;
  // Folding read and parse into one result gives both failures the same log line and the same
  // return below.
  auto info = [&]() -> Result<sys::MemInfo> {
    if (auto st = meminfo_.ReadInto(text); !st) return Fail(st.error());
    return sys::ParseMemInfo(text);
  }();
  if (!info) {
    logger_.Error("Failed to collect memory statistics", {{"error", info.error()}});
    return Fail(info.error());
  }
  // Swap comes from the same file; a host without swap simply reports zeros.
  const sys::VirtualMemory vm = sys::ToVirtualMemory(*info);
  // Both conversions use the same parsed text, so memory and swap figures describe the same
  // moment.
  const sys::SwapMemory swap = sys::ToSwapMemory(*info);
  logger_.Debug("Memory metrics collected successfully",
                {{"total", vm.total}, {"used_percent", vm.used_percent}});
  return MemoryMetric{.Total = vm.total,
                      .Available = vm.available,
                      .Used = vm.used,
                      .UsagePercent = vm.used_percent,
                      .Free = vm.free,
                      .Cached = vm.cached,
                      .Buffers = vm.buffers,
                      .SwapTotal = swap.total,
                      .SwapUsed = swap.used,
                      .Active = vm.active,
                      .Inactive = vm.inactive,
                      .Shared = vm.shared,
                      .SwapFree = swap.free};
}

}  // namespace keldra::metrics::memory
