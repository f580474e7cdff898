#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "metrics/docker/entities.h"
#include "metrics/kind/sample_repository.h"

namespace keldra::metrics::docker {

// Stored inventories: one counts row per host and snapshot, and the latest known containers of
// each host.
class DockerRepository {
 public:
  virtual ~DockerRepository() = default;
  virtual Result<std::vector<HistoricalDockerMetric>> GetHistoricalMetrics(const Context& ctx,
                                                                           double hours) = 0;
  virtual Result<std::vector<HistoricalDockerMetric>> GetHistoricalMetricsByHost(
      const Context& ctx, std::uint64_t host_id, double hours) = 0;
  // The newest snapshot of any host; db::kErrRecordNotFound when none was stored.
  virtual Result<DockerMetric> GetLatestMetric(const Context& ctx) = 0;
  // None, without an error, for a host that never stored one.
  virtual Result<std::optional<DockerMetric>> GetLatestMetricByHost(const Context& ctx,
                                                                    std::uint64_t host_id) = 0;
  virtual Status SaveCurrentMetric(const Context& ctx, const DockerMetric& metric,
                                   std::uint64_t host_id) = 0;
  virtual Status SaveCurrentMetricAt(const Context& ctx, const DockerMetric& metric,
                                     std::uint64_t host_id, db::TimePoint at) = 0;
};

// One per process, shared by the collection cycle and the metric sink: it remembers what it last
// wrote for each container, so that containers that did not change are not rewritten.
class Repository final : public DockerRepository {
 public:
  // The clock stamps "now" saves and ends the history windows. db must outlive the repository.
  explicit Repository(db::Database& db, const Clock& clock = SystemClock());

  Result<std::vector<HistoricalDockerMetric>> GetHistoricalMetrics(const Context& ctx,
                                                                   double hours) override;
  Result<std::vector<HistoricalDockerMetric>> GetHistoricalMetricsByHost(const Context& ctx,
                                                                         std::uint64_t host_id,
                                                                         double hours) override;
  Result<DockerMetric> GetLatestMetric(const Context& ctx) override;
  Result<std::optional<DockerMetric>> GetLatestMetricByHost(const Context& ctx,
                                                            std::uint64_t host_id) override;
  Status SaveCurrentMetric(const Context& ctx, const DockerMetric& metric,
                           std::uint64_t host_id) override;
  // A second snapshot of the same host and time keeps the first counts row. With the daemon
  // unreachable the stored containers stay; otherwise containers no longer listed are removed.
  Status SaveCurrentMetricAt(const Context& ctx, const DockerMetric& metric, std::uint64_t host_id,
                             db::TimePoint at) override;

 private:
  using Signatures = std::map<std::string, std::uint64_t>;

  Result<std::map<std::string, std::vector<DockerContainer>>> ContainersForHost(
      std::uint64_t host_id);

  db::Database& db_;
  metrics::kind::SampleRows<HistoricalDockerMetric> rows_;
  std::mutex sig_mu_;
  std::map<std::uint64_t, Signatures> last_sig_;  // guarded by sig_mu_
};

// The 64-bit FNV-1a hash, fed piece by piece.
class Fnv1a {
 public:
  void Add(std::string_view bytes);
  std::uint64_t Sum() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

}  // namespace keldra::metrics::docker
