/*
 * Stores disk samples in two places and joins them again on reading. Saving writes the totals as a
 * row, then the filtered mounts, partitions and IO counters as one JSON detail per host, guarded
 * by a fingerprint. Reading by host takes the newest row and adds the detail when it loads; the
 * latest sample without a host carries totals only. The row is required and the detail is
 * optional, so the row is handled first in both directions.
 */
#include "metrics/disk/repository.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "lib/record/json.h"
#include "lib/record/row.h"
#include "metrics/disk/mounts.h"

namespace keldra::metrics::disk {
namespace {

HistoricalDiskMetric ReadRow(const soci::row& r) {
  return record::ReadRow<HistoricalDiskMetric>(r);
}

// Leaves the three lists null, as a row holds only totals. Free is derived, so 100 total and 40
// used give 60, and used above total gives 0.
DiskMetric FromRow(const HistoricalDiskMetric& h) {
  return DiskMetric{.Total = h.TotalBytes,
                    .Used = h.UsedBytes,
                    // Read back as the row has it: reserved space makes this differ from the
                    // free space that was collected.
                    .Free = h.TotalBytes >= h.UsedBytes ? h.TotalBytes - h.UsedBytes : 0,
                    .UsagePercent = h.UsagePercent};
}

}  // namespace

MountDetail NewMountDetail(const DiskMetric& sample) {
  // Stands in for null partitions so that parts can be a reference in both cases; without
  // partitions no mount has options to be hidden by.
  static const std::vector<PartitionStat> kNone;
  const std::vector<PartitionStat>& parts = sample.Partitions ? *sample.Partitions : kNone;
  MountDetail d;
  if (sample.Mounts) d.mounts = StorageMounts(*sample.Mounts, parts);
  // Holds views of the paths in d.mounts, so that list must not change while the set is in use.
  std::set<std::string_view> paths;
  for (const UsageStat& m : d.mounts) {
    // A mount at /data with size 100 and 42.5 percent used adds "/data|100|43;", so moving from
    // 42.5 to 43.4 percent leaves the fingerprint as it was.
    paths.insert(m.Path);
    // Whole percent, halves away from zero.
    fmt::format_to(std::back_inserter(d.fingerprint), "{}|{}|{};", m.Path, m.Total,
                   std::llround(m.UsedPercent));
  }
  if (sample.IOCounters) {
    for (const IOCounterStat& c : *sample.IOCounters) {
      fmt::format_to(std::back_inserter(d.fingerprint), "io:{};", c.Name);
    }
    d.io_counters = *sample.IOCounters;
  }
  for (const PartitionStat& p : parts) {
    // Input order and repeated mount points are kept, which matters because the later listing of a
    // mount point is the one whose options count.
    if (paths.contains(p.Mountpoint)) d.partitions.push_back(p);
  }
  return d;
}

nlohmann::ordered_json ToJson(const MountDetail& detail) { return record::ToJson(detail); }

void from_json(const nlohmann::json& j, MountDetail& detail) { record::FromJson(j, detail); }

DiskRepository::DiskRepository(db::Database& db, const Clock& clock)
    : SampleRepository(db, clock, kTableName), details_(&db, clock) {}

Result<DiskMetric> DiskRepository::GetLatestMetric(const Context& ctx) {
  return Rows().Latest(ctx, [](const soci::row& r) { return FromRow(ReadRow(r)); });
}

Result<std::optional<DiskMetric>> DiskRepository::GetLatestMetricByHost(const Context& ctx,
                                                                        std::uint64_t host_id) {
  // Newest is not given the context, so a finished one is caught here before the query.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Rows().Newest(host_id, ReadRow);
  if (!row) return Fail(row.error());
  // A host without rows is a success with no value, distinct from a failed query.
  if (!*row) return std::optional<DiskMetric>();
  DiskMetric sample = FromRow(**row);
  // A missing or unreadable detail leaves the lists null: the totals still answer.
  MountDetail detail;
  auto found = details_.Load(ctx, host_id, kDetailKind, detail);
  // Once a detail loads, all three lists are set, even if empty. They can be older than the
  // totals, since a row is written for each sample but the detail is not.
  if (found && *found) {
    sample.Mounts = std::move(detail.mounts);
    sample.Partitions = std::move(detail.partitions);
    sample.IOCounters = std::move(detail.io_counters);
  }
  return std::optional<DiskMetric>(std::move(sample));
}

Status DiskRepository::SaveCurrentMetricAt(const Context& ctx, const DiskMetric& sample,
                                           std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  auto st = Rows().Save(HistoricalDiskMetric{.HostID = host_id,
                                             .Timestamp = at,
                                             .UsagePercent = sample.UsagePercent,
                                             .UsedBytes = sample.Used,
                                             .TotalBytes = sample.Total});
  // The detail is written only after its row. If the detail then fails, that error is returned
  // although the row is already stored.
  if (!st) return st;
  // A sample without mounts leaves the host's stored detail as it is instead of replacing it with
  // empty lists.
  if (!sample.Mounts || sample.Mounts->empty()) return Ok();
  MountDetail detail = NewMountDetail(sample);
  return details_.Save(ctx, host_id, kDetailKind, detail.fingerprint, ToJson(detail));
}

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<DiskRepository>(db, clock);
}

// The collector and repository are passed on by reference and stay with the caller, so they have
// to outlive the service.
std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<DiskMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<metrics::kind::Service<DiskMetric, HistoricalDiskMetric>>(
      std::move(logger), "disk", collector, repo);
}

}  // namespace keldra::metrics::disk
