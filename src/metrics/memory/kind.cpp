/*
 * Describes the memory kind to the rest of the program: its table, gauges, batch member and the
 * builder of its running pieces. The builder creates collector and repository from the given
 * dependencies and names the functions that make the service and the snapshot part. Samples reach
 * a snapshot through one writer, used both by the part and by samples wrapped on their own, so
 * both produce the same member.
 */
#include "metrics/memory/kind.h"

#include "metrics/history/history.h"
#include "metrics/kind/service_kind.h"
#include "metrics/memory/collector.h"
#include "metrics/memory/handler.h"

namespace keldra::metrics::memory {

namespace {

using Built = kind::ServiceKind<MemoryMetric, HistoricalMemoryMetric, Handler>;

void AddTo(const MemoryMetric& sample, nlohmann::ordered_json& payload) {
  payload["memory"] = metrics::history::RecordJson(sample);
}

// Only the total is copied, as it describes the machine and not its current load.
void AddStatics(const MemoryMetric& newest, cluster::hosts::HostStatics& out) {
  out.MemoryTotal = newest.Total;
}

// Gauge values are doubles, which hold byte counts exactly up to 2^53, far above real memory
// sizes.
std::vector<kind::ExportedFamily> Families() {
  using M = MemoryMetric;
  return {
      kind::Gauge<M>("system_memory_usage_percent", "Current memory utilization percentage.",
                     [](const M& s) { return s.UsagePercent; }),
      kind::Gauge<M>("system_memory_used_bytes", "Memory currently in use, in bytes.",
                     [](const M& s) { return static_cast<double>(s.Used); }),
      kind::Gauge<M>("system_memory_total_bytes", "Total physical memory, in bytes.",
                     [](const M& s) { return static_cast<double>(s.Total); }),
  };
}

}  // namespace

kind::Descriptor Kind() {
  return {.name = "memory",
          .tables = {kind::SampleHistory(Table())},
          .families = Families(),
          .batch = kind::BatchMember{.key = "memory", .live = true},
          .build = [](const kind::Deps& deps) {
            // Nothing is built until this runs, and every piece takes what it needs from `deps`,
            // so the descriptor itself holds no running state.
            return std::make_unique<Built>(
                deps.logger, Built::Pieces{.collector = std::make_unique<MemoryCollector>(
                                               deps.logger, deps.roots),
                                           .repo = std::make_unique<MemoryRepository>(deps.db),
                                           .new_service = NewService,
                                           .new_part = NewSnapshotPart,
                                           .endpoint = {"/memory", &Handler::HandleMemoryStats},
                                           .statics = AddStatics});
          }};
}

// No worth_storing filter is passed, so every collected sample is stored. The part keeps a
// reference to the service.
std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewServicePart<MemoryMetric>("memory", service, AddTo);
}

std::shared_ptr<const kind::Sample> SnapshotSample(MemoryMetric sample) {
  return kind::Sample::Of<MemoryMetric>(std::move(sample), AddTo);
}

}  // namespace keldra::metrics::memory
