#include "metrics/memory/repository.h"

#include <string>

#include "app/dbutil/timewindow.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"

namespace keldra::metrics::memory {
namespace {

constexpr std::string_view kSelect =
    "SELECT host_id, timestamp, usage_percent, used_bytes, total_bytes FROM memory_metrics";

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

}  // namespace

MemoryRepository::MemoryRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

Result<std::vector<HistoricalMemoryMetric>> MemoryRepository::GetHistoricalMetrics(
    const Context& ctx, double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalMemoryMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQuery(clock_, hours), ReadRow);
}

Result<std::vector<HistoricalMemoryMetric>> MemoryRepository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalMemoryMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQueryWithHost(clock_, host_id, hours), ReadRow);
}

Result<std::optional<MemoryMetric>> MemoryRepository::Newest(const Context& ctx,
                                                             std::optional<std::uint64_t> host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return db_.With([&](db::Session& s) -> Result<std::optional<MemoryMetric>> {
    soci::row r;
    if (host_id) {
      long long host = static_cast<long long>(*host_id);
      s.Sql() << std::string(kSelect) + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1",
          soci::use(host, "host_id"), soci::into(r);
    } else {
      s.Sql() << std::string(kSelect) + " ORDER BY timestamp DESC LIMIT 1", soci::into(r);
    }
    if (!s.Sql().got_data()) return std::optional<MemoryMetric>();
    return std::optional<MemoryMetric>(FromRow(ReadRow(r)));
  });
}

Result<MemoryMetric> MemoryRepository::GetLatestMetric(const Context& ctx) {
  auto m = Newest(ctx, std::nullopt);
  if (!m) return Fail(m.error());
  if (!m->has_value()) return Fail(db::kErrRecordNotFound);
  return **m;
}

Result<std::optional<MemoryMetric>> MemoryRepository::GetLatestMetricByHost(const Context& ctx,
                                                                            std::uint64_t host_id) {
  return Newest(ctx, host_id);
}

Status MemoryRepository::SaveCurrentMetric(const Context& ctx, const MemoryMetric& sample,
                                           std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, sample, host_id, clock_.Now());
}

Status MemoryRepository::SaveCurrentMetricAt(const Context& ctx, const MemoryMetric& sample,
                                             std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  static const std::string sql = db::UpsertSQL(
      kTableName, {"host_id", "timestamp", "usage_percent", "used_bytes", "total_bytes"},
      {"host_id", "timestamp"}, {});
  return db_.With([&](db::Session& s) -> Status {
    long long host = static_cast<long long>(host_id);
    long long ts = db::StoredTime(at);
    double percent = sample.UsagePercent;
    long long used = static_cast<long long>(sample.Used);
    long long total = static_cast<long long>(sample.Total);
    s.Sql() << sql, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
        soci::use(percent, "usage_percent"), soci::use(used, "used_bytes"),
        soci::use(total, "total_bytes");
    return Ok();
  });
}

}  // namespace keldra::metrics::memory
