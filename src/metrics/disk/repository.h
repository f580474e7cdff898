#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "lib/record/field.h"
#include "metrics/detail/store.h"
#include "metrics/disk/entities.h"
#include "metrics/kind/sample_repository.h"

namespace keldra::metrics::disk {

inline constexpr std::string_view kDetailKind = "disk";

// Stored disk samples: one row per host and time in disk_metrics, and the host's mounts,
// partitions and IO counters once per host in the metric detail store.
using Repository = metrics::kind::StampedRepository<DiskMetric, HistoricalDiskMetric>;

// What is stored per host: the storage mounts, their partitions and the IO counters, and the
// fingerprint that decides whether they changed enough to be written again.
struct MountDetail {
  std::vector<UsageStat> mounts;
  std::vector<PartitionStat> partitions;
  std::vector<IOCounterStat> io_counters;
  std::string fingerprint;
};

// The stored document: the three lists; the fingerprint is not part of it.
constexpr auto Fields(record::Of<MountDetail>) {
  using D = MountDetail;
  using record::F;
  return std::tuple{F("mounts", &D::mounts), F("partitions", &D::partitions),
                    F("io_counters", &D::io_counters)};
}

// The detail of a sample. Samples of other nodes are filtered like this node's own. The
// fingerprint holds each mount's path, size and whole used percent and the IO device names, so
// that counters moving on do not cause a write.
MountDetail NewMountDetail(const DiskMetric& sample);
nlohmann::ordered_json ToJson(const MountDetail& detail);
// Reads a stored document back; the fingerprint stays empty.
void from_json(const nlohmann::json& j, MountDetail& detail);

class DiskRepository final
    : public metrics::kind::SampleRepository<DiskMetric, HistoricalDiskMetric> {
 public:
  // The clock stamps rows, times the history window and gates detail writes.
  explicit DiskRepository(db::Database& db, const Clock& clock = SystemClock());

  Result<DiskMetric> GetLatestMetric(const Context& ctx) override;
  Result<std::optional<DiskMetric>> GetLatestMetricByHost(const Context& ctx,
                                                          std::uint64_t host_id) override;
  Status SaveCurrentMetricAt(const Context& ctx, const DiskMetric& sample, std::uint64_t host_id,
                             db::TimePoint at) override;

 private:
  metrics::detail::Store details_;
};

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock = SystemClock());

using Service = metrics::kind::KindService<DiskMetric, HistoricalDiskMetric>;

// The disk service: the generic metric service named "disk", adding nothing of its own.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<DiskMetric>& collector,
                                    Repository& repo);

}  // namespace keldra::metrics::disk
