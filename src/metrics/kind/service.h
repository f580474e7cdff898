#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"

// What every host metric kind with a table of its own (cpu, memory, disk, network, gpu) is made
// of: a collector of this machine's sample, a repository of stored samples, and one service that
// joins them with the same logging for every kind.
namespace keldra::metrics::kind {

// Where a read of one host's history, page by page, stands. The first page starts `hours` before
// now; each page moves `since` past the last row it read, so the next one goes on from there
// whatever was written meanwhile.
struct HistoryCursor {
  double hours = 0;
  // db::StoredTime of the oldest row the next page may hold; unset before the first page.
  std::optional<long long> since;
  // The last page came back short: the window has no more rows.
  bool done = false;
  // The read connection kept from one page to the next; the reader gives it back (Rest) when it
  // stops reading for a while, and lends it (Share) while it works on a page's rows, should
  // another read wait for one.
  db::HeldSession connection;

  void Rest() { connection.Release(); }
  void Share() { connection.ReleaseIfWanted(); }
};

// Hands over the rows of one page, oldest first.
template <typename H>
using VisitRow = std::function<void(const H&)>;

// Hands a whole window over as one page: for a store or service that cannot read by page.
template <typename H>
Status VisitAsOnePage(Result<std::vector<H>> rows, HistoryCursor& cursor,
                      const VisitRow<H>& visit) {
  if (!rows) return Fail(rows.error());
  for (const H& row : *rows) visit(row);
  cursor.done = true;
  return Ok();
}

// Takes one sample of this machine.
template <typename T>
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<T> Collect(const Context& ctx) = 0;
};

// Stored samples of one kind (T) and its history rows (H). Host ids are the registry's; hours
// may be fractional and are used as given.
template <typename T, typename H>
class Repository {
 public:
  virtual ~Repository() = default;
  // Rows of all hosts within the last `hours` hours, oldest first.
  virtual Result<std::vector<H>> GetHistoricalMetrics(const Context& ctx, double hours) = 0;
  // Rows of one host within the last `hours` hours, oldest first.
  virtual Result<std::vector<H>> GetHistoricalMetricsByHost(const Context& ctx,
                                                            std::uint64_t host_id,
                                                            double hours) = 0;
  // The next page of at most `limit` rows of one host's window, as `cursor` says, handed to
  // `visit`; moves the cursor on. A repository without paged reads hands over the whole window
  // as one page.
  virtual Status VisitHistoryPage(const Context& ctx, std::uint64_t host_id, HistoryCursor& cursor,
                                  std::size_t /*limit*/, const VisitRow<H>& visit) {
    return VisitAsOnePage(GetHistoricalMetricsByHost(ctx, host_id, cursor.hours), cursor, visit);
  }
  // The newest sample of any host; db::kErrRecordNotFound when there is none.
  virtual Result<T> GetLatestMetric(const Context& ctx) = 0;
  // The newest sample of one host; none (and no error) when it has none.
  virtual Result<std::optional<T>> GetLatestMetricByHost(const Context& ctx,
                                                         std::uint64_t host_id) = 0;
  // Stores one sample for a host, stamped with the time of saving.
  virtual Status SaveCurrentMetric(const Context& ctx, const T& sample, std::uint64_t host_id) = 0;
};

// The seven operations every kind's service offers; callers (the snapshot service, the history
// endpoints) depend on this, so tests can stand in for a kind.
template <typename T, typename H>
class KindService {
 public:
  virtual ~KindService() = default;
  virtual Result<T> Collect(const Context& ctx) = 0;
  virtual Status Save(const Context& ctx, const T& sample, std::uint64_t host_id) = 0;
  virtual Result<T> GetLatest(const Context& ctx) = 0;
  virtual Result<std::optional<T>> GetLatestByHost(const Context& ctx, std::uint64_t host_id) = 0;
  virtual Result<std::vector<H>> GetHistorical(const Context& ctx, double hours) = 0;
  virtual Result<std::vector<H>> GetHistoricalByHost(const Context& ctx, std::uint64_t host_id,
                                                     double hours) = 0;
  // One page of GetHistoricalByHost's rows (see Repository::VisitHistoryPage); a service that
  // cannot page hands over the whole window as one.
  virtual Status VisitHistoryPage(const Context& ctx, std::uint64_t host_id, HistoryCursor& cursor,
                                  std::size_t /*limit*/, const VisitRow<H>& visit) {
    return VisitAsOnePage(GetHistoricalByHost(ctx, host_id, cursor.hours), cursor, visit);
  }
  virtual Status CollectAndSave(const Context& ctx, std::uint64_t host_id) = 0;
};

// The generic service: delegates to the collector and the repository, logs each failure once at
// error level with the kind's name as `module`, and hands the error back unchanged (no retries).
// It keeps no state beyond what it is built with, so any number of threads may call it; the
// collector and repository must outlive it. A kind that answers one operation differently
// derives from it and overrides that method.
template <typename T, typename H>
class Service : public KindService<T, H> {
 public:
  // `name` is "cpu", "memory", "disk", "network" or "gpu".
  Service(log::Logger logger, std::string name, Collector<T>& collector, Repository<T, H>& repo)
      : logger_(std::move(logger)), name_(std::move(name)), collector_(collector), repo_(repo) {}

  const std::string& Name() const { return name_; }

  Result<T> Collect(const Context& ctx) override {
    logger_.Debug("Collecting metrics", {{"module", name_}});
    auto sample = collector_.Collect(ctx);
    if (!sample)
      logger_.Error("Failed to collect metrics", {{"module", name_}, {"error", sample.error()}});
    return sample;
  }

  Status Save(const Context& ctx, const T& sample, std::uint64_t host_id) override {
    logger_.Debug("Saving metrics", {{"module", name_}, {"host_id", host_id}});
    auto st = repo_.SaveCurrentMetric(ctx, sample, host_id);
    if (!st) {
      logger_.Error("Failed to save metrics",
                    {{"module", name_}, {"error", st.error()}, {"host_id", host_id}});
      return st;
    }
    logger_.Debug("Metrics saved", {{"module", name_}, {"host_id", host_id}});
    return st;
  }

  Result<T> GetLatest(const Context& ctx) override {
    auto sample = repo_.GetLatestMetric(ctx);
    if (!sample) {
      logger_.Error("Failed to get latest metrics", {{"module", name_}, {"error", sample.error()}});
    }
    return sample;
  }

  // Passed through as the repository answers, failures included, without a log line: the
  // history endpoints log these themselves with their own message.
  Result<std::optional<T>> GetLatestByHost(const Context& ctx, std::uint64_t host_id) override {
    return repo_.GetLatestMetricByHost(ctx, host_id);
  }

  Result<std::vector<H>> GetHistorical(const Context& ctx, double hours) override {
    auto rows = repo_.GetHistoricalMetrics(ctx, hours);
    if (!rows) {
      logger_.Error("Failed to get historical metrics",
                    {{"module", name_}, {"error", rows.error()}, {"hours", hours}});
    }
    return rows;
  }

  Result<std::vector<H>> GetHistoricalByHost(const Context& ctx, std::uint64_t host_id,
                                             double hours) override {
    auto rows = repo_.GetHistoricalMetricsByHost(ctx, host_id, hours);
    if (!rows) {
      logger_.Error(
          "Failed to get historical metrics by host",
          {{"module", name_}, {"error", rows.error()}, {"host_id", host_id}, {"hours", hours}});
    }
    return rows;
  }

  // Logged like GetHistoricalByHost, except a read cut short because its client went away.
  Status VisitHistoryPage(const Context& ctx, std::uint64_t host_id, HistoryCursor& cursor,
                          std::size_t limit, const VisitRow<H>& visit) override {
    auto st = repo_.VisitHistoryPage(ctx, host_id, cursor, limit, visit);
    if (!st && !st.error().Is(kErrCanceled)) {
      logger_.Error("Failed to get historical metrics by host", {{"module", name_},
                                                                 {"error", st.error()},
                                                                 {"host_id", host_id},
                                                                 {"hours", cursor.hours}});
    }
    return st;
  }

  // Uses this class's own Collect and Save even where a kind replaces them: a kind that wants its
  // own collect-and-save replaces this method too.
  Status CollectAndSave(const Context& ctx, std::uint64_t host_id) override {
    auto sample = Service::Collect(ctx);
    if (!sample) return Fail(sample.error());
    return Service::Save(ctx, *sample, host_id);
  }

 protected:
  const log::Logger& Logger() const { return logger_; }
  Collector<T>& GetCollector() { return collector_; }
  Repository<T, H>& Repo() { return repo_; }

 private:
  log::Logger logger_;
  std::string name_;
  Collector<T>& collector_;
  Repository<T, H>& repo_;
};

}  // namespace keldra::metrics::kind
