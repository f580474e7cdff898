#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/prometheusmetrics/exposition.h"

namespace keldra::app::prometheusmetrics {

// The figures of the latest system sample that the exporter shows. Each block is absent when
// the sample lacked it.
struct CPUFigures {
  double UsagePercent = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
};

struct MemoryFigures {
  double UsagePercent = 0;
  std::uint64_t Used = 0;
  std::uint64_t Total = 0;
};

struct DiskFigures {
  double UsagePercent = 0;
  std::uint64_t Used = 0;
  std::uint64_t Total = 0;
};

struct InterfaceFigures {
  std::string Name;
  std::uint64_t BytesSent = 0;  // totals since the interface came up, not rates
  std::uint64_t BytesRecv = 0;
};

struct GPUFigures {
  std::string Name;
  std::string Kind;
  std::optional<double> UsagePercent;
  std::uint64_t MemoryUsed = 0;
  std::uint64_t MemoryTotal = 0;
};

struct SystemFigures {
  std::optional<CPUFigures> CPU;
  std::optional<MemoryFigures> Memory;
  std::optional<DiskFigures> Disk;
  std::optional<std::vector<InterfaceFigures>> Network;  // interfaces in snapshot order
  std::optional<std::vector<GPUFigures>> GPU;            // devices in snapshot order
};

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
