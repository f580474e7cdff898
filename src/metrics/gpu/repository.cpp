#include "metrics/gpu/repository.h"

#include <fmt/format.h>

#include <cmath>

#include "app/dbutil/timewindow.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"

namespace keldra::metrics::gpu {
namespace {

constexpr std::string_view kSelect =
    "SELECT host_id, timestamp, usage_percent, memory_used, memory_total FROM gpu_metrics";

HistoricalGPUMetric ReadRow(const soci::row& r) {
  HistoricalGPUMetric h;
  if (auto id = db::OptInt(r, "host_id")) h.HostID = static_cast<std::uint64_t>(*id);
  h.Timestamp = db::Time(r, "timestamp");
  h.UsagePercent = db::Real(r, "usage_percent");
  h.MemoryUsed = static_cast<std::uint64_t>(db::Int(r, "memory_used"));
  h.MemoryTotal = static_cast<std::uint64_t>(db::Int(r, "memory_total"));
  return h;
}

Result<std::optional<HistoricalGPUMetric>> Newest(db::Database& db,
                                                  std::optional<std::uint64_t> host_id) {
  return db.With([&](db::Session& s) -> Result<std::optional<HistoricalGPUMetric>> {
    soci::row r;
    long long host = host_id ? static_cast<long long>(*host_id) : 0;
    if (host_id) {
      s.Sql() << std::string(kSelect) + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1",
          soci::use(host, "host_id"), soci::into(r);
    } else {
      s.Sql() << std::string(kSelect) + " ORDER BY timestamp DESC LIMIT 1", soci::into(r);
    }
    if (!s.Sql().got_data()) return std::optional<HistoricalGPUMetric>();
    return std::optional<HistoricalGPUMetric>(ReadRow(r));
  });
}

}  // namespace

std::string fingerprint(const std::vector<GPUDevice>& devices) {
  std::string out;
  for (const GPUDevice& d : devices) {
    long long usage = d.UsagePercent ? static_cast<long long>(*d.UsagePercent / 10) : -1;
    long long memory = d.MemoryTotal == 0 ? 0
                                          : std::llround(static_cast<double>(d.MemoryUsed) /
                                                         static_cast<double>(d.MemoryTotal) * 20);
    fmt::format_to(std::back_inserter(out), "{}|{}|{}|{};", d.Name, d.Kind, usage, memory);
  }
  return out;
}

GPURepository::GPURepository(db::Database& db, const Clock& clock)
    : db_(db), clock_(clock), details_(&db, clock) {}

Result<std::vector<HistoricalGPUMetric>> GPURepository::GetHistoricalMetrics(const Context& ctx,
                                                                             double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalGPUMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQuery(clock_, hours), ReadRow);
}

Result<std::vector<HistoricalGPUMetric>> GPURepository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalGPUMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQueryWithHost(clock_, host_id, hours), ReadRow);
}

Result<GPUMetric> GPURepository::GetLatestMetric(const Context& ctx) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Newest(db_, std::nullopt);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(db::kErrRecordNotFound);
  return GPUMetric{.UsagePercent = (*row)->UsagePercent};
}

Result<std::optional<GPUMetric>> GPURepository::GetLatestMetricByHost(const Context& ctx,
                                                                      std::uint64_t host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  GPUMetric m;
  std::vector<GPUDevice> devices;
  auto found = details_.Load(ctx, host_id, kDetailKind, devices);
  if (!found) return Fail(found.error());
  if (*found) m.GPUs = std::move(devices);
  auto row = Newest(db_, host_id);
  if (!row) return Fail(row.error());
  if (*row) m.UsagePercent = (*row)->UsagePercent;
  if (!*row && !*found) return std::optional<GPUMetric>();
  return std::optional<GPUMetric>(std::move(m));
}

Status GPURepository::SaveCurrentMetric(const Context& ctx, const GPUMetric& sample,
                                        std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, sample, host_id, clock_.Now());
}

Status GPURepository::SaveCurrentMetricAt(const Context& ctx, const GPUMetric& sample,
                                          std::uint64_t host_id, db::TimePoint at) {
  if (sample.GPUs.empty()) return Ok();
  if (auto err = ctx.Err(); !err) return err;
  if (sample.UsagePercent) {
    static const std::string sql = db::UpsertSQL(
        kTableName, {"host_id", "timestamp", "usage_percent", "memory_used", "memory_total"},
        {"host_id", "timestamp"}, {});
    std::uint64_t used = 0, total = 0;
    for (const GPUDevice& d : sample.GPUs) {
      used += d.MemoryUsed;
      total += d.MemoryTotal;
    }
    auto st = db_.With([&](db::Session& s) -> Status {
      long long host = static_cast<long long>(host_id);
      long long ts = db::StoredTime(at);
      double usage = *sample.UsagePercent;
      long long used_v = static_cast<long long>(used);
      long long total_v = static_cast<long long>(total);
      s.Sql() << sql, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
          soci::use(usage, "usage_percent"), soci::use(used_v, "memory_used"),
          soci::use(total_v, "memory_total");
      return Ok();
    });
    if (!st) return st;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const GPUDevice& d : sample.GPUs) list.push_back(d);
  return details_.Save(ctx, host_id, kDetailKind, fingerprint(sample.GPUs), list);
}

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<GPURepository>(db, clock);
}

std::unique_ptr<Service> NewService(log::Logger logger,
                                    app::metrics::Collector<GPUMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<app::metrics::Service<GPUMetric, HistoricalGPUMetric>>(
      std::move(logger), "gpu", collector, repo);
}

}  // namespace keldra::metrics::gpu
