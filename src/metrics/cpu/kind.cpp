/*
 * Describes CPU as a metric kind and wires up its running instance. Kind returns a descriptor of
 * table, gauges and batch key, whose build function later calls Build to join temperature reader,
 * collector, repository, service and endpoint. The snapshot part and SnapshotSample share AddTo,
 * so both put a sample under the same "cpu" member.
 */
#include "metrics/cpu/kind.h"

#include "metrics/cpu/handler.h"
#include "metrics/cpu/repository.h"
#include "metrics/history/history.h"
#include "metrics/kind/service_kind.h"

namespace keldra::metrics::cpu {

namespace {

using Built = kind::ServiceKind<CPUMetric, HistoricalCPUMetric, Handler>;

void AddTo(const CPUMetric& sample, nlohmann::ordered_json& payload) {
  payload["cpu"] = metrics::history::RecordJson(sample);
}

// Copies both values unconditionally, so a sample without an identity gives an empty model and
// zero cores.
void AddStatics(const CPUMetric& newest, cluster::hosts::HostStatics& out) {
  out.CPUModel = newest.ModelName;
  out.CPUCores = newest.Cores;
}

std::unique_ptr<kind::Instance> Build(const kind::Deps& deps,
                                      const TemperatureSource& temperatures) {
  // An empty source is allowed and leaves the reader null, which the collector then gets as a null
  // pointer.
  std::shared_ptr<TemperatureReader> reader = temperatures ? temperatures(deps) : nullptr;
  // The collector gets a raw pointer, so the reader has to live as long as it does. The pointer
  // must be taken before the reader is moved into collector_needs below, as it would be null
  // afterwards.
  auto collector = std::make_unique<CPUCollector>(
      deps.logger, CollectorOptions{.roots = deps.roots, .temperatures = reader.get()});
  return std::make_unique<Built>(deps.logger,
                                 Built::Pieces{.collector_needs = std::move(reader),
                                               .collector = std::move(collector),
                                               .repo = std::make_unique<CPURepository>(deps.db),
                                               .new_service = NewService,
                                               .new_part = NewSnapshotPart,
                                               .endpoint = {"/cpu", &Handler::HandleCPUStats},
                                               .statics = AddStatics});
}

std::vector<kind::ExportedFamily> Families() {
  using M = CPUMetric;
  return {
      kind::Gauge<M>("system_cpu_usage_percent", "Current CPU utilization percentage.",
                     [](const M& s) { return s.UsagePercent; }),
      kind::Gauge<M>("system_cpu_load_avg_1", "System load average over 1 minute.",
                     [](const M& s) { return s.LoadAvg1; }),
      kind::Gauge<M>("system_cpu_load_avg_5", "System load average over 5 minutes.",
                     [](const M& s) { return s.LoadAvg5; }),
      kind::Gauge<M>("system_cpu_load_avg_15", "System load average over 15 minutes.",
                     [](const M& s) { return s.LoadAvg15; }),
  };
}

}  // namespace

kind::Descriptor Kind(TemperatureSource temperatures) {
  return {.name = "cpu",
          .tables = {kind::SampleHistory(Table())},
          .checks_machine = true,
          .families = Families(),
          .batch = kind::BatchMember{.key = "cpu", .live = true},
          .build = [temperatures = std::move(temperatures)](const kind::Deps& deps) {
            // The lambda owns the source, so building still works after Kind has returned.
            return Build(deps, temperatures);
          }};
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewServicePart<CPUMetric>("cpu", service, AddTo);
}

std::shared_ptr<const kind::Sample> SnapshotSample(CPUMetric sample) {
  return kind::Sample::Of<CPUMetric>(std::move(sample), AddTo);
}

}  // namespace keldra::metrics::cpu
