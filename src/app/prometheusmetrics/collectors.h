#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/prometheusmetrics/exposition.h"
#include "metrics/registry/figures.h"

namespace keldra::app::prometheusmetrics {

// The figures of the latest system sample that the exporter shows; the metric-kind registry reads
// them from the kinds' samples.
using ::keldra::metrics::registry::CPUFigures;
using ::keldra::metrics::registry::DiskFigures;
using ::keldra::metrics::registry::GPUFigures;
using ::keldra::metrics::registry::InterfaceFigures;
using ::keldra::metrics::registry::MemoryFigures;
using ::keldra::metrics::registry::SystemFigures;

// The latest snapshot of the collection loop, or nothing before the first collection. Called on
// every scrape: it copies, it never collects.
using SnapshotSource = std::function<std::optional<SystemFigures>()>;

// One system_ metric family: name and help text.
struct SystemDesc {
  const char* name;
  const char* help;
  MetricType type;
  std::vector<std::string> labels;
};

// The fifteen system_ descriptions, in their fixed order; built once and shared.
const std::vector<SystemDesc>& SystemDescs();

// The system_ families from the latest snapshot, built fresh at each scrape.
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
