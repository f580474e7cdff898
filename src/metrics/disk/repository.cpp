#include "metrics/disk/repository.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

#include "app/dbutil/timewindow.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"
#include "metrics/disk/mounts.h"

namespace keldra::metrics::disk {
namespace {

constexpr std::string_view kSelect =
    "SELECT host_id, timestamp, usage_percent, used_bytes, total_bytes FROM disk_metrics";

HistoricalDiskMetric ReadRow(const soci::row& r) {
  HistoricalDiskMetric h;
  if (auto id = db::OptInt(r, "host_id")) h.HostID = static_cast<std::uint64_t>(*id);
  h.Timestamp = db::Time(r, "timestamp");
  h.UsagePercent = db::Real(r, "usage_percent");
  h.UsedBytes = static_cast<std::uint64_t>(db::Int(r, "used_bytes"));
  h.TotalBytes = static_cast<std::uint64_t>(db::Int(r, "total_bytes"));
  return h;
}

DiskMetric FromRow(const HistoricalDiskMetric& h) {
  return DiskMetric{.Total = h.TotalBytes,
                    .Used = h.UsedBytes,
                    // Read back as the row has it: reserved space makes this differ from the
                    // free space that was collected.
                    .Free = h.TotalBytes >= h.UsedBytes ? h.TotalBytes - h.UsedBytes : 0,
                    .UsagePercent = h.UsagePercent};
}

// The newest row, of one host or of any.
Result<std::optional<HistoricalDiskMetric>> Newest(db::Database& db,
                                                   std::optional<std::uint64_t> host_id) {
  return db.With([&](db::Session& s) -> Result<std::optional<HistoricalDiskMetric>> {
    soci::row r;
    long long host = host_id ? static_cast<long long>(*host_id) : 0;
    if (host_id) {
      s.Sql() << std::string(kSelect) + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1",
          soci::use(host, "host_id"), soci::into(r);
    } else {
      s.Sql() << std::string(kSelect) + " ORDER BY timestamp DESC LIMIT 1", soci::into(r);
    }
    if (!s.Sql().got_data()) return std::optional<HistoricalDiskMetric>();
    return std::optional<HistoricalDiskMetric>(ReadRow(r));
  });
}

struct StoredDetail {
  std::vector<UsageStat> mounts;
  std::vector<PartitionStat> partitions;
  std::vector<IOCounterStat> io_counters;
};

void from_json(const nlohmann::json& j, StoredDetail& d) {
  if (auto it = j.find("mounts"); it != j.end() && !it->is_null()) it->get_to(d.mounts);
  if (auto it = j.find("partitions"); it != j.end() && !it->is_null()) it->get_to(d.partitions);
  if (auto it = j.find("io_counters"); it != j.end() && !it->is_null()) it->get_to(d.io_counters);
}

}  // namespace

MountDetail NewMountDetail(const DiskMetric& sample) {
  static const std::vector<PartitionStat> kNone;
  const std::vector<PartitionStat>& parts = sample.Partitions ? *sample.Partitions : kNone;
  MountDetail d;
  if (sample.Mounts) d.mounts = StorageMounts(*sample.Mounts, parts);
  std::set<std::string_view> paths;
  for (const UsageStat& m : d.mounts) {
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
    if (paths.contains(p.Mountpoint)) d.partitions.push_back(p);
  }
  return d;
}

nlohmann::ordered_json ToJson(const MountDetail& detail) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mounts"] = detail.mounts;
  j["partitions"] = detail.partitions;
  j["io_counters"] = detail.io_counters;
  return j;
}

DiskRepository::DiskRepository(db::Database& db, const Clock& clock)
    : db_(db), clock_(clock), details_(&db, clock) {}

Result<std::vector<HistoricalDiskMetric>> DiskRepository::GetHistoricalMetrics(const Context& ctx,
                                                                               double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalDiskMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQuery(clock_, hours), ReadRow);
}

Result<std::vector<HistoricalDiskMetric>> DiskRepository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<HistoricalDiskMetric>(
      db_, kSelect, app::dbutil::TimeOffsetQueryWithHost(clock_, host_id, hours), ReadRow);
}

Result<DiskMetric> DiskRepository::GetLatestMetric(const Context& ctx) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Newest(db_, std::nullopt);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(db::kErrRecordNotFound);
  return FromRow(**row);
}

Result<std::optional<DiskMetric>> DiskRepository::GetLatestMetricByHost(const Context& ctx,
                                                                        std::uint64_t host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Newest(db_, host_id);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<DiskMetric>();
  DiskMetric sample = FromRow(**row);
  // A missing or unreadable detail leaves the lists null: the totals still answer.
  StoredDetail detail;
  auto found = details_.Load(ctx, host_id, kDetailKind, detail);
  if (found && *found) {
    sample.Mounts = std::move(detail.mounts);
    sample.Partitions = std::move(detail.partitions);
    sample.IOCounters = std::move(detail.io_counters);
  }
  return std::optional<DiskMetric>(std::move(sample));
}

Status DiskRepository::SaveCurrentMetric(const Context& ctx, const DiskMetric& sample,
                                         std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, sample, host_id, clock_.Now());
}

Status DiskRepository::SaveCurrentMetricAt(const Context& ctx, const DiskMetric& sample,
                                           std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  static const std::string sql = db::UpsertSQL(
      kTableName, {"host_id", "timestamp", "usage_percent", "used_bytes", "total_bytes"},
      {"host_id", "timestamp"}, {});
  auto st = db_.With([&](db::Session& s) -> Status {
    long long host = static_cast<long long>(host_id);
    long long ts = db::StoredTime(at);
    double usage = sample.UsagePercent;
    long long used = static_cast<long long>(sample.Used);
    long long total = static_cast<long long>(sample.Total);
    s.Sql() << sql, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
        soci::use(usage, "usage_percent"), soci::use(used, "used_bytes"),
        soci::use(total, "total_bytes");
    return Ok();
  });
  if (!st) return st;
  if (!sample.Mounts || sample.Mounts->empty()) return Ok();
  MountDetail detail = NewMountDetail(sample);
  return details_.Save(ctx, host_id, kDetailKind, detail.fingerprint, ToJson(detail));
}

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<DiskRepository>(db, clock);
}

std::unique_ptr<Service> NewService(log::Logger logger,
                                    app::metrics::Collector<DiskMetric>& collector,
                                    Repository& repo) {
  return std::make_unique<app::metrics::Service<DiskMetric, HistoricalDiskMetric>>(
      std::move(logger), "disk", collector, repo);
}

}  // namespace keldra::metrics::disk
