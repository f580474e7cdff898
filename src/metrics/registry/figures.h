#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/kind/sample.h"

namespace keldra::metrics::registry {

// The figures of a snapshot that the Prometheus exporter shows. Each block is absent when the
// snapshot lacked its kind's sample.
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

// The figures of a snapshot's samples. The GPU block is there only while a device is listed.
SystemFigures FiguresOf(const kind::Samples& samples);

}  // namespace keldra::metrics::registry
