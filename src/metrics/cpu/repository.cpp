/*
 * Splits a CPU sample over two stores and joins it again on reading: the changing numbers go into
 * a history row, the processor identity into the detail store under host and kind. A save writes
 * the row first and the identity second. Both latest reads find a row and then pass it through
 * WithIdentity. The functions at the end look for and drop old columns, and refuse names outside
 * kUnusedColumns.
 */
#include "metrics/cpu/repository.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/db/schema.h"
#include "lib/record/row.h"

namespace keldra::metrics::cpu {
namespace {

HistoricalCPUMetric ReadRow(const soci::row& r) { return record::ReadRow<HistoricalCPUMetric>(r); }

}  // namespace

CPURepository::CPURepository(db::Database& db, const Clock& clock)
    : SampleRepository(db, clock, kTableName), details_(&db, clock) {}

Result<std::optional<HistoricalCPUMetric>> CPURepository::Newest(
    const Context& ctx, std::optional<std::uint64_t> host_id) {
  // Rows().Newest takes no context, so one that has already ended is caught here, before the
  // query.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return Rows().Newest(host_id, ReadRow);
}

CPUMetric CPURepository::WithIdentity(const Context& ctx, const HistoricalCPUMetric& row) {
  CPUMetric m{.UsagePercent = row.Usage,
              .LoadAvg1 = row.LoadAvg1,
              .LoadAvg5 = row.LoadAvg5,
              .LoadAvg15 = row.LoadAvg15,
              .Temperature = row.Temperature};
  // The identity is stored by host, so a row without one has nothing to look up.
  if (!row.HostID) return m;
  // A missing or unreadable identity only leaves the identity members empty: the row itself is
  // what was asked for.
  CPUIdentity identity;
  auto found = details_.Load(ctx, *row.HostID, kMetricType, identity);
  // Load can succeed without finding anything, so both the result and its value are checked before
  // the identity is applied.
  if (found && found->has_value()) identity.ApplyTo(m);
  return m;
}

Result<CPUMetric> CPURepository::GetLatestMetric(const Context& ctx) {
  auto row = Rows().Latest(ctx, ReadRow);
  if (!row) return Fail(row.error());
  return WithIdentity(ctx, *row);
}

Result<std::optional<CPUMetric>> CPURepository::GetLatestMetricByHost(const Context& ctx,
                                                                      std::uint64_t host_id) {
  auto row = Newest(ctx, host_id);
  if (!row) return Fail(row.error());
  // A host without rows is a success with an empty value, whereas GetLatestMetric passes on the
  // error it gets for an empty table.
  if (!row->has_value()) return std::optional<CPUMetric>();
  return std::optional<CPUMetric>(WithIdentity(ctx, **row));
}

Status CPURepository::SaveCurrentMetricAt(const Context& ctx, const CPUMetric& sample,
                                          std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  auto st = Rows().Save(HistoricalCPUMetric{.HostID = host_id,
                                            .Timestamp = at,
                                            .Usage = sample.UsagePercent,
                                            .LoadAvg1 = sample.LoadAvg1,
                                            .LoadAvg5 = sample.LoadAvg5,
                                            .LoadAvg15 = sample.LoadAvg15,
                                            .Temperature = sample.Temperature});
  if (!st) return st;
  // Both must be missing to skip the store: zero cores with a model name is still saved. Returning
  // here keeps an identity stored earlier from being replaced by an empty one.
  if (sample.Cores == 0 && sample.ModelName.empty()) return Ok();
  CPUIdentity identity = CPUIdentity::From(sample);
  return details_.Save(ctx, host_id, kMetricType, identity.Fingerprint(),
                       nlohmann::ordered_json(identity));
}

namespace {

// `column` is one of this file's constants, never outside input.
bool Unused(std::string_view column) {
  return std::find(std::begin(kUnusedColumns), std::end(kUnusedColumns), column) !=
         std::end(kUnusedColumns);
}

}  // namespace

Result<bool> HasUnusedColumn(db::Database& db, std::string_view column) {
  if (!Unused(column)) return Failf("{} is no unused column of {}", column, kTableName);
  return db.With([&](db::Session& s) { return db::HasColumn(s, kTableName, column); });
}

Status DropUnusedColumn(db::Database& db, std::string_view column) {
  // A column name cannot be bound as a parameter and goes into the statement text below, so the
  // check against the list has to come first.
  if (!Unused(column)) return Failf("{} is no unused column of {}", column, kTableName);
  return db.Exec(fmt::format("ALTER TABLE {} DROP COLUMN {}", kTableName, column));
}

}  // namespace keldra::metrics::cpu
