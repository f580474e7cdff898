/*
 * Maps memory samples to stored rows and back for the shared sample repository. Both reads hand
 * ReadSample to the base's row access, which turns a row into a HistoricalMemoryMetric and then
 * into a MemoryMetric. Saving builds such a record from the sample, its host and the given time.
 */
#include "metrics/memory/repository.h"

#include "lib/record/row.h"

namespace keldra::metrics::memory {
namespace {

HistoricalMemoryMetric ReadRow(const soci::row& r) {
  return record::ReadRow<HistoricalMemoryMetric>(r);
}

MemoryMetric FromRow(const HistoricalMemoryMetric& row) {
  // The subtraction is unsigned and would wrap to a huge count if a row held more used than total
  // bytes, so that case gives 0: total 100 and used 30 leave 70, total 100 and used 130 leave 0.
  const std::uint64_t unused = row.TotalBytes > row.UsedBytes ? row.TotalBytes - row.UsedBytes : 0;
  return MemoryMetric{.Total = row.TotalBytes,
                      .Available = unused,
                      .Used = row.UsedBytes,
                      .UsagePercent = row.UsagePercent,
                      .Free = unused};
}

MemoryMetric ReadSample(const soci::row& r) { return FromRow(ReadRow(r)); }

}  // namespace

MemoryRepository::MemoryRepository(db::Database& db, const Clock& clock)
    : SampleRepository(db, clock, kTableName) {}

Result<MemoryMetric> MemoryRepository::GetLatestMetric(const Context& ctx) {
  return Rows().Latest(ctx, ReadSample);
}

Result<std::optional<MemoryMetric>> MemoryRepository::GetLatestMetricByHost(const Context& ctx,
                                                                            std::uint64_t host_id) {
  // Newest takes no context, so one that has ended is answered here, before the read.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return Rows().Newest(host_id, ReadSample);
}

Status MemoryRepository::SaveCurrentMetricAt(const Context& ctx, const MemoryMetric& sample,
                                             std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  return Rows().Save(HistoricalMemoryMetric{.HostID = host_id,
                                            .Timestamp = at,
                                            .UsagePercent = sample.UsagePercent,
                                            .UsedBytes = sample.Used,
                                            .TotalBytes = sample.Total});
}

}  // namespace keldra::metrics::memory
