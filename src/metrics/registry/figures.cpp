/*
 * Picks the exporter's figures out of a snapshot's samples, looking each sample up by its type, so
 * the order of the samples does not matter. A block is filled only when its sample is found and
 * otherwise stays empty, which lets a reader tell a missing sample from a reading of zero.
 */
#include "metrics/registry/figures.h"

#include "metrics/cpu/entities.h"
#include "metrics/disk/entities.h"
#include "metrics/gpu/entities.h"
#include "metrics/memory/entities.h"
#include "metrics/network/entities.h"

namespace keldra::metrics::registry {

SystemFigures FiguresOf(const kind::Samples& samples) {
  SystemFigures f;
  if (const auto* c = kind::Find<cpu::CPUMetric>(samples)) {
    f.CPU = CPUFigures{.UsagePercent = c->UsagePercent,
                       .LoadAvg1 = c->LoadAvg1,
                       .LoadAvg5 = c->LoadAvg5,
                       .LoadAvg15 = c->LoadAvg15};
  }
  if (const auto* m = kind::Find<memory::MemoryMetric>(samples)) {
    f.Memory = MemoryFigures{.UsagePercent = m->UsagePercent, .Used = m->Used, .Total = m->Total};
  }
  if (const auto* d = kind::Find<disk::DiskMetric>(samples)) {
    f.Disk = DiskFigures{.UsagePercent = d->UsagePercent, .Used = d->Used, .Total = d->Total};
  }
  // The list is made before the loop, so a sample without interfaces gives a present but empty
  // Network. GPU below differs: a sample without devices leaves that block absent.
  if (const auto* n = kind::Find<network::NetworkMetric>(samples)) {
    f.Network.emplace();
    for (const auto& i : n->Interfaces) {
      f.Network->push_back({.Name = i.Name, .BytesSent = i.BytesSent, .BytesRecv = i.BytesRecv});
    }
  }
  if (const auto* g = kind::Find<gpu::GPUMetric>(samples); g && !g->GPUs.empty()) {
    f.GPU.emplace();
    for (const auto& d : g->GPUs) {
      f.GPU->push_back({.Name = d.Name,
                        .Kind = d.Kind,
                        .UsagePercent = d.UsagePercent,
                        .MemoryUsed = d.MemoryUsed,
                        .MemoryTotal = d.MemoryTotal});
    }
  }
  return f;
}

}  // namespace keldra::metrics::registry
