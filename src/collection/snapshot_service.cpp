#include "collection/snapshot_service.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace keldra::collection {

namespace {

// How a successful part fills its member of the snapshot.
using Apply = std::function<void(Snapshot&)>;
using PartFn = std::function<Result<Apply>(const Context&)>;

template <typename T>
Result<Apply> Keep(Result<T> sample, std::shared_ptr<const T> Snapshot::*member) {
  if (!sample) return Fail(std::move(sample.error()));
  return Apply([shared = std::make_shared<const T>(std::move(*sample)), member](Snapshot& s) {
    s.*member = shared;
  });
}

Result<Apply> KeepContainers(Result<Containers> got) {
  if (!got) return Fail(std::move(got.error()));
  if (!got->Inventory) return Apply([](Snapshot&) {});
  return Apply(
      [inventory = std::move(got->Inventory), apps = std::make_shared<const nlohmann::ordered_json>(
                                                  std::move(got->Applications))](Snapshot& s) {
        s.Docker = inventory;
        s.Applications = apps;
      });
}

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
  bool ran = false;  // false for a part whose service is missing
  std::optional<Error> err;
  Apply apply;
};

constexpr std::size_t kPartCount = 7;

// Where the parts leave their results. Shared with the part threads, which may outlive the wait
// of the collection that started them.
struct Results {
  std::mutex mu;
  std::array<PartResult, kPartCount> slots;  // guarded by mu
  std::size_t arrived = 0;                   // guarded by mu
  Event all_in;

  void Put(std::size_t slot, PartResult result) {
    bool last;
    {
      std::lock_guard lock(mu);
      slots[slot] = std::move(result);
      last = ++arrived == kPartCount;
    }
    if (last) all_in.Fire();
  }
};

}  // namespace

struct SnapshotService::Flight {
  Event done;
  Result<Snapshot> outcome = Fail(kErrInFlightFailed);  // written before done fires
};

SnapshotService::SnapshotService(log::Logger logger, Parts parts, const Clock& clock,
                                 std::chrono::nanoseconds budget)
    : logger_(std::move(logger)),
      parts_(parts),
      clock_(clock),
      budget_(budget),
      life_(Context::Background()) {
  std::tie(life_, end_life_) = WithCancel(Context::Background());
}

SnapshotService::~SnapshotService() {
  end_life_();
  tasks_.Wait();
}

std::unique_ptr<SnapshotService> NewService(log::Logger logger, Parts parts, const Clock& clock) {
  return std::make_unique<SnapshotService>(std::move(logger), parts, clock);
}

void SnapshotService::SetFreshWindow(std::chrono::nanoseconds window) {
  if (window <= std::chrono::nanoseconds::zero()) return;
  std::unique_lock lock(mu_);
  fresh_window_ = window;
}

Service& WithFreshWindow(Service& service, std::chrono::nanoseconds window) {
  if (auto* own = dynamic_cast<SnapshotService*>(&service)) own->SetFreshWindow(window);
  return service;
}

std::pair<Snapshot, bool> SnapshotService::Latest() const {
  std::shared_lock lock(mu_);
  return {latest_, have_latest_};
}

Result<nlohmann::ordered_json> SnapshotService::CollectAllCurrent(const Context& ctx) {
  Snapshot latest;
  bool have;
  std::chrono::nanoseconds window;
  {
    std::shared_lock lock(mu_);
    latest = latest_;
    have = have_latest_;
    window = fresh_window_;
  }
  if (have) {
    auto age = clock_.Now() - latest.Timestamp;
    if (age < window) {
      logger_.Debug("Serving latest metrics snapshot", {{"age", age}});
      return latest.Payload(0);
    }
  }
  auto fresh = CollectSnapshot(ctx);
  if (!fresh) return Fail(std::move(fresh.error()));
  return fresh->Payload(0);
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

  using namespace metrics;
  auto empty_gpu = [](const Context&) { return Keep(Result<gpu::GPUMetric>(), &Snapshot::GPU); };
  auto empty_sensors = [](const Context&) {
    return Keep(Result<sensors::TemperatureMetric>(), &Snapshot::Sensors);
  };
  struct Part {
    std::string_view name;
    PartFn fn;  // empty for a missing container service
    bool ran;
  };
  const std::array<Part, kPartCount> parts{{
      {"cpu", [this](const Context& c) { return Keep(parts_.cpu.Collect(c), &Snapshot::CPU); },
       true},
      {"memory",
       [this](const Context& c) { return Keep(parts_.memory.Collect(c), &Snapshot::Memory); },
       true},
      {"disk", [this](const Context& c) { return Keep(parts_.disk.Collect(c), &Snapshot::Disk); },
       true},
      {"network",
       [this](const Context& c) { return Keep(parts_.network.Collect(c), &Snapshot::Network); },
       true},
      {"docker",
       parts_.docker
           ? PartFn([this](const Context& c) { return KeepContainers(parts_.docker->Collect(c)); })
           : PartFn(),
       parts_.docker != nullptr},
      {"gpu",
       parts_.gpu ? PartFn([this](const Context& c) {
         return Keep(parts_.gpu->Collect(c), &Snapshot::GPU);
       })
                  : PartFn(empty_gpu),
       parts_.gpu != nullptr},
      {"sensors",
       parts_.sensors ? PartFn([this](const Context& c) {
         return Keep(parts_.sensors->Collect(c), &Snapshot::Sensors);
       })
                      : PartFn(empty_sensors),
       parts_.sensors != nullptr},
  }};

  auto results = std::make_shared<Results>();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    if (!part.fn) {
      results->Put(i, PartResult{part.name, false, std::nullopt, {}});
      continue;
    }
    tasks_.Go([results, i, part, ctx] {
      auto got = Guarded<Result<Apply>>("collection", part.name, [&] { return part.fn(ctx); });
      PartResult r{part.name, part.ran, std::nullopt, {}};
      if (got) {
        r.apply = std::move(*got);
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

  std::size_t ran = 0, failed = 0;
  {
    std::lock_guard lock(results->mu);
    for (PartResult& r : results->slots) {
      if (r.ran) ++ran;
      if (r.err) {
        ++failed;
        logger_.Error("Failed to collect current metrics", {{"module", r.name}, {"error", *r.err}});
      } else if (r.apply) {
        r.apply(snapshot);
      }
    }
  }
  // A snapshot holding only its time would replace good data on the dashboard and in storage
  // with nothing; a cycle in which nothing could be read is a failed cycle.
  if (ran > 0 && failed == ran) return Fail(kErrAllPartsFailed);

  {
    std::unique_lock lock(mu_);
    latest_ = snapshot;
    have_latest_ = true;
  }
  logger_.Debug("System metrics snapshot collected");
  return snapshot;
}

Status SnapshotService::SaveSnapshot(const Context& ctx, const Snapshot& snapshot,
                                     std::uint64_t host_id) {
  TaskGroup saves;
  auto save = [&](std::string_view name, std::function<Status(const Context&)> fn) {
    saves.Go([this, &ctx, host_id, name, fn = std::move(fn)] {
      auto [part_ctx, cancel] = WithTimeout(ctx, kSaveBudget);
      auto st = Guarded<Status>("save", name, [&] { return fn(part_ctx); });
      if (!st) {
        logger_.Error("Failed to save metrics",
                      {{"module", name}, {"error", st.error()}, {"host_id", host_id}});
      }
    });
  };
  const Snapshot& s = snapshot;
  if (s.CPU) save("cpu", [&](const Context& c) { return parts_.cpu.Save(c, *s.CPU, host_id); });
  if (s.Memory) {
    save("memory", [&](const Context& c) { return parts_.memory.Save(c, *s.Memory, host_id); });
  }
  if (s.Disk) save("disk", [&](const Context& c) { return parts_.disk.Save(c, *s.Disk, host_id); });
  if (s.Network) {
    save("network", [&](const Context& c) { return parts_.network.Save(c, *s.Network, host_id); });
  }
  if (s.HasGPUDevices() && parts_.gpu) {
    save("gpu", [&](const Context& c) { return parts_.gpu->Save(c, *s.GPU, host_id); });
  }
  if (s.Sensors && !s.Sensors->Sensors.empty() && parts_.sensors) {
    save("sensors", [&](const Context& c) { return parts_.sensors->Save(c, *s.Sensors, host_id); });
  }
  if (s.Docker && parts_.docker) {
    save("docker", [&](const Context& c) { return parts_.docker->Save(c, *s.Docker, host_id); });
  }
  saves.Wait();
  return Ok();
}

}  // namespace keldra::collection
