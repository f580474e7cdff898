/*
 * Stores GPU samples in two places and joins them again on reading. SaveCurrentMetricAt writes a
 * history row with the overall usage and summed memory, then offers the device list to the detail
 * store with a fingerprint that tells whether it changed. GetLatestMetricByHost puts the stored
 * list and the newest row back together, and either may be absent.
 */
#include "metrics/gpu/repository.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/record/row.h"
#include "metrics/kind/json_fields.h"

namespace keldra::metrics::gpu {
namespace {

HistoricalGPUMetric ReadRow(const soci::row& r) { return record::ReadRow<HistoricalGPUMetric>(r); }

}  // namespace

std::string fingerprint(const std::vector<GPUDevice>& devices) {
  std::string out;
  for (const GPUDevice& d : devices) {
    // The cast cuts off the fraction, so 39.9 gives band 3 and 100 gives band 10. Unknown is -1,
    // which keeps it apart from an idle adapter in band 0.
    long long usage = d.UsagePercent ? static_cast<long long>(*d.UsagePercent / 10) : -1;
    // The zero check avoids dividing by zero. Otherwise 3 of 8 bytes gives 7.5 twentieths, which
    // llround takes to 8.
    long long memory = d.MemoryTotal == 0 ? 0
                                          : std::llround(static_cast<double>(d.MemoryUsed) /
                                                         static_cast<double>(d.MemoryTotal) * 20);
    fmt::format_to(std::back_inserter(out), "{}|{}|{}|{};", d.Name, d.Kind, usage, memory);
  }
  return out;
}

GPURepository::GPURepository(db::Database& db, const Clock& clock)
    : SampleRepository(db, clock, kTableName), details_(&db, clock) {}

// Reads across hosts and from the history rows alone, so the device list of the result is empty.
Result<GPUMetric> GPURepository::GetLatestMetric(const Context& ctx) {
  return Rows().Latest(
      ctx, [](const soci::row& r) { return GPUMetric{.UsagePercent = ReadRow(r).UsagePercent}; });
}

Result<std::optional<GPUMetric>> GPURepository::GetLatestMetricByHost(const Context& ctx,
                                                                      std::uint64_t host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  GPUMetric m;
  std::vector<GPUDevice> devices;
  // A failed load ends the call, even if a history row exists; a missing list is no error and
  // leaves GPUs empty.
  auto found = details_.Load(ctx, host_id, kDetailKind, devices);
  if (!found) return Fail(found.error());
  if (*found) m.GPUs = std::move(devices);
  auto row = Rows().Newest(host_id, ReadRow);
  if (!row) return Fail(row.error());
  if (*row) m.UsagePercent = (*row)->UsagePercent;
  if (!*row && !*found) return std::optional<GPUMetric>();
  return std::optional<GPUMetric>(std::move(m));
}

Status GPURepository::SaveCurrentMetricAt(const Context& ctx, const GPUMetric& sample,
                                          std::uint64_t host_id, db::TimePoint at) {
  // Checked before anything is written, so a sample without devices leaves the host's earlier list
  // and rows as they are.
  if (sample.GPUs.empty()) return Ok();
  if (auto err = ctx.Err(); !err) return err;
  // The row's usage is not nullable, so an unknown usage writes no row instead of a false 0; the
  // device list is still saved below.
  if (sample.UsagePercent) {
    std::uint64_t used = 0, total = 0;
    for (const GPUDevice& d : sample.GPUs) {
      used += d.MemoryUsed;
      total += d.MemoryTotal;
    }
    auto st = Rows().Save(HistoricalGPUMetric{.HostID = host_id,
                                              .Timestamp = at,
                                              .UsagePercent = *sample.UsagePercent,
                                              .MemoryUsed = used,
                                              .MemoryTotal = total});
    // A failed row save returns before the detail store is touched.
    if (!st) return st;
  }
  return details_.Save(ctx, host_id, kDetailKind, fingerprint(sample.GPUs),
                       metrics::kind::ListJson(sample.GPUs));
}

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<GPURepository>(db, clock);
}

std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<GPUMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<metrics::kind::Service<GPUMetric, HistoricalGPUMetric>>(
      std::move(logger), "gpu", collector, repo);
}

}  // namespace keldra::metrics::gpu
