#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "metrics/cpu/entities.h"
#include "metrics/detail/store.h"
#include "metrics/kind/sample_repository.h"

namespace keldra::metrics::cpu {

// Stored CPU samples: a row per host and time in cpu_metrics, and the processor identity of each
// host in the metric detail store.
using Repository = metrics::kind::StampedRepository<CPUMetric, HistoricalCPUMetric>;

class CPURepository final : public metrics::kind::SampleRepository<CPUMetric, HistoricalCPUMetric> {
 public:
  // The clock stamps rows saved "now" and ends the history windows. The repository keeps a
  // detail store of its own, so its write gate is not shared with other kinds.
  explicit CPURepository(db::Database& db, const Clock& clock = SystemClock());

  // Samples read back carry the stored identity of their host, zero processor times and null
  // flags.
  Result<CPUMetric> GetLatestMetric(const Context& ctx) override;
  Result<std::optional<CPUMetric>> GetLatestMetricByHost(const Context& ctx,
                                                         std::uint64_t host_id) override;
  // A row that exists for the host and time already is kept and no error is reported. The
  // identity goes to the detail store unless the sample has none (no cores, no model name); the
  // store's error is the result, the row stays stored.
  Status SaveCurrentMetricAt(const Context& ctx, const CPUMetric& sample, std::uint64_t host_id,
                             db::TimePoint at) override;

 private:
  Result<std::optional<HistoricalCPUMetric>> Newest(const Context& ctx,
                                                    std::optional<std::uint64_t> host_id);
  CPUMetric WithIdentity(const Context& ctx, const HistoricalCPUMetric& row);

  metrics::detail::Store details_;
};

// The columns older releases kept in cpu_metrics that the record no longer has, in the order
// they are dropped.
inline constexpr std::string_view kUnusedColumns[] = {"model_name", "cores"};
// Whether the table still has `column`, one of kUnusedColumns.
Result<bool> HasUnusedColumn(db::Database& db, std::string_view column);
// Drops `column`, one of kUnusedColumns, from a table that has it. Only with the server stopped:
// its connections hold the table.
Status DropUnusedColumn(db::Database& db, std::string_view column);

}  // namespace keldra::metrics::cpu
