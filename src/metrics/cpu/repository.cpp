#include "metrics/cpu/repository.h"

#include <string>

#include "app/dbutil/timewindow.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"

namespace keldra::metrics::cpu {
namespace {

constexpr std::string_view kSelect =
    "SELECT host_id, timestamp, usage, load_avg_1, load_avg_5, load_avg_15, temperature "
    "FROM cpu_metrics";

HistoricalCPUMetric ReadRow(const soci::row& r) {
  HistoricalCPUMetric row;
  if (auto host = db::OptInt(r, "host_id")) row.HostID = static_cast<std::uint64_t>(*host);
  row.Timestamp = db::Time(r, "timestamp");
  row.Usage = db::Real(r, "usage");
  row.LoadAvg1 = db::Real(r, "load_avg_1");
  row.LoadAvg5 = db::Real(r, "load_avg_5");
  row.LoadAvg15 = db::Real(r, "load_avg_15");
  row.Temperature = db::Real(r, "temperature");
  return row;
}

}  // namespace

CPURepository::CPURepository(db::Database& db, const Clock& clock)
    : db_(db), clock_(clock), details_(&db, clock) {}

Result<std::vector<HistoricalCPUMetric>> CPURepository::GetHistoricalMetrics(const Context& ctx,
                                                                             double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalCPUMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQuery(clock_, hours), ReadRow);
}

Result<std::vector<HistoricalCPUMetric>> CPURepository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalCPUMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQueryWithHost(clock_, host_id, hours), ReadRow);
}

Result<std::optional<HistoricalCPUMetric>> CPURepository::Newest(
    const Context& ctx, std::optional<std::uint64_t> host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return db_.With([&](db::Session& s) -> Result<std::optional<HistoricalCPUMetric>> {
    soci::row r;
    if (host_id) {
      long long host = static_cast<long long>(*host_id);
      s.Sql() << std::string(kSelect) + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1",
          soci::use(host, "host_id"), soci::into(r);
    } else {
      s.Sql() << std::string(kSelect) + " ORDER BY timestamp DESC LIMIT 1", soci::into(r);
    }
    if (!s.Sql().got_data()) return std::optional<HistoricalCPUMetric>();
    return std::optional<HistoricalCPUMetric>(ReadRow(r));
  });
}

CPUMetric CPURepository::WithIdentity(const Context& ctx, const HistoricalCPUMetric& row) {
  CPUMetric m{.UsagePercent = row.Usage,
              .LoadAvg1 = row.LoadAvg1,
              .LoadAvg5 = row.LoadAvg5,
              .LoadAvg15 = row.LoadAvg15,
              .Temperature = row.Temperature};
  if (!row.HostID) return m;
  // A missing or unreadable identity only leaves the identity members empty: the row itself is
  // what was asked for.
  CPUIdentity identity;
  auto found = details_.Load(ctx, *row.HostID, kMetricType, identity);
  if (found && found->has_value()) identity.ApplyTo(m);
  return m;
}

Result<CPUMetric> CPURepository::GetLatestMetric(const Context& ctx) {
  auto row = Newest(ctx, std::nullopt);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return Fail(db::kErrRecordNotFound);
  return WithIdentity(ctx, **row);
}

Result<std::optional<CPUMetric>> CPURepository::GetLatestMetricByHost(const Context& ctx,
                                                                      std::uint64_t host_id) {
  auto row = Newest(ctx, host_id);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return std::optional<CPUMetric>();
  return std::optional<CPUMetric>(WithIdentity(ctx, **row));
}

Status CPURepository::SaveCurrentMetric(const Context& ctx, const CPUMetric& sample,
                                        std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, sample, host_id, clock_.Now());
}

Status CPURepository::SaveCurrentMetricAt(const Context& ctx, const CPUMetric& sample,
                                          std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  static const std::string sql = db::UpsertSQL(
      kTableName,
      {"host_id", "timestamp", "usage", "load_avg_1", "load_avg_5", "load_avg_15", "temperature"},
      {"host_id", "timestamp"}, {});
  auto st = db_.With([&](db::Session& s) -> Status {
    long long host = static_cast<long long>(host_id);
    long long ts = db::StoredTime(at);
    double usage = sample.UsagePercent, l1 = sample.LoadAvg1, l5 = sample.LoadAvg5,
           l15 = sample.LoadAvg15, temp = sample.Temperature;
    s.Sql() << sql, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
        soci::use(usage, "usage"), soci::use(l1, "load_avg_1"), soci::use(l5, "load_avg_5"),
        soci::use(l15, "load_avg_15"), soci::use(temp, "temperature");
    return Ok();
  });
  if (!st) return st;
  if (sample.Cores == 0 && sample.ModelName.empty()) return Ok();
  CPUIdentity identity = CPUIdentity::From(sample);
  return details_.Save(ctx, host_id, kMetricType, identity.Fingerprint(),
                       nlohmann::ordered_json(identity));
}

}  // namespace keldra::metrics::cpu
