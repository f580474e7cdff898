#include "metrics/gpu/kind.h"

#include "metrics/gpu/collector.h"
#include "metrics/gpu/handler.h"
#include "metrics/host/history.h"
#include "metrics/kind/service_kind.h"

namespace keldra::metrics::gpu {

namespace {

using Built = kind::ServiceKind<GPUMetric, HistoricalGPUMetric, Handler>;

bool ListsADevice(const GPUMetric& sample) { return !sample.GPUs.empty(); }

void AddTo(const GPUMetric& sample, nlohmann::ordered_json& payload) {
  if (ListsADevice(sample)) payload["gpu"] = metrics::host::RecordJson(sample);
}

}  // namespace

kind::Descriptor Kind() {
  return {.name = "gpu",
          .tables = {{.table = Table(), .host_rows = kind::kSampleRows, .retained = true}},
          .build = [](const kind::Deps& deps) {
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

std::shared_ptr<const kind::Sample> SnapshotSample(GPUMetric sample) {
  return kind::Sample::Of<GPUMetric>(std::move(sample), AddTo);
}

}  // namespace keldra::metrics::gpu
