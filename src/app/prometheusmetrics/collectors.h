#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/prometheusmetrics/exposition.h"
#include "metrics/kind/sample.h"

namespace keldra::app::prometheusmetrics {

// The samples of the collection loop's latest snapshot, or nothing before the first collection.
// Called on every scrape: it copies, it never collects.
using SnapshotSource = std::function<std::optional<metrics::kind::Samples>()>;

// The system_ families from the latest snapshot, built fresh at each scrape: every family that
// the metric-kind registry's kinds declare, read from their samples.
class SystemCollector final : public Collector {
 public:
  explicit SystemCollector(SnapshotSource sys) : sys_(std::move(sys)) {}
  void Collect(std::vector<Family>& out) const override;

 private:
  SnapshotSource sys_;
};

// The standard process_ metrics of this process, read from proc_root's "self" files
// ("/proc"): CPU seconds, resident and virtual memory, the virtual memory limit, open and
// maximum descriptors, threads and the start time. A figure that cannot be read is left out.
class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}
  void Collect(std::vector<Family>& out) const override;

 private:
  std::string proc_root_;
};

}  // namespace keldra::app::prometheusmetrics
