/*
 * Exercises the snapshot service through real snapshot parts laid over scripted fakes, so that
 * collecting, sharing, caching and saving can be checked without reading the machine. A test sets
 * hooks on the fakes, builds a service from the fixture's parts, and then judges it by returned
 * snapshots, call counters and captured log lines. Snapshot times and ages come from a fake clock
 * that moves only when a test advances it, while waits and budgets run in real time. Parts run on
 * the service's own threads, so hooks are set while no collection is using them, and anything a
 * hook refers to has to outlive the service. The last test swaps the memory and GPU fakes for real
 * collectors and repositories over a database.
 */
#include "collection/snapshot_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "lib/db/schema.h"
#include "metrics/cpu/kind.h"
#include "metrics/detail/entities.h"
#include "metrics/disk/kind.h"
#include "metrics/docker/kind.h"
#include "metrics/gpu/collector.h"
#include "metrics/gpu/kind.h"
#include "metrics/memory/collector.h"
#include "metrics/memory/kind.h"
#include "metrics/memory/repository.h"
#include "metrics/network/kind.h"
#include "metrics/sensors/kind.h"
#include "testing/db_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"

namespace keldra::collection {
namespace {

using namespace std::chrono_literals;
namespace cpu = metrics::cpu;
namespace memory = metrics::memory;
namespace disk = metrics::disk;
namespace network = metrics::network;
namespace gpu = metrics::gpu;
namespace sensors = metrics::sensors;
namespace docker = metrics::docker;
using metrics::kind::SnapshotPart;

using keldra::testing::Eventually;
using LineSink = keldra::testing::LogLines;

log::Logger TestLogger(const std::shared_ptr<LineSink>& sink) {
  return keldra::testing::LoggerInto(sink);
}

// A kind's service whose collection the test scripts and whose saves it records.
template <typename T, typename H>
class FakeKind final : public metrics::kind::KindService<T, H> {
 public:
  explicit FakeKind(T sample) : sample_(std::move(sample)) {}

  // Both hooks may be left empty: Collect then returns the constructor's sample, and Save
  // succeeds. They have no lock, so they are assigned only while no part is running through them.
  std::function<Result<T>(const Context&)> collect;
  std::function<Status(const T&)> save;
  // Atomic because parts increment it on the service's threads while the test reads it. It goes up
  // before the hook runs, so a collection that throws or hangs is counted too.
  std::atomic<int> collects{0};

  Result<T> Collect(const Context& ctx) override {
    ++collects;
    if (collect) return collect(ctx);
    return sample_;
  }
  // The host is recorded before the hook is asked, so a save that then fails still appears in
  // Saved(). The list therefore shows attempts, and success has to be judged from the log.
  Status Save(const Context&, const T& sample, std::uint64_t host_id) override {
    {
      // The lock covers only the list, not the hook, so a slow hook does not block a reader of
      // Saved().
      std::lock_guard lock(mu_);
      saved_.push_back(host_id);
    }
    return save ? save(sample) : Ok();
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding anything.
  std::vector<std::uint64_t> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  // The snapshot path needs only Collect and Save. The remaining overrides exist to satisfy the
  // interface and answer with an error, so an unexpected use would not pass for data.
  Result<T> GetLatest(const Context&) override { return Failf("unused"); }
  Result<std::optional<T>> GetLatestByHost(const Context&, std::uint64_t) override {
    return Failf("unused");
  }
  Result<std::vector<H>> GetHistorical(const Context&, double) override { return Failf("unused"); }
  Result<std::vector<H>> GetHistoricalByHost(const Context&, std::uint64_t, double) override {
    return Failf("unused");
  }
  Status CollectAndSave(const Context&, std::uint64_t) override { return Failf("unused"); }

 private:
  T sample_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> saved_;
};

class FakeSensors final : public sensors::Service {
 public:
  std::function<Result<sensors::TemperatureMetric>(const Context&)> collect;
  // A plain vector without a lock is enough here: tests read it after SaveSnapshot returns, and
  // that call waits on a latch until its saves have counted down.
  std::vector<std::uint64_t> saved;

  Result<sensors::TemperatureMetric> Collect(const Context& ctx) override {
    if (collect) return collect(ctx);
    return sensors::TemperatureMetric{.Sensors = {{"coretemp_package_id_0", 48, 80, 100}}};
  }
  void IngestRemote(const Context&, std::uint64_t, std::string_view) override {}
  Result<std::optional<sensors::TemperatureMetric>> LatestByHost(const Context&,
                                                                 std::uint64_t) override {
    return std::nullopt;
  }
  Status Save(const Context&, const sensors::TemperatureMetric&, std::uint64_t id) override {
    saved.push_back(id);
    return Ok();
  }
};

// The container service as far as the snapshot uses it: this machine's inventory, and its saves.
class FakeContainers final : public docker::Service {
 public:
  std::function<Result<docker::Collection>(const Context&)> collect;
  std::vector<std::uint64_t> saved;

  Result<docker::Collection> Collect(const Context& ctx) override {
    if (collect) return collect(ctx);
    return docker::Collection{.Docker = {.TotalContainers = 2, .RunningContainers = 2}};
  }
  Status Save(const Context&, const docker::DockerMetric&, std::uint64_t id) override {
    saved.push_back(id);
    return Ok();
  }
  Status CollectAndSave(const Context&, std::uint64_t) override { return Failf("unused"); }
  Result<std::optional<docker::DockerApplication>> GetApplication(const Context&, std::uint64_t,
                                                                  const std::string&) override {
    return Failf("unused");
  }
  Result<std::vector<docker::DockerApplication>> GetApplicationsByHost(const Context&,
                                                                       std::uint64_t) override {
    return Failf("unused");
  }
  Status GetContainerLogs(const Context&, const docker::ContainerLogRef&, int,
                          std::string&) override {
    return Failf("unused");
  }
  Result<std::vector<docker::HistoricalDockerMetric>> GetHistorical(const Context&,
                                                                    double) override {
    return Failf("unused");
  }
  Result<std::vector<docker::HistoricalDockerMetric>> GetHistoricalByHost(const Context&,
                                                                          std::uint64_t,
                                                                          double) override {
    return Failf("unused");
  }
  Result<docker::DockerMetric> GetLatest(const Context&) override { return Failf("unused"); }
  Result<std::optional<docker::DockerMetric>> GetLatestByHost(const Context&,
                                                              std::uint64_t) override {
    return Failf("unused");
  }
};

using CPUKind = FakeKind<cpu::CPUMetric, cpu::HistoricalCPUMetric>;
using MemoryKind = FakeKind<memory::MemoryMetric, memory::HistoricalMemoryMetric>;
using DiskKind = FakeKind<disk::DiskMetric, disk::HistoricalDiskMetric>;
using NetworkKind = FakeKind<network::NetworkMetric, network::NetworkHistoryPoint>;
using GPUKind = FakeKind<gpu::GPUMetric, gpu::HistoricalGPUMetric>;

// The text ends up in the error field of the log line, for example Broken("meminfo") gives
// "meminfo unreadable".
Error Broken(std::string_view what) { return Error::Format("{} unreadable", what); }

class SnapshotServiceTest : public ::testing::Test {
 protected:
  // The clock in the given options is always replaced by the fixture's, so a test can choose the
  // budget or window here but not the clock.
  std::unique_ptr<SnapshotService> NewSnapshotService(bool every_kind = true,
                                                      SnapshotOptions options = {}) {
    options.clock = &clock_;
    return NewService(TestLogger(sink_), Parts(every_kind), options);
  }

  // The kinds' parts over the fakes, in the registry's order; without every kind only the CPU,
  // memory, disk and network.
  std::vector<SnapshotPart*> Parts(bool every_kind = true) {
    // The parts are built once and kept by the fixture, because services hold bare pointers to
    // them. Several services made in one test therefore share the same parts, fakes and counters.
    if (owned_parts_.empty()) {
      owned_parts_.push_back(cpu::NewSnapshotPart(cpu_));
      owned_parts_.push_back(memory::NewSnapshotPart(memory_));
      owned_parts_.push_back(disk::NewSnapshotPart(disk_));
      owned_parts_.push_back(network::NewSnapshotPart(network_));
      owned_parts_.push_back(gpu::NewSnapshotPart(gpu_));
      owned_parts_.push_back(docker::NewSnapshotPart(docker_));
      owned_parts_.push_back(sensors::NewSnapshotPart(sensors_));
    }
    std::vector<SnapshotPart*> parts;
    for (const auto& p : owned_parts_) parts.push_back(p.get());
    // Keeping the first four works only because of the push order above: CPU, memory, disk,
    // network. A kind inserted among them would change what the short list means.
    if (!every_kind) parts.resize(4);
    return parts;
  }

  // Takes effect on services that already exist, since their parts call into these same fakes.
  // Call it between collections, because it replaces hooks a running part could be inside.
  void FailEverything() {
    cpu_.collect = [](const Context&) -> Result<cpu::CPUMetric> { return Fail(Broken("cpu")); };
    memory_.collect = [](const Context&) -> Result<memory::MemoryMetric> {
      return Fail(Broken("memory"));
    };
    disk_.collect = [](const Context&) -> Result<disk::DiskMetric> { return Fail(Broken("disk")); };
    network_.collect = [](const Context&) -> Result<network::NetworkMetric> {
      return Fail(Broken("network"));
    };
    gpu_.collect = [](const Context&) -> Result<gpu::GPUMetric> { return Fail(Broken("gpu")); };
    sensors_.collect = [](const Context&) -> Result<sensors::TemperatureMetric> {
      return Fail(Broken("sensors"));
    };
    docker_.collect = [](const Context&) -> Result<docker::Collection> {
      return Fail(Broken("docker"));
    };
  }

  // Holds the CPU part until the test releases it; `entered` fires once it is running.
  void HoldCPU() {
    // The wait uses the background context, so neither the budget nor a cancellation ends it. A
    // test must fire cpu_release_ before the service is destroyed, as its destructor waits for the
    // part. The result of 37.5 percent, against the default 12.5, proves that a snapshot came from
    // the held collection.
    cpu_.collect = [this](const Context&) -> Result<cpu::CPUMetric> {
      cpu_entered_.Fire();
      cpu_release_.Wait(Context::Background());
      return cpu::CPUMetric{.UsagePercent = 37.5, .Cores = 4};
    };
  }

  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  keldra::testing::FakeClock clock_;
  CPUKind cpu_{cpu::CPUMetric{.UsagePercent = 12.5, .Cores = 4}};
  MemoryKind memory_{memory::MemoryMetric{.Total = 1000, .Used = 400, .UsagePercent = 40}};
  DiskKind disk_{disk::DiskMetric{.Total = 10, .Used = 5, .Free = 5, .UsagePercent = 50}};
  NetworkKind network_{network::NetworkMetric{}};
  GPUKind gpu_{gpu::GPUMetric{.UsagePercent = 3, .GPUs = {{.Name = "Radeon", .Vendor = "amd"}}}};
  FakeSensors sensors_;
  FakeContainers docker_;
  Event cpu_entered_;
  Event cpu_release_;
  // Declared after the fakes so that the parts, which refer to them, are destroyed first. Services
  // are locals of the test body and are gone before either.
  std::vector<std::unique_ptr<SnapshotPart>> owned_parts_;
};

// Two of seven parts fail, one by returning an error and one by throwing. Since 2 is not 7, the
// collection still succeeds and just lacks those two samples.
TEST_F(SnapshotServiceTest, FailingAndPanickingPartsLeaveOnlyTheirMemberEmpty) {
  memory_.collect = [](const Context&) -> Result<memory::MemoryMetric> {
    return Fail(Broken("meminfo"));
  };
  disk_.collect = [](const Context&) -> Result<disk::DiskMetric> {
    throw std::runtime_error("boom");
  };
  auto svc = NewSnapshotService();
  auto snap = svc->CollectSnapshot(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Timestamp, clock_.Now());
  ASSERT_TRUE(snap->Get<cpu::CPUMetric>());
  EXPECT_EQ(snap->Get<cpu::CPUMetric>()->UsagePercent, 12.5);
  EXPECT_FALSE(snap->Get<memory::MemoryMetric>());
  EXPECT_FALSE(snap->Get<disk::DiskMetric>());
  EXPECT_TRUE(snap->Get<network::NetworkMetric>());
  EXPECT_TRUE(snap->Get<gpu::GPUMetric>());
  EXPECT_TRUE(snap->Get<sensors::TemperatureMetric>());
  ASSERT_TRUE(snap->Get<docker::SnapshotContainers>());
  EXPECT_EQ(
      sink_->Count("Failed to collect current metrics module=memory error=\"meminfo unreadable\""),
      1);
  // The text is put together by Guarded from the part's name, what it was doing and the exception:
  // "disk", "collection" and "boom".
  EXPECT_EQ(sink_->Count("module=disk error=\"panic in disk collection: boom\""), 1);

  auto [latest, have] = svc->Latest();
  EXPECT_TRUE(have);
  // Get returns a pointer, so this compares addresses: the stored snapshot must hold the very same
  // sample object, not an equal copy.
  EXPECT_EQ(latest.Get<cpu::CPUMetric>(), snap->Get<cpu::CPUMetric>())
      << "the latest shares the collection's samples";
}

TEST_F(SnapshotServiceTest, PartsRunSideBySide) {
  // Network waits until the parts started after it have run: in sequence it could never finish
  // within the budget.
  std::atomic<int> later_parts{0};
  // The counter and this event are captured by reference, so they are declared before the service.
  // Its destructor waits for the parts and runs while both still exist.
  Event later_ran;
  gpu_.collect = [&](const Context&) -> Result<gpu::GPUMetric> {
    // GPU and sensors each add one, and the atomic increment lets exactly one of them see 2.
    // Whichever comes second fires the event, so their order does not matter.
    if (++later_parts == 2) later_ran.Fire();
    return gpu::GPUMetric{};
  };
  sensors_.collect = [&](const Context&) -> Result<sensors::TemperatureMetric> {
    if (++later_parts == 2) later_ran.Fire();
    return sensors::TemperatureMetric{};
  };
  network_.collect = [&](const Context& ctx) -> Result<network::NetworkMetric> {
    // Waiting on the part's own context keeps a sequential run from hanging: the wait would end
    // with the budget, and the missing network sample would fail the test.
    if (!later_ran.Wait(ctx)) return Fail(Broken("network"));
    return network::NetworkMetric{.Interfaces = {{.Name = "eth0"}}};
  };
  auto svc = NewSnapshotService();
  auto snap = svc->CollectSnapshot(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  ASSERT_TRUE(snap->Get<network::NetworkMetric>());
  EXPECT_EQ(snap->Get<network::NetworkMetric>()->Interfaces.at(0).Name, "eth0");
  ASSERT_TRUE(snap->Get<gpu::GPUMetric>());
  // A GPU reading without devices is still a sample in the snapshot. Leaving it out happens on
  // saving, which a later test checks.
  EXPECT_TRUE(snap->Get<gpu::GPUMetric>()->GPUs.empty());
}

TEST_F(SnapshotServiceTest, ACycleInWhichEveryPartFailedIsAFailureAndKeepsTheLatest) {
  auto svc = NewSnapshotService();
  auto good = svc->CollectSnapshot(Context::Background());
  ASSERT_TRUE(good);

  FailEverything();
  // Moves the time so that a wrongly stored second snapshot would carry a different timestamp.
  // With the clock standing still, the comparison of timestamps below would prove nothing.
  clock_.Advance(10s);
  auto bad = svc->CollectSnapshot(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrAllPartsFailed));
  auto [latest, have] = svc->Latest();
  ASSERT_TRUE(have);
  EXPECT_EQ(latest.Timestamp, good->Timestamp);
  EXPECT_EQ(latest.Get<cpu::CPUMetric>(), good->Get<cpu::CPUMetric>());

  // With only four kinds, those four failing is every part failing.
  auto bare = NewSnapshotService(false);
  auto none = bare->CollectSnapshot(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrAllPartsFailed));
  // This service never had a good collection, so there is no earlier snapshot to keep and the flag
  // stays false.
  EXPECT_FALSE(bare->Latest().second);
}

TEST_F(SnapshotServiceTest, KindsWithoutAPartHaveNoSample) {
  auto svc = NewSnapshotService(false);
  auto snap = svc->CollectSnapshot(Context::Background());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Samples.size(), 4u);
  EXPECT_FALSE(snap->Get<gpu::GPUMetric>());
  EXPECT_FALSE(snap->Get<sensors::TemperatureMetric>());
  EXPECT_FALSE(snap->Get<docker::SnapshotContainers>());
  // The key is missing from the payload altogether rather than present with an empty value.
  EXPECT_FALSE(snap->Payload(0).contains("applications"));
  EXPECT_EQ(gpu_.collects.load(), 0);
}

TEST_F(SnapshotServiceTest, ConcurrentCallersShareOneCollection) {
  HoldCPU();
  auto svc = NewSnapshotService();
  constexpr int kCallers = 5;
  // Starting from an error makes a caller that never ran show up as a failure. Each thread writes
  // only its own element and the vector is not resized, so the writes need no lock.
  std::vector<Result<Snapshot>> got(kCallers, Fail(Error("not run")));
  std::vector<std::jthread> callers;
  callers.emplace_back([&] { got[0] = svc->CollectSnapshot(Context::Background()); });
  // Once the CPU part is running, the first caller's collection is in flight and stays there while
  // the part is held, so the callers started next must join it.
  ASSERT_TRUE(cpu_entered_.Wait(Context::Background()));
  for (int i = 1; i < kCallers; ++i) {
    callers.emplace_back([&, i] { got[i] = svc->CollectSnapshot(Context::Background()); });
  }
  // A joining caller logs this line after it has taken its share of the flight. Four such lines
  // for five callers mean that all have joined and the part may be released without letting a
  // latecomer start a second collection.
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count("Waiting for the metrics collection in flight") == kCallers - 1;
  }));
  cpu_release_.Fire();
  // Destroying the jthreads joins them, which makes the results complete and readable from this
  // thread.
  callers.clear();

  EXPECT_EQ(cpu_.collects.load(), 1);
  EXPECT_EQ(memory_.collects.load(), 1);
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().Message();
    // Equal addresses show that the callers got one outcome, not separate collections that
    // happened to read the same values.
    EXPECT_EQ(r->Get<cpu::CPUMetric>(), got[0]->Get<cpu::CPUMetric>());
    EXPECT_EQ(r->Get<cpu::CPUMetric>()->UsagePercent, 37.5);
  }
}

TEST_F(SnapshotServiceTest, ACallerThatGivesUpEndsOnlyItsOwnWait) {
  HoldCPU();
  auto svc = NewSnapshotService();

  // The caller that started the collection goes away (a client that disconnected).
  auto [owner_ctx, owner_cancel] = WithCancel(Context::Background());
  Result<Snapshot> owner = Fail(Error("not run"));
  std::jthread owner_thread([&, c = owner_ctx] { owner = svc->CollectSnapshot(c); });
  ASSERT_TRUE(cpu_entered_.Wait(Context::Background()));

  // The loop joins the same collection; a second request with a short deadline gives up.
  Result<Snapshot> loop = Fail(Error("not run"));
  std::jthread loop_thread([&] { loop = svc->CollectSnapshot(Context::Background()); });
  // Only the loop can have logged the line so far, because the owner started the collection and a
  // starter does not log it. From here on the loop is known to share the flight.
  ASSERT_TRUE(Eventually(
      [&] { return sink_->Count("Waiting for the metrics collection in flight") == 1; }));
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 1ms);
  auto impatient = svc->CollectSnapshot(short_ctx);
  ASSERT_FALSE(impatient);
  // The error comes from this caller's own context. The shared collection has failed in no way and
  // goes on under the service's budget.
  EXPECT_TRUE(impatient.error().Is(kErrDeadlineExceeded));

  // The collection's context derives from the service's lifetime, not from the caller who started
  // it, so this cancels nothing but the owner's wait.
  owner_cancel();
  // The join has to come before the checks, since the thread writes its result into this variable.
  owner_thread.join();
  ASSERT_FALSE(owner);
  EXPECT_TRUE(owner.error().Is(kErrCanceled));
  EXPECT_FALSE(svc->Latest().second) << "nothing is stored while the parts still run";

  cpu_release_.Fire();
  loop_thread.join();
  ASSERT_TRUE(loop) << loop.error().Message();
  ASSERT_TRUE(loop->Get<cpu::CPUMetric>() && loop->Get<memory::MemoryMetric>() &&
              loop->Get<disk::DiskMetric>() && loop->Get<network::NetworkMetric>() &&
              loop->Get<docker::SnapshotContainers>());
  EXPECT_EQ(loop->Get<cpu::CPUMetric>()->UsagePercent, 37.5);
  auto [latest, have] = svc->Latest();
  ASSERT_TRUE(have);
  EXPECT_EQ(latest.Get<cpu::CPUMetric>(), loop->Get<cpu::CPUMetric>());
  // One call in total, although three callers asked and two gave up: nobody restarted the
  // collection for the loop.
  EXPECT_EQ(cpu_.collects.load(), 1);
}

TEST_F(SnapshotServiceTest, ACollectionThatOverrunsItsBudgetFailsAndStoresNothing) {
  // While `hang` is set, the CPU part ignores its context and answers only when released, long
  // after the budget. Whichever collection's part starts while it is set hangs, however late
  // the machine schedules it; the release below frees it on every way out of the test.
  std::atomic<bool> hang{true};
  // The one-second budget runs in real time; the fake clock is never advanced here, yet the
  // deadline still passes.
  auto svc = std::make_unique<SnapshotService>(TestLogger(sink_), Parts(),
                                               SnapshotOptions{.clock = &clock_, .budget = 1s});
  // Declared after the service so that it is destroyed before it. An ASSERT that leaves early then
  // frees the hanging part first, and the service's destructor, which waits for that part, can
  // finish.
  struct Release {
    Event& event;
    ~Release() { event.Fire(); }
  } release{cpu_release_};
  // The behaviour is switched by a flag instead of assigning a new hook, because the first
  // collection's part is still inside this function when the second collection starts.
  cpu_.collect = [this, &hang](const Context&) -> Result<cpu::CPUMetric> {
    if (hang) cpu_release_.Wait(Context::Background());
    return cpu::CPUMetric{.UsagePercent = 12.5};
  };
  // The caller passes a context without a deadline, so the deadline error can only come from the
  // collection's own budget, handed on through the flight's outcome.
  auto late = svc->CollectSnapshot(Context::Background());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrDeadlineExceeded)) << late.error().Message();
  EXPECT_FALSE(svc->Latest().second);

  // The next collection does not wait for the part still hanging from the last one.
  hang = false;
  // Each collection has its own set of result slots, held by its part threads as well. The late
  // answer of the first CPU part therefore lands in the old set and cannot mix with this one.
  auto next = svc->CollectSnapshot(Context::Background());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Get<cpu::CPUMetric>()->UsagePercent, 12.5);
  // Has to come before the reset below, which waits for the hanging part as well.
  cpu_release_.Fire();
  svc.reset();
  EXPECT_EQ(cpu_.collects.load(), 2);
}

TEST_F(SnapshotServiceTest, DestroyingTheServiceEndsACollectionStillRunning) {
  // A part that honours its context: the service's end cancels it.
  cpu_.collect = [&](const Context& ctx) -> Result<cpu::CPUMetric> {
    // Tells the test that the part is running; only then is destroying the service a test of
    // ending a collection in progress.
    cpu_entered_.Fire();
    ctx.Wait();
    return Fail(ctx.Err().error());
  };
  auto svc = NewSnapshotService();
  Result<Snapshot> caller = Fail(Error("not run"));
  std::jthread t([&] { caller = svc->CollectSnapshot(Context::Background()); });
  ASSERT_TRUE(cpu_entered_.Wait(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return sink_->Count("Collecting system metrics snapshot") == 1; }));
  // The destructor cancels the context that the collection derives from and then waits for its
  // tasks. The caller holds its own share of the flight, so it can still read the outcome once the
  // service is gone.
  svc.reset();
  t.join();
  // Depending on which the collection notices first, the cancellation or the CPU part's answer
  // to it, the caller gets the cancellation or a snapshot without the CPU part.
  if (caller) {
    // If the part's answer wins, one failure among seven parts still makes a snapshot, just one
    // without a CPU sample.
    EXPECT_FALSE(caller->Get<cpu::CPUMetric>());
  } else {
    EXPECT_TRUE(caller.error().Is(kErrCanceled)) << caller.error().Message();
  }
}

TEST_F(SnapshotServiceTest, CurrentMetricsReuseTheLatestWhileYoungerThanTheWindow) {
  auto svc = NewSnapshotService();
  auto first = svc->CollectAllCurrent(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->contains("collecting_host_id"));
  EXPECT_TRUE(first->contains("cpu"));
  EXPECT_EQ(cpu_.collects.load(), 1);

  // The snapshot is now one nanosecond younger than the default window of 15 seconds, the oldest
  // age that is still served.
  clock_.Advance(15s - 1ns);
  ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
  EXPECT_EQ(cpu_.collects.load(), 1);
  EXPECT_EQ(sink_->Count("Serving latest metrics snapshot"), 1);

  // Brings the age to exactly 15 seconds. Fresh() rejects an age equal to the window, so this call
  // collects again.
  clock_.Advance(1ns);
  ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
  EXPECT_EQ(cpu_.collects.load(), 2) << "exactly as old as the window collects anew";

  svc.reset();

  // Zero and negative windows change nothing.
  for (auto ignored : {0ns, std::chrono::nanoseconds(-5s)}) {
    // The constructor replaces a window that is not positive with the default, so both rounds must
    // show the same 15-second edge as above.
    svc = NewSnapshotService(true, {.fresh_window = ignored});
    // The counter belongs to the fixture's fake and keeps growing across services, so each round
    // measures from its own start. The new service has no snapshot yet, and its first call
    // therefore collects.
    const int before = cpu_.collects.load();
    ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
    clock_.Advance(15s - 1ns);
    ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
    EXPECT_EQ(cpu_.collects.load(), before + 1);
    clock_.Advance(1ns);
    ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
    EXPECT_EQ(cpu_.collects.load(), before + 2);
  }

  svc = NewSnapshotService(true, {.fresh_window = 25s});
  ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
  const int collected = cpu_.collects.load();
  // Twenty seconds is beyond the default window of 15 but inside the 25 asked for, so a reuse here
  // proves that the option is honoured.
  clock_.Advance(20s);
  ASSERT_TRUE(svc->CollectAllCurrent(Context::Background()));
  EXPECT_EQ(cpu_.collects.load(), collected);

  FailEverything();
  // The snapshot is now 20 + 25 = 45 seconds old and no longer served. The new collection fails,
  // and the caller gets that error instead of the outdated snapshot.
  clock_.Advance(25s);
  auto failed = svc->CollectAllCurrent(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrAllPartsFailed));
}

// The body of the current-metrics answer is printed once per snapshot and shared by every request
// in its life; a newer snapshot gets a body of its own, equal to its payload.
TEST_F(SnapshotServiceTest, CurrentBodyIsEncodedOncePerSnapshot) {
  auto svc = NewSnapshotService();
  auto first = svc->CurrentBody(Context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  auto again = svc->CurrentBody(Context::Background());
  ASSERT_TRUE(again);
  // Compares the addresses of the two strings; equal text alone would not show that the encoding
  // was skipped.
  EXPECT_EQ(first->get(), again->get()) << "the same snapshot shares one body";
  EXPECT_EQ(cpu_.collects.load(), 1);
  auto payload = svc->CollectAllCurrent(Context::Background());
  ASSERT_TRUE(payload);
  EXPECT_EQ(nlohmann::ordered_json::parse(**first), *payload);

  cpu_.collect = [](const Context&) -> Result<cpu::CPUMetric> {
    return cpu::CPUMetric{.UsagePercent = 99.5, .Cores = 8};
  };
  clock_.Advance(15s);
  auto newer = svc->CurrentBody(Context::Background());
  ASSERT_TRUE(newer);
  // The first body is still held by this test, so its address cannot have been reused and a
  // different address does mean a new string.
  EXPECT_NE(newer->get(), first->get());
  EXPECT_EQ(cpu_.collects.load(), 2);
  EXPECT_EQ(nlohmann::json::parse(**newer)["cpu"]["usage_percent"], 99.5);
  // A periodic collection replaces the latest: the next request gets its text, not the old one.
  ASSERT_TRUE(svc->CollectSnapshot(Context::Background()));
  // The clock has not moved, so the periodic snapshot has age zero and is served as fresh. Storing
  // it raised the generation from 2 to 3 and dropped the kept body, so the text is printed again.
  auto periodic = svc->CurrentBody(Context::Background());
  ASSERT_TRUE(periodic);
  EXPECT_NE(periodic->get(), newer->get());
  // The texts can match completely because the fake clock stood still between the two collections,
  // giving both snapshots the same timestamp.
  EXPECT_EQ(**periodic, **newer) << "same values, same text";

  FailEverything();
  clock_.Advance(15s);
  auto failed = svc->CurrentBody(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrAllPartsFailed));
}

TEST_F(SnapshotServiceTest, SaveStoresEachPresentPartAndLogsFailuresPerPart) {
  cpu_.save = [](const cpu::CPUMetric&) -> Status { return Fail(Error("database is locked")); };
  gpu_.collect = [](const Context&) -> Result<gpu::GPUMetric> { return gpu::GPUMetric{}; };
  auto svc = NewSnapshotService();
  auto snap = svc->CollectSnapshot(Context::Background());
  ASSERT_TRUE(snap);
  // Succeeds although the CPU save fails, since failures of single parts are logged and not
  // returned.
  ASSERT_TRUE(svc->SaveSnapshot(Context::Background(), *snap, 7));

  // The attempt was recorded before the hook reported the locked database.
  EXPECT_EQ(cpu_.Saved(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(
      sink_->Count("Failed to save metrics module=cpu error=\"database is locked\" host_id=7"), 1);
  EXPECT_EQ(memory_.Saved(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(disk_.Saved(), std::vector<std::uint64_t>{7});
  EXPECT_EQ(network_.Saved(), std::vector<std::uint64_t>{7});
  EXPECT_TRUE(gpu_.Saved().empty()) << "a GPU sample without devices is not stored";
  EXPECT_EQ(sensors_.saved, std::vector<std::uint64_t>{7});
  EXPECT_EQ(docker_.saved, std::vector<std::uint64_t>{7});

  // Absent members and a reading without sensors store nothing.
  Snapshot sparse;
  // Built by hand, with a copy of the memory sample and a sensor reading that has no sensors. Host
  // 8 tells this round's saves apart from those for host 7.
  sparse.Samples = {memory::SnapshotSample(*snap->Get<memory::MemoryMetric>()),
                    sensors::SnapshotSample({})};
  ASSERT_TRUE(svc->SaveSnapshot(Context::Background(), sparse, 8));
  // Memory is the one kind with something to store in this round. The others below keep the single
  // entry from the first save.
  EXPECT_EQ(memory_.Saved(), (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(cpu_.Saved().size(), 1u);
  EXPECT_EQ(sensors_.saved.size(), 1u);
  EXPECT_EQ(docker_.saved.size(), 1u);
}

// This machine's memory and graphics card read by the real collectors from fixture trees, the
// samples stored through the real repositories and read back.
class SnapshotWithCollectorsTest : public keldra::testing::DatabaseTest {};

TEST_P(SnapshotWithCollectorsTest, CollectsFromTheHostTreeAndStoresForTheHost) {
  // The tables must exist before anything is saved: a save into a missing table would only leave a
  // line in the log, not an error from SaveSnapshot.
  ASSERT_TRUE(db::AutoMigrate(Db(), memory::Table()));
  ASSERT_TRUE(db::AutoMigrate(Db(), gpu::Table()));
  ASSERT_TRUE(db::AutoMigrate(Db(), metrics::detail::Table()));
  auto sink = std::make_shared<LineSink>();
  auto logger = TestLogger(sink);
  const std::string tree = KELDRA_HOSTTREE_DIR;

  memory::MemoryCollector memory_collector(logger, {.proc = tree + "/workstation/proc"});
  memory::MemoryRepository memory_repo(Db());
  auto memory_service = memory::NewService(logger, memory_collector, memory_repo);
  gpu::Collector gpu_collector(logger, std::make_unique<gpu::DrmReader>(tree + "/drm-gpu/sys"));
  auto gpu_repo = gpu::NewRepository(Db());
  auto gpu_service = gpu::NewService(logger, gpu_collector, *gpu_repo);
  CPUKind cpu{cpu::CPUMetric{.UsagePercent = 5}};
  DiskKind disk{disk::DiskMetric{}};
  NetworkKind network{network::NetworkMetric{}};

  // Declared before the service, which keeps only the bare pointers, so the parts are destroyed
  // after it.
  std::unique_ptr<SnapshotPart> parts[] = {
      cpu::NewSnapshotPart(cpu), memory::NewSnapshotPart(*memory_service),
      disk::NewSnapshotPart(disk), network::NewSnapshotPart(network),
      gpu::NewSnapshotPart(*gpu_service)};
  // Built with the default options, so this service runs on the system clock instead of a fake
  // one.
  SnapshotService svc(
      logger, {parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), parts[4].get()});
  auto snap = svc.CollectSnapshot(Context::Background());
  ASSERT_TRUE(snap) << snap.error().Message();
  const auto* mem = snap->Get<memory::MemoryMetric>();
  const auto* gpus = snap->Get<gpu::GPUMetric>();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->Total, 0u);
  ASSERT_TRUE(gpus && !gpus->GPUs.empty());
  // A host id of 1 puts collecting_host_id into the payload, whereas the payload for 0 used by the
  // current-metrics calls leaves the key out.
  auto payload = snap->Payload(1);
  EXPECT_EQ(payload["gpu"]["gpus"].size(), gpus->GPUs.size());
  EXPECT_EQ(payload["memory"]["total"], mem->Total);
  EXPECT_EQ(payload["collecting_host_id"], 1);

  ASSERT_TRUE(svc.SaveSnapshot(Context::Background(), *snap, 1));
  auto stored_memory = memory_repo.GetLatestMetricByHost(Context::Background(), 1);
  // Two separate questions: whether the query worked, and whether it found a row for the host.
  ASSERT_TRUE(stored_memory && stored_memory->has_value());
  EXPECT_EQ((*stored_memory)->Used, mem->Used);
  auto stored_gpu = gpu_repo->GetLatestMetricByHost(Context::Background(), 1);
  ASSERT_TRUE(stored_gpu && stored_gpu->has_value());
  EXPECT_EQ((*stored_gpu)->GPUs.size(), gpus->GPUs.size());
  // SaveSnapshot reports success even when a part's save fails, so the log is where a failed save
  // would show.
  EXPECT_EQ(sink->Count("Failed to save metrics"), 0);
}

KELDRA_DB_TEST_SUITE(SnapshotWithCollectorsTest);

}  // namespace
}  // namespace keldra::collection
