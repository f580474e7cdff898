/*
 * Stores network samples in two pieces and puts rates on them. On a save the repository writes a
 * history row with the names and rates of active or primary interfaces, then the full interface
 * list to a per-host detail store; withDetail joins the two when the latest sample is read. The
 * service calculates rates in Collect, before a save, and in GetLatestByHost for stored interfaces
 * that carry none. DeleteOldFormatSamples stands apart from this path and works on the table
 * directly.
 */
#include "metrics/network/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "lib/db/schema.h"
#include "lib/record/json_text.h"
#include "lib/record/row.h"
#include "metrics/kind/json_fields.h"

namespace keldra::metrics::network {
namespace {

HistoricalNetworkMetric ReadRow(const soci::row& r) {
  return record::ReadRow<HistoricalNetworkMetric>(r);
}

// History is built from the row alone, without the detail store, so an interface that was idle at
// that time is absent from the point.
NetworkHistoryPoint ToPoint(HistoricalNetworkMetric&& row) {
  return NetworkHistoryPoint{.Timestamp = row.Timestamp,
                             .Interfaces = ParseStoredRates(row.Interfaces)};
}

bool IsCancel(const Error& err) { return err.Is(kErrCanceled); }

// Gives the interfaces the rates of their counters in one calculation batch. With `keep_known`,
// an interface that already carries a rate keeps it and is not fed to the calculator.
void ApplySpeeds(NetworkSpeedCalculator& calc, std::vector<NetworkInterface>& interfaces,
                 bool keep_known) {
  // Begin fixes one time for the whole list and End makes it the reference for the next batch, so
  // both must bracket the loop even if every interface is skipped.
  calc.BeginCalculationBatch();
  for (NetworkInterface& i : interfaces) {
    // One nonzero direction is enough to keep both rates. If a row stored with 1000 kbps is read
    // twice, its counters have not moved in between, and a recalculation would replace the 1000
    // with 0.
    if (keep_known && (i.SpeedKbpsSent != 0 || i.SpeedKbpsRecv != 0)) continue;
    NetworkSpeed s =
        calc.CalculateSpeed(i.Name, i.BytesSent, i.BytesRecv, i.PacketsSent, i.PacketsRecv);
    i.SpeedKbpsSent = s.SpeedKbpsSent;
    i.SpeedKbpsRecv = s.SpeedKbpsRecv;
  }
  calc.EndCalculationBatch();
}

}  // namespace

// Interfaces stay in the given order, so a reordered list gives a different text. Addresses are
// sorted in a copy, so their order makes no difference and the sample itself stays as collected.
std::string interfacesFingerprint(const std::vector<NetworkInterface>& interfaces) {
  std::string out;
  for (const NetworkInterface& i : interfaces) {
    std::vector<std::string> ips = i.IPs;
    std::sort(ips.begin(), ips.end());
    fmt::format_to(std::back_inserter(out), "{}|{}|{}|{};", i.Name, i.Mac, fmt::join(ips, ","),
                   i.IsPrimary);
  }
  return out;
}

std::vector<InterfaceRate> rates(const std::vector<NetworkInterface>& interfaces) {
  std::vector<InterfaceRate> out;
  for (const NetworkInterface& i : interfaces) {
    // The primary interface stays even at zero, so an idle machine still has an entry. Another
    // idle interface is dropped, and withDetail reads its absence as zero.
    if (i.SpeedKbpsSent > 0 || i.SpeedKbpsRecv > 0 || i.IsPrimary) {
      out.push_back(
          {.Name = i.Name, .SpeedKbpsSent = i.SpeedKbpsSent, .SpeedKbpsRecv = i.SpeedKbpsRecv});
    }
  }
  return out;
}

NetworkRepository::NetworkRepository(db::Database& db, const Clock& clock)
    : SampleRepository(db, clock, kTableName, ToPoint), details_(&db, clock) {}

// The stored list supplies interfaces, addresses and counters, the row supplies the rates. Rates
// saved inside the list date from when the list was written and are overwritten for each
// interface.
NetworkMetric NetworkRepository::withDetail(const Context& ctx,
                                            const HistoricalNetworkMetric& row) {
  std::vector<InterfaceRate> row_rates = ParseStoredRates(row.Interfaces);
  std::optional<std::vector<NetworkInterface>> list;
  // A row without a host has no key for the lookup. A failed lookup is treated like a missing
  // list: the sample falls back to the names in the row instead of failing.
  if (row.HostID) {
    std::vector<NetworkInterface> stored;
    auto found = details_.Load(ctx, *row.HostID, kDetailKind, stored);
    if (found && *found) list = std::move(stored);
  }
  NetworkMetric m;
  if (list) {
    m.Interfaces = std::move(*list);
  } else {
    for (const InterfaceRate& r : row_rates) m.Interfaces.push_back({.Name = r.Name});
  }
  std::map<std::string_view, const InterfaceRate*> by_name;
  // The map's keys and pointers refer into row_rates, which must therefore stay unchanged until
  // the loop below is done. If a name is repeated, its last entry wins.
  for (const InterfaceRate& r : row_rates) by_name[r.Name] = &r;
  for (NetworkInterface& i : m.Interfaces) {
    auto it = by_name.find(i.Name);
    i.SpeedKbpsSent = it != by_name.end() ? it->second->SpeedKbpsSent : 0;
    i.SpeedKbpsRecv = it != by_name.end() ? it->second->SpeedKbpsRecv : 0;
  }
  return m;
}

// An empty table is an error here, whereas GetLatestMetricByHost answers a host without rows with
// an empty optional.
Result<NetworkMetric> NetworkRepository::GetLatestMetric(const Context& ctx) {
  auto row = Rows().Latest(ctx, ReadRow);
  if (!row) return Fail(row.error());
  return withDetail(ctx, *row);
}

Result<std::optional<NetworkMetric>> NetworkRepository::GetLatestMetricByHost(
    const Context& ctx, std::uint64_t host_id) {
  // Newest takes no context, so a cancellation is caught here, before the query.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Rows().Newest(host_id, ReadRow);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<NetworkMetric>();
  return std::optional<NetworkMetric>(withDetail(ctx, **row));
}

Status NetworkRepository::SaveCurrentMetricAt(const Context& ctx, const NetworkMetric& sample,
                                              std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  const nlohmann::ordered_json list = metrics::kind::ListJson(rates(sample.Interfaces));
  auto st = Rows().SaveFrom([&] {
    return HistoricalNetworkMetric{
        .HostID = host_id, .Timestamp = at, .Interfaces = record::DumpLenient(list)};
  });
  // The row is written first. If it fails, no detail is written; if the detail fails, the caller
  // gets an error although the row was saved.
  if (!st) return st;
  // The stored list stays as it is, so a host that had interfaces before is still answered with
  // them, at zero rates.
  if (sample.Interfaces.empty()) return Ok();
  return details_.Save(ctx, host_id, kDetailKind, interfacesFingerprint(sample.Interfaces),
                       metrics::kind::ListJson(sample.Interfaces));
}

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<NetworkRepository>(db, clock);
}

// The service keeps references to the repository and the clock, so both must outlive it.
NetworkService::NetworkService(log::Logger logger,
                               metrics::kind::Collector<NetworkMetric>& collector, Repository& repo,
                               const Clock& clock)
    : Service(std::move(logger), "network", collector, repo),
      repo_(repo),
      clock_(clock),
      local_(clock) {}

// Rates build on earlier calls: the first collection gives zeros and sets the baseline, and later
// ones measure from the batch before. Direct calls and CollectAndSave share local_ and so move the
// same baseline.
Result<NetworkMetric> NetworkService::Collect(const Context& ctx) {
  auto sample = Service::Collect(ctx);
  if (!sample) return sample;
  ApplySpeeds(local_, sample->Interfaces, /*keep_known=*/false);
  return sample;
}

// Collect is the override above, so the rates are in place before the row's active interfaces are
// chosen by them.
Status NetworkService::CollectAndSave(const Context& ctx, std::uint64_t host_id) {
  auto sample = Collect(ctx);
  if (!sample) return Fail(sample.error());
  return Save(ctx, *sample, host_id);
}

// A cancelled read leaves a debug line and is still returned as an error; other errors pass
// through without a log line from here.
Result<std::vector<NetworkHistoryPoint>> NetworkService::GetHistorical(const Context& ctx,
                                                                       double hours) {
  auto rows = Service::GetHistorical(ctx, hours);
  if (!rows && IsCancel(rows.error())) {
    Logger().Debug("Context canceled while getting historical network metrics");
  }
  return rows;
}

Result<std::vector<NetworkHistoryPoint>> NetworkService::GetHistoricalByHost(const Context& ctx,
                                                                             std::uint64_t host_id,
                                                                             double hours) {
  auto rows = Service::GetHistoricalByHost(ctx, host_id, hours);
  if (!rows && IsCancel(rows.error())) {
    Logger().Debug("Context canceled while getting historical network metrics by host");
  }
  return rows;
}

Status NetworkService::VisitHistoryPage(const Context& ctx, std::uint64_t host_id,
                                        metrics::kind::HistoryCursor& cursor, std::size_t limit,
                                        const metrics::kind::VisitRow<NetworkHistoryPoint>& visit) {
  auto st = Service::VisitHistoryPage(ctx, host_id, cursor, limit, visit);
  if (!st && IsCancel(st.error())) {
    Logger().Debug("Context canceled while getting historical network metrics by host");
  }
  return st;
}

Result<NetworkMetric> NetworkService::GetLatest(const Context& ctx) {
  auto sample = Service::GetLatest(ctx);
  if (!sample && IsCancel(sample.error())) {
    Logger().Debug("Context canceled while getting latest network metrics");
  }
  return sample;
}

// The lock guards only the map, since a calculator locks itself. The reference stays valid after
// the unlock because entries are never erased and each calculator sits behind its own pointer.
NetworkSpeedCalculator& NetworkService::StoredCalculator(std::uint64_t host_id) {
  std::lock_guard lock(stored_mu_);
  auto& calc = stored_[host_id];
  if (!calc) calc = std::make_unique<NetworkSpeedCalculator>(clock_);
  return *calc;
}

Result<std::optional<NetworkMetric>> NetworkService::GetLatestByHost(const Context& ctx,
                                                                     std::uint64_t host_id) {
  auto sample = repo_.GetLatestMetricByHost(ctx, host_id);
  if (!sample) {
    if (IsCancel(sample.error())) {
      Logger().Debug("Context canceled while getting latest network metrics by host");
    } else {
      Logger().Error("Failed to get latest network metrics by host",
                     {{"error", sample.error()}, {"host_id", host_id}});
    }
    return sample;
  }
  // Returning before StoredCalculator keeps host ids without samples from adding entries to
  // stored_.
  if (!*sample) return sample;
  // An interface stored at zero gets a rate from the change in its counters between two reads, so
  // the first read answers zero.
  ApplySpeeds(StoredCalculator(host_id), (*sample)->Interfaces, /*keep_known=*/true);
  return sample;
}

std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<NetworkMetric>& collector,
                                    Repository& repo, const Clock& clock) {
  return std::make_unique<NetworkService>(std::move(logger), collector, repo, clock);
}

Result<long long> DeleteOldFormatSamples(db::Database& db, long long limit) {
  return db.With([&](db::Session& s) -> Result<long long> {
    // An exact, case-sensitive substring test in both engines (LIKE ignores case in SQLite).
    const std::string match =
        s.IsPostgres() ? "strpos(interfaces, :marker) > 0" : "instr(interfaces, :marker) > 0";
    auto sql = db::BatchDeleteSQL(s, kTableName, match, ":lim");
    if (!sql) return Fail(sql.error());
    // The member the old format carried and the current one does not, as JSON writes it.
    std::string marker = "\"mac\":";
    // Values are bound by position, so :marker must come before :lim in the statement. soci::use
    // holds references, so both variables must live until execute. An interface name containing
    // the marker text does not match, because JSON escapes its quotes.
    soci::statement st = (s.Sql().prepare << *sql, soci::use(marker), soci::use(limit));
    st.execute(true);
    // A result equal to `limit` means more such rows may remain; a smaller one means this
    // statement found no others.
    return st.get_affected_rows();
  });
}

}  // namespace keldra::metrics::network
