#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection/snapshot.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"
#include "metrics/kind/snapshot_part.h"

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
// How long CollectAllCurrent serves the latest snapshot again unless told otherwise.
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
  // The same payload as JSON text (bytes that are not UTF-8 replaced). Shared, and encoded once
  // per snapshot where the service can: every request in a snapshot's life gets the same text.
  virtual Result<std::shared_ptr<const std::string>> CurrentBody(const Context& ctx);
  // The last snapshot a collection produced, and whether there is one.
  virtual std::pair<Snapshot, bool> Latest() const = 0;
};

struct SnapshotOptions {
  // The clock of the snapshots' times and ages; the system clock when null.
  const Clock* clock = nullptr;
  // How long one collection may take, whoever asked for it.
  std::chrono::nanoseconds budget = kCollectionBudget;
  // How long CollectAllCurrent serves the latest snapshot again; the default when not positive.
  std::chrono::nanoseconds fresh_window = kDefaultFreshWindow;
};

class SnapshotService final : public Service {
 public:
  // One sample per part, in the parts' order; the parts must outlive the service.
  SnapshotService(log::Logger logger, std::vector<metrics::kind::SnapshotPart*> parts,
                  SnapshotOptions options = {});
  // Ends a collection still running (its waiters get the cancellation) and waits for its parts.
  ~SnapshotService() override;

  Result<nlohmann::ordered_json> CollectAllCurrent(const Context& ctx) override;
  Result<std::shared_ptr<const std::string>> CurrentBody(const Context& ctx) override;
  Result<Snapshot> CollectSnapshot(const Context& ctx) override;
  std::pair<Snapshot, bool> Latest() const override;
  Status SaveSnapshot(const Context& ctx, const Snapshot& snapshot, std::uint64_t host_id) override;

 private:
  struct Flight;
  // One collection of every part under ctx; stores the snapshot as the latest on success.
  Result<Snapshot> Collect(const Context& ctx);
  // The latest snapshot while it is fresh, with its generation; none when it is not.
  std::optional<std::pair<Snapshot, std::uint64_t>> Fresh() const;
  void RunFlight(const std::shared_ptr<Flight>& flight);

  log::Logger logger_;
  const std::vector<metrics::kind::SnapshotPart*> parts_;
  const Clock& clock_;
  const std::chrono::nanoseconds budget_;
  const std::chrono::nanoseconds fresh_window_;

  mutable std::shared_mutex mu_;
  Snapshot latest_;           // guarded by mu_
  bool have_latest_ = false;  // guarded by mu_
  // Counts the snapshots stored as the latest; the body is the text of generation body_of_.
  std::uint64_t generation_ = 0;             // guarded by mu_
  std::shared_ptr<const std::string> body_;  // guarded by mu_
  std::uint64_t body_of_ = 0;                // guarded by mu_

  std::mutex flight_mu_;
  std::shared_ptr<Flight> inflight_;  // guarded by flight_mu_

  // Ends every collection at destruction; declared before the tasks so that it is still there
  // while they are joined.
  Context life_;
  Canceler end_life_;
  TaskGroup tasks_;
};

std::unique_ptr<SnapshotService> NewService(log::Logger logger,
                                            std::vector<metrics::kind::SnapshotPart*> parts,
                                            SnapshotOptions options = {});

}  // namespace keldra::collection
