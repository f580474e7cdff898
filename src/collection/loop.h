#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/service.h"
#include "collection/snapshot_service.h"
#include "collection/ticker.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// The heartbeat of every node: a collection every interval, and on every k-th cycle this
// machine's registration in the host registry and the storage of its samples.
namespace keldra::collection {

// Called after every successful collection, persisting or not, on the task that ran the cycle,
// with the host of the last successful registration (null until one succeeded) and the
// snapshot. A slow hook delays the next cycle.
using AfterCollectFunc =
    std::function<void(std::shared_ptr<const cluster::hosts::Host>, const Snapshot&)>;

using SnapshotSource = SnapshotSource;

inline constexpr std::chrono::seconds kDefaultInterval{10};
inline constexpr std::chrono::seconds kCollectTimeout{15};
inline constexpr std::chrono::seconds kRegisterTimeout{20};
inline constexpr std::chrono::seconds kSaveTimeout{20};

class HistoricalMetricsService {
 public:
  virtual ~HistoricalMetricsService() = default;
  // One persisting cycle now, on the caller's thread.
  virtual Status CollectAndSaveMetrics(const Context& ctx) = 0;
  // Runs a persisting cycle at once, then one cycle per interval (10 s when not positive),
  // persisting every PersistEvery(interval, persist_interval)-th. Starting a running loop does
  // nothing. Always succeeds.
  virtual Status StartPeriodicCollection(const Context& ctx, std::chrono::nanoseconds interval,
                                         std::chrono::nanoseconds persist_interval) = 0;
  // Ends the loop at its next wait; does nothing when it is not running.
  virtual void StopPeriodicCollection() = 0;
};

// How many cycles make one persisting cycle: the persist interval divided by the interval, the
// remainder dropped, at least 1.
std::int64_t PersistEvery(std::chrono::nanoseconds interval,
                          std::chrono::nanoseconds persist_interval);

struct LoopOptions {
  // Makes the loop's ticker; a steady-clock ticker when empty.
  TickerFactory new_ticker;
  // Runs after every successful collection; none when empty.
  AfterCollectFunc after_collect;
};

class MetricsLoop final : public HistoricalMetricsService {
 public:
  // The source and the host service must outlive the loop.
  MetricsLoop(log::Logger logger, SnapshotSource& source, cluster::hosts::Service& hosts,
              LoopOptions options = {});
  // Stops the loop and waits for its thread.
  ~MetricsLoop() override;

  Status CollectAndSaveMetrics(const Context& ctx) override;
  Status StartPeriodicCollection(const Context& ctx, std::chrono::nanoseconds interval,
                                 std::chrono::nanoseconds persist_interval) override;
  void StopPeriodicCollection() override;

 private:
  Status RunCycle(const Context& ctx, bool persist);
  void Loop(const Context& ctx, Ticker& ticker, std::int64_t persist_every);
  void SetLastHost(const cluster::hosts::Host& host);
  std::shared_ptr<const cluster::hosts::Host> GetLastHost() const;

  log::Logger logger_;
  SnapshotSource& source_;
  cluster::hosts::Service& hosts_;
  TickerFactory new_ticker_;
  const AfterCollectFunc after_collect_;

  // Held through a whole start, the first cycle included, so that a concurrent start or stop
  // waits for it. Taken before host_mu_.
  std::mutex stop_mu_;
  bool running_ = false;          // guarded by stop_mu_
  std::optional<Canceler> stop_;  // the running loop's stop signal; guarded by stop_mu_
  std::jthread loop_;             // guarded by stop_mu_

  mutable std::mutex host_mu_;
  std::shared_ptr<const cluster::hosts::Host> last_host_;  // guarded by host_mu_
};

std::unique_ptr<MetricsLoop> NewHistoricalMetricsService(log::Logger logger, SnapshotSource& source,
                                                         cluster::hosts::Service& hosts,
                                                         LoopOptions options = {});

}  // namespace keldra::collection
