#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"

namespace keldra::app::retention {

// The tables the clean-ups work on; the composition root hands over the metric-kind registry's.
struct Tables {
  // The metric tables whose old samples go, in the order they are cleaned.
  std::vector<std::string> metric;
  // Every table whose rows belong to a host, swept in this order for rows of hosts that no
  // longer exist.
  std::vector<std::string> host_owned;
};

inline constexpr int kDefaultRetentionDays = 30;
inline constexpr int kMetricBatch = 2000;
inline constexpr int kOrphanBatch = 5000;
inline constexpr auto kMetricInterval = std::chrono::seconds(120);
inline constexpr auto kTokenInterval = std::chrono::seconds(600);
inline constexpr auto kIconInterval = std::chrono::seconds(3600);
inline constexpr auto kOrphanInterval = std::chrono::seconds(300);

// Deletes expired and long-revoked refresh tokens (the account store's DeleteExpired).
using TokenCleanup = std::function<Status(const Context&)>;

// What the clean-ups ask of the tables' owners, which alone read them. An empty member turns its
// clean-up off.
struct Owners {
  TokenCleanup tokens;
  // Deletes the icon cache's rows that expired before the time given; answers how many went.
  std::function<Result<long long>(Clock::TimePoint)> expired_icons;
  // The ids of the hosts that exist.
  std::function<Result<std::set<std::uint64_t>>()> host_ids;
};

// Keeps the database from growing without bound. It has no loop of its own: the after-collect
// hook calls RunDue after every successful collection, and each clean-up keeps its own minimum
// interval, so most calls do little. Every statement deletes a bounded number of rows; what is
// left goes on later runs.
class Service {
 public:
  // retention_days: days of metric history to keep; zero or less means the default of 30.
  Service(db::Database& db, log::Logger logger, int retention_days, Owners owners, Tables tables,
          const Clock& clock = SystemClock());

  // Runs the due clean-ups in the order metric rows, refresh tokens, icon cache, orphans.
  // Failures are logged, never returned.
  void RunDue(const Context& ctx);

  // One bounded delete of rows older than the retention period per metric table (limit rows
  // each; 500 when limit is zero or less). Returns the rows deleted; the only error is the
  // context's, when it ended before a table was started.
  Result<long long> CleanupBatch(const Context& ctx, int limit);
  void CleanupExpiredTokens(const Context& ctx);
  void CleanupExpiredIcons(const Context& ctx);
  void CleanupOrphanMetrics(const Context& ctx);

  int RetentionDays() const { return retention_days_; }

 private:
  // The last-run time of one clean-up and the lock over it, held only while claiming.
  struct Slot {
    std::mutex mu;
    Clock::TimePoint last{};
  };
  // Claims a run: true (and the last-run time set to now, before any work, so that a failing
  // run still waits a full interval) when the clean-up has never run or ran at least interval
  // ago.
  bool Claim(Slot& slot, std::chrono::seconds interval);

  db::Database& db_;
  log::Logger logger_;
  int retention_days_;
  const Owners owners_;
  const Tables tables_;
  const Clock& clock_;
  Slot metric_, token_, icon_, orphan_;
};

std::unique_ptr<Service> NewService(db::Database& db, log::Logger logger, int retention_days,
                                    Owners owners, Tables tables,
                                    const Clock& clock = SystemClock());

}  // namespace keldra::app::retention
