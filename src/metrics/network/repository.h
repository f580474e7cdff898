#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "metrics/detail/store.h"
#include "metrics/kind/sample_repository.h"
#include "metrics/kind/service.h"
#include "metrics/network/entities.h"
#include "metrics/network/speed.h"

namespace keldra::metrics::network {

inline constexpr std::string_view kDetailKind = "network";

using Repository = metrics::kind::StampedRepository<NetworkMetric, NetworkHistoryPoint>;

// What decides whether a host's interface list changed: names, MACs, sorted addresses and the
// primary mark, but no counter or rate, so a steady machine's list is written once per 10
// minutes.
std::string interfacesFingerprint(const std::vector<NetworkInterface>& interfaces);

// The row's rate list: interfaces with traffic, and the primary one.
std::vector<InterfaceRate> rates(const std::vector<NetworkInterface>& interfaces);

// Stored network samples: one row of rates per host and time in network_metrics, and the full
// interface list once per host in the metric detail store.
class NetworkRepository final
    : public metrics::kind::SampleRepository<NetworkMetric, NetworkHistoryPoint,
                                             HistoricalNetworkMetric> {
 public:
  // The clock stamps rows, times the history window and gates detail writes.
  explicit NetworkRepository(db::Database& db, const Clock& clock = SystemClock());

  Result<NetworkMetric> GetLatestMetric(const Context& ctx) override;
  Result<std::optional<NetworkMetric>> GetLatestMetricByHost(const Context& ctx,
                                                             std::uint64_t host_id) override;
  Status SaveCurrentMetricAt(const Context& ctx, const NetworkMetric& sample, std::uint64_t host_id,
                             db::TimePoint at) override;

 private:
  // The latest sample is built from the row's raw rate list and the host's stored interface list.
  NetworkMetric withDetail(const Context& ctx, const HistoricalNetworkMetric& row);

  metrics::detail::Store details_;
};

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock = SystemClock());

// Older releases kept each interface's MAC address in a sample's interface list; today's samples
// carry none. Deletes at most `limit` samples of that format in one statement, so that it can
// run beside a running server; how many went. The table must exist.
Result<long long> DeleteOldFormatSamples(db::Database& db, long long limit);

using Service = metrics::kind::KindService<NetworkMetric, NetworkHistoryPoint>;

// The network service: the generic service named "network" that adds rates to every sample it
// collects and to the latest stored sample of a host, and logs cancellations at debug only.
// This machine's collections share one calculator; the stored samples of each host get a
// calculator of their own, so that one machine's counters never become another's baseline.
class NetworkService final : public metrics::kind::Service<NetworkMetric, NetworkHistoryPoint> {
 public:
  NetworkService(log::Logger logger, metrics::kind::Collector<NetworkMetric>& collector,
                 Repository& repo, const Clock& clock = SystemClock());

  Result<NetworkMetric> Collect(const Context& ctx) override;
  Status CollectAndSave(const Context& ctx, std::uint64_t host_id) override;
  Result<std::vector<NetworkHistoryPoint>> GetHistorical(const Context& ctx, double hours) override;
  Result<std::vector<NetworkHistoryPoint>> GetHistoricalByHost(const Context& ctx,
                                                               std::uint64_t host_id,
                                                               double hours) override;
  Status VisitHistoryPage(const Context& ctx, std::uint64_t host_id,
                          metrics::kind::HistoryCursor& cursor, std::size_t limit,
                          const metrics::kind::VisitRow<NetworkHistoryPoint>& visit) override;
  Result<NetworkMetric> GetLatest(const Context& ctx) override;
  Result<std::optional<NetworkMetric>> GetLatestByHost(const Context& ctx,
                                                       std::uint64_t host_id) override;

 private:
  NetworkSpeedCalculator& StoredCalculator(std::uint64_t host_id);

  Repository& repo_;
  const Clock& clock_;
  NetworkSpeedCalculator local_;
  std::mutex stored_mu_;
  std::map<std::uint64_t, std::unique_ptr<NetworkSpeedCalculator>> stored_;
};

std::unique_ptr<Service> NewService(log::Logger logger,
                                    metrics::kind::Collector<NetworkMetric>& collector,
                                    Repository& repo, const Clock& clock = SystemClock());

}  // namespace keldra::metrics::network
