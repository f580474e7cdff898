/*
 * Describes the disk kind to the metrics framework: its history table, its gauges, its place in
 * the batch and a function that builds the running parts from the given dependencies. Live
 * snapshots and single samples both go through AddTo, so they have the same form under the "disk"
 * key.
 */
#include "metrics/disk/kind.h"

#include "metrics/disk/collector.h"
#include "metrics/disk/handler.h"
#include "metrics/history/history.h"
#include "metrics/kind/service_kind.h"

namespace keldra::metrics::disk {

namespace {

using Built = kind::ServiceKind<DiskMetric, HistoricalDiskMetric, Handler>;

void AddTo(const DiskMetric& sample, nlohmann::ordered_json& payload) {
  payload["disk"] = metrics::history::RecordJson(sample);
}

// Total belongs to the primary disk; it is a sum over mounts only when no single disk can stand
// for the machine.
void AddStatics(const DiskMetric& newest, cluster::hosts::HostStatics& out) {
  out.DiskTotal = newest.Total;
}

// The casts to double are exact up to 2^53 bytes, which is 8 PiB; larger sizes are rounded.
std::vector<kind::ExportedFamily> Families() {
  using M = DiskMetric;
  return {
      kind::Gauge<M>("system_disk_usage_percent", "Current disk utilization percentage.",
                     [](const M& s) { return s.UsagePercent; }),
      kind::Gauge<M>("system_disk_used_bytes", "Disk space currently in use, in bytes.",
                     [](const M& s) { return static_cast<double>(s.Used); }),
      kind::Gauge<M>("system_disk_total_bytes", "Total disk space, in bytes.",
                     [](const M& s) { return static_cast<double>(s.Total); }),
  };
}

}  // namespace

kind::Descriptor Kind() {
  return {.name = "disk",
          .tables = {kind::SampleHistory(Table())},
          .families = Families(),
          .batch = kind::BatchMember{.key = "disk", .live = true},
          .build = [](const kind::Deps& deps) {
            // The options set neither guard nor clock, so the collector uses the system clock and
            // the process-wide mount guard. A mount found hanging by another user of that guard is
            // then skipped here too.
            return std::make_unique<Built>(
                deps.logger,
                Built::Pieces{.collector = std::make_unique<Collector>(
                                  deps.logger, CollectorOptions{.roots = deps.roots,
                                                                .host_root = deps.host_root}),
                              .repo = NewRepository(deps.db),
                              .new_service = NewService,
                              .new_part = NewSnapshotPart,
                              .endpoint = {"/disk", &Handler::HandleDiskStats},
                              .statics = AddStatics});
          }};
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewServicePart<DiskMetric>("disk", service, AddTo);
}

std::shared_ptr<const kind::Sample> SnapshotSample(DiskMetric sample) {
  return kind::Sample::Of<DiskMetric>(std::move(sample), AddTo);
}

}  // namespace keldra::metrics::disk
