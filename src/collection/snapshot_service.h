#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "collection/snapshot.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"
#include "metrics/cpu/service.h"
#include "metrics/disk/repository.h"
#include "metrics/gpu/repository.h"
#include "metrics/memory/service.h"
#include "metrics/network/repository.h"
#include "metrics/sensors/service.h"

// This machine's collection of everything it reports, shared by the periodic loop, the
// current-metrics endpoint and the live stream.
namespace keldra::collection {

// A collection ended without an outcome that a waiting caller could share.
inline const Sentinel kErrInFlightFailed{"metrics collection in flight failed"};
// Every part that ran failed: the collection holds nothing worth keeping or publishing.
inline const Sentinel kErrAllPartsFailed{"metrics collection failed in every part"};

// How long one collection may take, whoever asked for it.
inline constexpr std::chrono::seconds kCollectionBudget{15};
// How long one part's save may take.
inline constexpr std::chrono::seconds kSaveBudget{15};
// How long CollectAllCurrent serves the latest snapshot again before the start-up code sets it.
inline constexpr std::chrono::seconds kDefaultFreshWindow{15};

// What the periodic collection loop needs of the service.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // A new collection, or a share of the one already running. The collection runs under its own
  // budget; the caller's context bounds only the caller's wait.
  virtual Result<Snapshot> CollectSnapshot(const Context& ctx) = 0;
  // Stores the snapshot's samples as samples of the host, every part in parallel; failures are
  // logged per part, never returned.
  virtual Status SaveSnapshot(const Context& ctx, const Snapshot& snapshot,
                              std::uint64_t host_id) = 0;
};

class Service : public SnapshotSource {
 public:
  // The payload (without collecting_host_id) of the latest snapshot while it is younger than
  // the fresh window, else of a new collection or of the one already running.
  virtual Result<nlohmann::ordered_json> CollectAllCurrent(const Context& ctx) = 0;
  // The last snapshot a collection produced, and whether there is one.
  virtual std::pair<Snapshot, bool> Latest() const = 0;
};

// The seven parts. cpu, memory, disk and network are required; a missing container service
// leaves the docker member absent, a missing GPU or sensor service gives an empty sample.
// Everything must outlive the service.
struct Parts {
  metrics::cpu::Service& cpu;
  metrics::memory::Service& memory;
  metrics::disk::Service& disk;
  metrics::network::Service& network;
  ContainerService* docker = nullptr;
  metrics::gpu::Service* gpu = nullptr;
  metrics::sensors::Service* sensors = nullptr;
};

class SnapshotService final : public Service {
 public:
  // `budget` is how long one collection may take, whoever asked for it.
  SnapshotService(log::Logger logger, Parts parts, const Clock& clock = SystemClock(),
                  std::chrono::nanoseconds budget = kCollectionBudget);
  // Ends a collection still running (its waiters get the cancellation) and waits for its parts.
  ~SnapshotService() override;

  Result<nlohmann::ordered_json> CollectAllCurrent(const Context& ctx) override;
  Result<Snapshot> CollectSnapshot(const Context& ctx) override;
  std::pair<Snapshot, bool> Latest() const override;
  Status SaveSnapshot(const Context& ctx, const Snapshot& snapshot, std::uint64_t host_id) override;

  // Ignored unless positive.
  void SetFreshWindow(std::chrono::nanoseconds window);

 private:
  struct Flight;
  // One collection of the seven parts under ctx; stores the snapshot as the latest on success.
  Result<Snapshot> Collect(const Context& ctx);
  void RunFlight(const std::shared_ptr<Flight>& flight);

  log::Logger logger_;
  Parts parts_;
  const Clock& clock_;
  std::chrono::nanoseconds budget_;

  mutable std::shared_mutex mu_;
  Snapshot latest_;                                              // guarded by mu_
  bool have_latest_ = false;                                     // guarded by mu_
  std::chrono::nanoseconds fresh_window_ = kDefaultFreshWindow;  // guarded by mu_

  std::mutex flight_mu_;
  std::shared_ptr<Flight> inflight_;  // guarded by flight_mu_

  // Ends every collection at destruction; declared before the tasks so that it is still there
  // while they are joined.
  Context life_;
  Canceler end_life_;
  TaskGroup tasks_;
};

std::unique_ptr<SnapshotService> NewService(log::Logger logger, Parts parts,
                                            const Clock& clock = SystemClock());

// Sets the fresh window of this package's service when the duration is positive; returns its
// argument unchanged in every case.
Service& WithFreshWindow(Service& service, std::chrono::nanoseconds window);

}  // namespace keldra::collection
