#include "metrics/memory/repository.h"

#include "lib/db/row.h"

namespace keldra::metrics::memory {
namespace {

std::uint64_t Size(const soci::row& r, std::string_view column) {
  long long v = db::Int(r, column);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

HistoricalMemoryMetric ReadRow(const soci::row& r) {
  HistoricalMemoryMetric row;
  if (auto host = db::OptInt(r, "host_id")) row.HostID = static_cast<std::uint64_t>(*host);
  row.Timestamp = db::Time(r, "timestamp");
  row.UsagePercent = db::Real(r, "usage_percent");
  row.UsedBytes = Size(r, "used_bytes");
  row.TotalBytes = Size(r, "total_bytes");
  return row;
}

MemoryMetric FromRow(const HistoricalMemoryMetric& row) {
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
    : SampleRepository(db, clock, kTableName, {"usage_percent", "used_bytes", "total_bytes"},
                       ReadRow) {}

Result<MemoryMetric> MemoryRepository::GetLatestMetric(const Context& ctx) {
  return Rows().Latest(ctx, ReadSample);
}

Result<std::optional<MemoryMetric>> MemoryRepository::GetLatestMetricByHost(const Context& ctx,
                                                                            std::uint64_t host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return Rows().Newest(host_id, ReadSample);
}

Status MemoryRepository::SaveCurrentMetricAt(const Context& ctx, const MemoryMetric& sample,
                                             std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  return Rows().Upsert(host_id, at, sample.UsagePercent, static_cast<long long>(sample.Used),
                       static_cast<long long>(sample.Total));
}

}  // namespace keldra::metrics::memory
