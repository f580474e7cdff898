#include "collection/snapshot_service.h"

#include <exception>
#include <functional>
#include <latch>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/record/json_text.h"

namespace keldra::collection {

namespace {

// Exceptions of a part or a save are caught on its own thread and become its error, so that one
// broken part cannot take the collection (or the process) down with it.
template <typename R, typename Fn>
R Guarded(std::string_view what, std::string_view name, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Failf("panic in {} {}: {}", name, what, e.what());
  } catch (...) {
    return Failf("panic in {} {}: unknown exception", name, what);
  }
}

struct PartResult {
  std::string_view name;
  std::optional<Error> err;
  std::shared_ptr<const metrics::kind::Sample> sample;
};

// Where the parts leave their results. Shared with the part threads, which may outlive the wait
// of the collection that started them.
struct Results {
  explicit Results(std::size_t parts) : slots(parts) {
    if (parts == 0) all_in.Fire();
  }

  std::mutex mu;
  std::vector<PartResult> slots;  // guarded by mu
  std::size_t arrived = 0;        // guarded by mu
  Event all_in;

  void Put(std::size_t slot, PartResult result) {
    bool last;
    {
      std::lock_guard lock(mu);
      slots[slot] = std::move(result);
      last = ++arrived == slots.size();
    }
    if (last) all_in.Fire();
  }
};

}  // namespace

struct SnapshotService::Flight {
  Event done;
  Result<Snapshot> outcome = Fail(kErrInFlightFailed);  // written before done fires
};

SnapshotService::SnapshotService(log::Logger logger,
                                 std::vector<metrics::kind::SnapshotPart*> parts,
                                 SnapshotOptions options)
    : logger_(std::move(logger)),
      parts_(std::move(parts)),
      clock_(options.clock ? *options.clock : SystemClock()),
      budget_(options.budget),
      fresh_window_(options.fresh_window > std::chrono::nanoseconds::zero() ? options.fresh_window
                                                                            : kDefaultFreshWindow),
      life_(Context::Background()) {
  std::tie(life_, end_life_) = WithCancel(Context::Background());
}

SnapshotService::~SnapshotService() {
  end_life_();
  tasks_.Wait();
}

std::unique_ptr<SnapshotService> NewService(log::Logger logger,
                                            std::vector<metrics::kind::SnapshotPart*> parts,
                                            SnapshotOptions options) {
  return std::make_unique<SnapshotService>(std::move(logger), std::move(parts), options);
}

std::pair<Snapshot, bool> SnapshotService::Latest() const {
  std::shared_lock lock(mu_);
  return {latest_, have_latest_};
}

Result<std::shared_ptr<const std::string>> Service::CurrentBody(const Context& ctx) {
  auto payload = CollectAllCurrent(ctx);
  if (!payload) return Fail(std::move(payload.error()));
  return std::make_shared<const std::string>(record::DumpLenient(*payload));
}

std::optional<std::pair<Snapshot, std::uint64_t>> SnapshotService::Fresh() const {
  std::pair<Snapshot, std::uint64_t> latest;
  {
    std::shared_lock lock(mu_);
    if (!have_latest_) return std::nullopt;
    latest = {latest_, generation_};
  }
  auto age = clock_.Now() - latest.first.Timestamp;
  if (age >= fresh_window_) return std::nullopt;
  logger_.Debug("Serving latest metrics snapshot", {{"age", age}});
  return latest;
}

Result<nlohmann::ordered_json> SnapshotService::CollectAllCurrent(const Context& ctx) {
  if (auto fresh = Fresh()) return fresh->first.Payload(0);
  auto fresh = CollectSnapshot(ctx);
  if (!fresh) return Fail(std::move(fresh.error()));
  return fresh->Payload(0);
}

// Many clients polling the same snapshot would otherwise each build and print the same JSON.
Result<std::shared_ptr<const std::string>> SnapshotService::CurrentBody(const Context& ctx) {
  auto fresh = Fresh();
  if (fresh) {
    std::shared_lock lock(mu_);
    if (body_ && body_of_ == fresh->second) return body_;
  } else {
    auto collected = CollectSnapshot(ctx);
    if (!collected) return Fail(std::move(collected.error()));
    std::shared_lock lock(mu_);
    // Another collection may have replaced it already; this caller still gets its own.
    std::uint64_t generation = latest_.Timestamp == collected->Timestamp ? generation_ : 0;
    if (generation != 0 && body_ && body_of_ == generation) return body_;
    fresh.emplace(std::move(*collected), generation);
  }
  auto body = std::make_shared<const std::string>(record::DumpLenient(fresh->first.Payload(0)));
  if (fresh->second != 0) {
    std::unique_lock lock(mu_);
    if (generation_ == fresh->second) {
      body_ = body;
      body_of_ = fresh->second;
    }
  }
  return body;
}

// Every caller, the one that starts the collection included, only waits for it: the collection
// runs on a task of its own under its own budget, so a caller that gives up (a client that went
// away) ends its own wait and nothing else, and every caller of one collection gets the same
// outcome instead of whatever happened to be stored before.
Result<Snapshot> SnapshotService::CollectSnapshot(const Context& ctx) {
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(flight_mu_);
    if (!inflight_) {
      inflight_ = std::make_shared<Flight>();
      start = true;
    }
    flight = inflight_;
  }
  if (start) {
    tasks_.Go([this, flight] { RunFlight(flight); });
  } else {
    logger_.Debug("Waiting for the metrics collection in flight");
  }
  if (!flight->done.Wait(ctx)) {
    auto st = ctx.Err();
    return Fail(st ? Error(kErrInFlightFailed) : std::move(st.error()));
  }
  return flight->outcome;
}

void SnapshotService::RunFlight(const std::shared_ptr<Flight>& flight) {
  auto [ctx, cancel] = WithTimeout(life_, budget_);
  flight->outcome = Guarded<Result<Snapshot>>("metrics", "snapshot", [&] { return Collect(ctx); });
  {
    std::lock_guard lock(flight_mu_);
    inflight_.reset();
  }
  flight->done.Fire();
}

Result<Snapshot> SnapshotService::Collect(const Context& ctx) {
  logger_.Debug("Collecting system metrics snapshot");

  auto results = std::make_shared<Results>(parts_.size());
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    metrics::kind::SnapshotPart* part = parts_[i];
    tasks_.Go([results, i, part, ctx] {
      auto got = Guarded<Result<std::shared_ptr<const metrics::kind::Sample>>>(
          "collection", part->Name(), [&] { return part->Collect(ctx); });
      PartResult r{part->Name(), std::nullopt, nullptr};
      if (got) {
        r.sample = std::move(*got);
      } else {
        r.err = std::move(got.error());
      }
      results->Put(i, std::move(r));
    });
  }

  Snapshot snapshot;
  snapshot.Timestamp = clock_.Now();

  // Parts still running when the budget ends finish on their own; their results are dropped.
  if (!results->all_in.Wait(ctx)) {
    auto st = ctx.Err();
    return Fail(st ? Error(kErrInFlightFailed) : std::move(st.error()));
  }

  std::size_t failed = 0;
  {
    std::lock_guard lock(results->mu);
    for (PartResult& r : results->slots) {
      if (r.err) {
        ++failed;
        logger_.Error("Failed to collect current metrics", {{"module", r.name}, {"error", *r.err}});
      } else if (r.sample) {
        snapshot.Samples.push_back(std::move(r.sample));
      }
    }
  }
  // A snapshot holding only its time would replace good data on the dashboard and in storage
  // with nothing; a cycle in which nothing could be read is a failed cycle.
  if (!parts_.empty() && failed == parts_.size()) return Fail(kErrAllPartsFailed);

  {
    std::unique_lock lock(mu_);
    latest_ = snapshot;
    have_latest_ = true;
    ++generation_;
    body_.reset();
  }
  logger_.Debug("System metrics snapshot collected");
  return snapshot;
}

Status SnapshotService::SaveSnapshot(const Context& ctx, const Snapshot& snapshot,
                                     std::uint64_t host_id) {
  std::vector<std::pair<std::string_view, std::function<Status(const Context&)>>> saves;
  for (metrics::kind::SnapshotPart* part : parts_) {
    std::function<Status(const Context&)> fn = part->Saver(snapshot.Samples, host_id);
    if (fn) saves.emplace_back(part->Name(), std::move(fn));
  }
  // The saves run on the service's parked threads; this call waits for its own saves only.
  std::latch done(static_cast<std::ptrdiff_t>(saves.size()));
  for (auto& [name, fn] : saves) {
    tasks_.Go([this, &ctx, &done, host_id, name = name, fn = std::move(fn)] {
      auto [part_ctx, cancel] = WithTimeout(ctx, kSaveBudget);
      auto st = Guarded<Status>("save", name, [&] { return fn(part_ctx); });
      if (!st) {
        logger_.Error("Failed to save metrics",
                      {{"module", name}, {"error", st.error()}, {"host_id", host_id}});
      }
      done.count_down();
    });
  }
  done.wait();
  return Ok();
}

}  // namespace keldra::collection
