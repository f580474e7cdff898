/*
 * Describes the GPU kind to the metrics framework: its table, exported families, batch member and
 * the recipe for its service. When `build` is called, it wires a DrmReader into a Collector and
 * adds the repository, service, snapshot part and endpoint. AddTo and ListsADevice hold the rule
 * that a sample without devices adds nothing to a snapshot.
 */
#include "metrics/gpu/kind.h"

#include "metrics/gpu/collector.h"
#include "metrics/gpu/handler.h"
#include "metrics/history/history.h"
#include "metrics/kind/service_kind.h"

namespace keldra::metrics::gpu {

namespace {

using Built = kind::ServiceKind<GPUMetric, HistoricalGPUMetric, Handler>;

bool ListsADevice(const GPUMetric& sample) { return !sample.GPUs.empty(); }

// Without a device the "gpu" key is absent, not null or an empty object.
void AddTo(const GPUMetric& sample, nlohmann::ordered_json& payload) {
  if (ListsADevice(sample)) payload["gpu"] = metrics::history::RecordJson(sample);
}

// A figure of the dedicated memory of each device that has some.
template <std::uint64_t GPUDevice::*Figure>
void MemorySeries(const GPUMetric& sample, std::vector<kind::Series>& out) {
  // The label is the index in the whole sample, so skipped devices leave gaps. If device 0 has no
  // memory figure and device 1 has one, the series is still labelled "1" and matches the usage
  // family.
  for (std::size_t i = 0; i < sample.GPUs.size(); ++i) {
    const GPUDevice& d = sample.GPUs[i];
    // The total decides for both figures: a device with 0 bytes in use still gets a used series
    // beside its total.
    if (d.MemoryTotal != 0) {
      out.push_back({{std::to_string(i), d.Name}, static_cast<double>(d.*Figure)});
    }
  }
}

// Each device by its position in the sample; a device that reads no usage, or no dedicated
// memory, has no series in that family.
std::vector<kind::ExportedFamily> Families() {
  using M = GPUMetric;
  using kind::Series;
  return {
      kind::Family<M>("system_gpu_usage_percent", "Current GPU utilization percentage.",
                      kind::FamilyType::kGauge, {"gpu", "name", "kind"},
                      [](const M& s, std::vector<Series>& out) {
                        for (std::size_t i = 0; i < s.GPUs.size(); ++i) {
                          const auto& d = s.GPUs[i];
                          // An unknown usage gives no series, whereas a known 0 is exported as 0.
                          if (d.UsagePercent) {
                            out.push_back({{std::to_string(i), d.Name, d.Kind}, *d.UsagePercent});
                          }
                        }
                      }),
      kind::Family<M>("system_gpu_memory_used_bytes", "Dedicated GPU memory in use, in bytes.",
                      kind::FamilyType::kGauge, {"gpu", "name"},
                      &MemorySeries<&GPUDevice::MemoryUsed>),
      kind::Family<M>("system_gpu_memory_total_bytes", "Dedicated GPU memory, in bytes.",
                      kind::FamilyType::kGauge, {"gpu", "name"},
                      &MemorySeries<&GPUDevice::MemoryTotal>),
  };
}

}  // namespace

kind::Descriptor Kind() {
  return {.name = "gpu",
          .tables = {{.table = Table(), .host_rows = kind::kSampleRows, .retained = true}},
          .families = Families(),
          .batch = kind::BatchMember{.key = "gpu", .live = true},
          .build = [](const kind::Deps& deps) {
            // The reader gets the configured sys root, and ownership nests: the collector owns the
            // reader, and the pieces carry the collector and the repository into the built kind.
            return std::make_unique<Built>(
                deps.logger,
                Built::Pieces{.collector = std::make_unique<Collector>(
                                  deps.logger, std::make_unique<DrmReader>(deps.roots.sys)),
                              .repo = NewRepository(deps.db),
                              .new_service = NewService,
                              .new_part = NewSnapshotPart,
                              .endpoint = {"/gpu", &Handler::HandleGPUStats}});
          }};
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewServicePart<GPUMetric>("gpu", service, AddTo, ListsADevice);
}

// Uses the same AddTo as the snapshot part, so a sample wrapped here is written to the payload in
// the same form.
std::shared_ptr<const kind::Sample> SnapshotSample(GPUMetric sample) {
  return kind::Sample::Of<GPUMetric>(std::move(sample), AddTo);
}

}  // namespace keldra::metrics::gpu
