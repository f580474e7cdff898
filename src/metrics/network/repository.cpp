#include "metrics/network/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/dbutil/timewindow.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"

namespace keldra::metrics::network {
namespace {

constexpr std::string_view kSelect = "SELECT host_id, timestamp, interfaces FROM network_metrics";

// A row written by this code always parses; anything else reads as no rates rather than
// failing a whole history.
std::vector<InterfaceRate> ParseRates(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    return j.get<std::vector<InterfaceRate>>();
  } catch (const std::exception&) {
    return {};
  }
}

NetworkHistoryPoint ReadPoint(const soci::row& r) {
  return NetworkHistoryPoint{.Timestamp = db::Time(r, "timestamp"),
                             .Interfaces = ParseRates(db::Text(r, "interfaces"))};
}

bool IsCancel(const Error& err) { return err.Is(kErrCanceled); }

}  // namespace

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
    if (i.SpeedKbpsSent > 0 || i.SpeedKbpsRecv > 0 || i.IsPrimary) {
      out.push_back(
          {.Name = i.Name, .SpeedKbpsSent = i.SpeedKbpsSent, .SpeedKbpsRecv = i.SpeedKbpsRecv});
    }
  }
  return out;
}

NetworkRepository::NetworkRepository(db::Database& db, const Clock& clock)
    : db_(db), clock_(clock), details_(&db, clock) {}

Result<std::vector<NetworkHistoryPoint>> NetworkRepository::GetHistoricalMetrics(const Context& ctx,
                                                                                 double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<NetworkHistoryPoint>(
      db_, kSelect, app::dbutil::TimeOffsetQuery(clock_, hours), ReadPoint);
}

Result<std::vector<NetworkHistoryPoint>> NetworkRepository::GetHistoricalMetricsByHost(
    const Context& ctx, std::uint64_t host_id, double hours) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return app::dbutil::SelectWindow<NetworkHistoryPoint>(
      db_, kSelect, app::dbutil::TimeOffsetQueryWithHost(clock_, host_id, hours), ReadPoint);
}

Result<std::optional<NetworkRepository::Row>> NetworkRepository::Newest(
    std::optional<std::uint64_t> host_id) {
  return db_.With([&](db::Session& s) -> Result<std::optional<Row>> {
    soci::row r;
    long long host = host_id ? static_cast<long long>(*host_id) : 0;
    if (host_id) {
      s.Sql() << std::string(kSelect) + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1",
          soci::use(host, "host_id"), soci::into(r);
    } else {
      s.Sql() << std::string(kSelect) + " ORDER BY timestamp DESC LIMIT 1", soci::into(r);
    }
    if (!s.Sql().got_data()) return std::optional<Row>();
    Row row{.timestamp = db::Time(r, "timestamp"), .interfaces = db::Text(r, "interfaces")};
    if (auto id = db::OptInt(r, "host_id")) row.host_id = static_cast<std::uint64_t>(*id);
    return std::optional<Row>(std::move(row));
  });
}

NetworkMetric NetworkRepository::withDetail(const Context& ctx, const Row& row) {
  std::vector<InterfaceRate> row_rates = ParseRates(row.interfaces);
  std::optional<std::vector<NetworkInterface>> list;
  if (row.host_id) {
    std::vector<NetworkInterface> stored;
    auto found = details_.Load(ctx, *row.host_id, kDetailKind, stored);
    if (found && *found) list = std::move(stored);
  }
  NetworkMetric m;
  if (list) {
    m.Interfaces = std::move(*list);
  } else {
    for (const InterfaceRate& r : row_rates) m.Interfaces.push_back({.Name = r.Name});
  }
  std::map<std::string_view, const InterfaceRate*> by_name;
  for (const InterfaceRate& r : row_rates) by_name[r.Name] = &r;
  for (NetworkInterface& i : m.Interfaces) {
    auto it = by_name.find(i.Name);
    i.SpeedKbpsSent = it != by_name.end() ? it->second->SpeedKbpsSent : 0;
    i.SpeedKbpsRecv = it != by_name.end() ? it->second->SpeedKbpsRecv : 0;
  }
  return m;
}

Result<NetworkMetric> NetworkRepository::GetLatestMetric(const Context& ctx) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Newest(std::nullopt);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(db::kErrRecordNotFound);
  return withDetail(ctx, **row);
}

Result<std::optional<NetworkMetric>> NetworkRepository::GetLatestMetricByHost(
    const Context& ctx, std::uint64_t host_id) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  auto row = Newest(host_id);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<NetworkMetric>();
  return std::optional<NetworkMetric>(withDetail(ctx, **row));
}

Status NetworkRepository::SaveCurrentMetric(const Context& ctx, const NetworkMetric& sample,
                                            std::uint64_t host_id) {
  return SaveCurrentMetricAt(ctx, sample, host_id, clock_.Now());
}

Status NetworkRepository::SaveCurrentMetricAt(const Context& ctx, const NetworkMetric& sample,
                                              std::uint64_t host_id, db::TimePoint at) {
  if (auto err = ctx.Err(); !err) return err;
  static const std::string sql = db::UpsertSQL(kTableName, {"host_id", "timestamp", "interfaces"},
                                               {"host_id", "timestamp"}, {});
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const InterfaceRate& r : rates(sample.Interfaces)) list.push_back(r);
  auto st = db_.With([&](db::Session& s) -> Status {
    long long host = static_cast<long long>(host_id);
    long long ts = db::StoredTime(at);
    std::string text = list.dump();
    s.Sql() << sql, soci::use(host, "host_id"), soci::use(ts, "timestamp"),
        soci::use(text, "interfaces");
    return Ok();
  });
  if (!st) return st;
  if (sample.Interfaces.empty()) return Ok();
  nlohmann::ordered_json detail = nlohmann::ordered_json::array();
  for (const NetworkInterface& i : sample.Interfaces) detail.push_back(i);
  return details_.Save(ctx, host_id, kDetailKind, interfacesFingerprint(sample.Interfaces), detail);
}

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<NetworkRepository>(db, clock);
}

NetworkService::NetworkService(log::Logger logger,
                               app::metrics::Collector<NetworkMetric>& collector, Repository& repo,
                               const Clock& clock)
    : Service(std::move(logger), "network", collector, repo),
      repo_(repo),
      clock_(clock),
      local_(clock) {}

Result<NetworkMetric> NetworkService::Collect(const Context& ctx) {
  auto sample = Service::Collect(ctx);
  if (!sample) return sample;
  local_.BeginCalculationBatch();
  for (NetworkInterface& i : sample->Interfaces) {
    NetworkSpeed s =
        local_.CalculateSpeed(i.Name, i.BytesSent, i.BytesRecv, i.PacketsSent, i.PacketsRecv);
    i.SpeedKbpsSent = s.SpeedKbpsSent;
    i.SpeedKbpsRecv = s.SpeedKbpsRecv;
  }
  local_.EndCalculationBatch();
  return sample;
}

Status NetworkService::CollectAndSave(const Context& ctx, std::uint64_t host_id) {
  auto sample = Collect(ctx);
  if (!sample) return Fail(sample.error());
  return Save(ctx, *sample, host_id);
}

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

Result<NetworkMetric> NetworkService::GetLatest(const Context& ctx) {
  auto sample = Service::GetLatest(ctx);
  if (!sample && IsCancel(sample.error())) {
    Logger().Debug("Context canceled while getting latest network metrics");
  }
  return sample;
}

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
  if (!*sample) return sample;
  NetworkSpeedCalculator& calc = StoredCalculator(host_id);
  calc.BeginCalculationBatch();
  for (NetworkInterface& i : (*sample)->Interfaces) {
    if (i.SpeedKbpsSent != 0 || i.SpeedKbpsRecv != 0) continue;
    NetworkSpeed s =
        calc.CalculateSpeed(i.Name, i.BytesSent, i.BytesRecv, i.PacketsSent, i.PacketsRecv);
    i.SpeedKbpsSent = s.SpeedKbpsSent;
    i.SpeedKbpsRecv = s.SpeedKbpsRecv;
  }
  calc.EndCalculationBatch();
  return sample;
}

std::unique_ptr<Service> NewService(log::Logger logger,
                                    app::metrics::Collector<NetworkMetric>& collector,
                                    Repository& repo, const Clock& clock) {
  return std::make_unique<NetworkService>(std::move(logger), collector, repo, clock);
}

}  // namespace keldra::metrics::network
