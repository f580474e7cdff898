/*
 * Runs MetricsLoop with a ticker the test fires by hand, a fake snapshot source and the real host
 * service over a test database. A tick wakes the loop's thread, the source numbers the snapshot it
 * makes, and that number reappears in the recorded saves and hook calls, so a test can say which
 * cycle did what. The first cycle runs on the test's own thread and can be checked at once; later
 * ones run on the loop's thread, so tests wait for their effects before checking them.
 */
#include "collection/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "metrics/cpu/kind.h"
#include "testing/db_fixture.h"
#include "testing/eventually.h"
#include "testing/host_registry.h"
#include "testing/log_lines.h"

namespace keldra::collection {
namespace {

using namespace std::chrono_literals;
namespace hosts = cluster::hosts;

using keldra::testing::Eventually;
using LineSink = keldra::testing::LogLines;

// Ticks only when the test says so.
struct Ticks {
  std::mutex mu;
  std::condition_variable cv;
  // Ticks given but not yet consumed; a count, so a tick given while a cycle runs is not lost.
  int pending = 0;
  // The interval the loop asked for, kept only for checks; no wait depends on it.
  std::chrono::nanoseconds period{};

  void Tick() {
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    cv.notify_all();
  }
};

// Shares its Ticks with the test, which may still tick after the loop has dropped the ticker.
class ManualTicker final : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<Ticks> ticks) : ticks_(std::move(ticks)) {}
  bool Wait(const Context& ctx) override {
    // Cancelling the context does not notify this condition variable, so the wait below wakes
    // every 2 ms to look at it.
    std::unique_lock lock(ticks_->mu);
    while (!ctx.Done() && ticks_->pending == 0) ticks_->cv.wait_for(lock, 2ms);
    // The context wins over a pending tick, so a tick given after the cancel starts no cycle.
    if (ctx.Done()) return false;
    --ticks_->pending;
    return true;
  }

 private:
  std::shared_ptr<Ticks> ticks_;
};

// Snapshots numbered by the collection that made them (in CPU cores), and the saves they got.
class FakeSource final : public SnapshotSource {
 public:
  std::atomic<bool> fail{false};
  // Collections wait for their context to end and fail with its error, as the real source does
  // when its caller stops waiting.
  std::atomic<bool> hold{false};
  std::atomic<int> holding{0};

  Result<Snapshot> CollectSnapshot(const Context& ctx) override {
    // Numbered before it can fail, so failed collections use up numbers too: after two failures
    // the next snapshot is 3.
    int n = ++collections_;
    if (fail) return Fail(Error("every part failed"));
    if (hold) {
      // Lets a test wait until a cycle is really inside its collection before it cuts it short.
      ++holding;
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      --holding;
      return Fail(ctx.Err().error());
    }
    Snapshot s;
    s.Samples.push_back(metrics::cpu::SnapshotSample({.Cores = n}));
    return s;
  }
  Status SaveSnapshot(const Context&, const Snapshot& s, std::uint64_t host_id) override {
    std::lock_guard lock(mu_);
    // Get returns null without a CPU sample; the snapshots made above always carry one.
    saved_.push_back({s.Get<metrics::cpu::CPUMetric>()->Cores, host_id});
    return Ok();
  }
  int Collections() const { return collections_; }
  // (collection number, host id) of every save.
  std::vector<std::pair<int, std::uint64_t>> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  std::atomic<int> collections_{0};
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::uint64_t>> saved_;
};

struct HookCall {
  int collection;
  std::uint64_t host_id;  // 0 without a host
};

TEST(PersistEvery, IsTheWholeNumberOfIntervalsInAPersistInterval) {
  // 25 s over 10 s is 2 with the remainder dropped. A persist interval no longer than the interval
  // gives 1, which also covers zero and negative ones.
  struct Case {
    std::chrono::seconds interval, persist;
    std::int64_t k;
  } cases[] = {{10s, 30s, 3}, {10s, 25s, 2}, {10s, 35s, 3}, {10s, 10s, 1},
               {10s, 5s, 1},  {10s, 0s, 1},  {10s, -5s, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(PersistEvery(c.interval, c.persist), c.k) << c.interval << " " << c.persist;
  }
}

// The real host service over a real database registers this machine; the test decides whether
// reading this machine's identity works.
class LoopTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A return from the base SetUp does not end this one, so a skip or a fatal failure there has
    // to be checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(registry_.Open(Db(), Logger()));
    loop_ = NewHistoricalMetricsService(
        Logger(), source_, registry_.Service(),
        LoopOptions{
            .new_ticker =
                [this](std::chrono::nanoseconds period) {
                  // A new Ticks for each loop started; a start that finds the loop running never
                  // gets here, so the number of tickers is the number of loops started.
                  auto ticks = std::make_shared<Ticks>();
                  ticks->period = period;
                  {
                    std::lock_guard lock(mu_);
                    tickers_.push_back(ticks);
                  }
                  return std::make_unique<ManualTicker>(ticks);
                },
            .after_collect =
                [this](std::shared_ptr<const hosts::Host> host, const Snapshot& s) {
                  // Runs on the starting thread for the first cycle and on the loop's thread after
                  // that, hence the lock.
                  std::lock_guard lock(mu_);
                  calls_.push_back({s.Get<metrics::cpu::CPUMetric>()->Cores, host ? host->ID : 0});
                }});
  }
  void TearDown() override {
    // The loop goes first: its destructor joins the thread, which may still be using the database,
    // the source and the fixture's lists. The pointer is null when SetUp ended early, and
    // resetting it then does nothing.
    loop_.reset();
    DatabaseTest::TearDown();
  }

  log::Logger Logger() { return keldra::testing::LoggerInto(sink_); }
  std::vector<HookCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::shared_ptr<Ticks> LastTicker() {
    std::lock_guard lock(mu_);
    return tickers_.empty() ? nullptr : tickers_.back();
  }
  std::size_t TickerCount() {
    std::lock_guard lock(mu_);
    return tickers_.size();
  }
  // Ticks once and waits until the cycle has run to its end: its hook call, or its failure.
  void TickAndWait(int collections_after) {
    LastTicker()->Tick();
    // The collection count rises at the start of a cycle, so it alone would be too early. A
    // completed cycle adds one hook call or one failure line, and the sum must catch up: a failed
    // start and a failed tick make 2. A cancelled cycle adds neither, so this helper cannot be
    // used after one.
    ASSERT_TRUE(Eventually([&] {
      int ended = static_cast<int>(Calls().size()) +
                  sink_->Count("Periodic metrics collection failed") +
                  sink_->Count("Initial metrics collection failed");
      return source_.Collections() == collections_after && ended == collections_after;
    }));
  }
  void WaitForHookCalls(std::size_t n) {
    ASSERT_TRUE(Eventually([&] { return Calls().size() == n; }));
  }

  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  keldra::testing::HostRegistry registry_;
  FakeSource source_;
  // Declared before mu_, calls_ and tickers_, which would therefore be destroyed while the loop
  // still ran, had TearDown not reset it.
  std::unique_ptr<MetricsLoop> loop_;
  // Guards calls_ and tickers_.
  std::mutex mu_;
  std::vector<HookCall> calls_;
  std::vector<std::shared_ptr<Ticks>> tickers_;
};

TEST_P(LoopTest, PersistsTheFirstCycleAndEveryKthTickAndRegistersOnlyThen) {
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 10s, 30s));
  // The first cycle ran before the start returned, and it persisted.
  EXPECT_EQ(source_.Collections(), 1);
  EXPECT_EQ(source_.Saved(), (std::vector<std::pair<int, std::uint64_t>>{{1, 1}}));
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].host_id, 1u);
  EXPECT_EQ(LastTicker()->period, 10s);
  EXPECT_EQ(sink_->Count("Started periodic metrics collection interval=10s persist_every=3"), 1)
      << "one start line";

  // Registration happens only on persisting cycles: with the identity failing, the persisting
  // cycle stores nothing, and only persisting cycles would have noticed.
  for (int tick = 1; tick <= 6; ++tick) {
    // Changed while the loop waits for a tick, so it applies to a whole cycle. With 30 s over 10 s
    // only ticks 3 and 6 register, and 6 is the one that fails.
    registry_.identity_fails = tick == 6;
    TickAndWait(1 + tick);
  }
  WaitForHookCalls(7);
  EXPECT_EQ(source_.Saved(), (std::vector<std::pair<int, std::uint64_t>>{{1, 1}, {4, 1}}))
      << "collections 4 (tick 3) persisted; tick 6's registration failed";
  EXPECT_EQ(sink_->Count("Failed to register/update current host"), 1);
  // The start, tick 3 and tick 6; ticks 1, 2, 4 and 5 make the four others.
  EXPECT_EQ(sink_->Count("Starting metrics collection cycle persist=true"), 3);
  EXPECT_EQ(sink_->Count("Starting metrics collection cycle persist=false"), 4);
  for (const HookCall& call : Calls()) {
    EXPECT_EQ(call.host_id, 1u) << "the last registered host, also after a failed registration";
  }
}

TEST_P(LoopTest, StartsOnceStopsOnceAndStartsAgainWithNewIntervals) {
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 0s, 0s));
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 5s, 50s));
  EXPECT_EQ(source_.Collections(), 1) << "the second start runs no cycle";
  EXPECT_EQ(TickerCount(), 1u) << "and starts no second loop";
  EXPECT_EQ(LastTicker()->period, 10s) << "interval 0 ticks every 10 s";
  EXPECT_EQ(sink_->Count("Started periodic metrics collection"), 1);

  TickAndWait(2);
  EXPECT_EQ(source_.Saved().size(), 2u) << "persist interval 0: every cycle persists";

  loop_->StopPeriodicCollection();
  // The second stop finds the loop not running and returns before it logs.
  loop_->StopPeriodicCollection();
  EXPECT_EQ(sink_->Count("Stopped periodic metrics collection"), 1);
  auto stopped = LastTicker();
  // Nobody waits on this ticker any more, so the tick stays pending.
  stopped->Tick();
  EXPECT_EQ(source_.Collections(), 2) << "the stopped loop has ended (the stop joined it)";

  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 5s, 10s));
  EXPECT_EQ(TickerCount(), 2u);
  EXPECT_EQ(LastTicker()->period, 5s);
  EXPECT_EQ(source_.Collections(), 3);
  TickAndWait(4);
  TickAndWait(5);
  WaitForHookCalls(5);
  // Ticks count from zero again, and 10 s over 5 s is 2: collections 3 (the start) and 5 (tick 2)
  // are saved, 4 is not, which adds two to the earlier two.
  EXPECT_EQ(source_.Saved().size(), 4u) << "first cycle, then every second tick";
}

TEST_P(LoopTest, FailedCollectionsSkipTheHookAndTheLoopGoesOn) {
  source_.fail = true;
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 10s, 10s));
  // A failed first cycle logs twice, once in the cycle and once in the start, yet the start still
  // succeeds.
  EXPECT_EQ(sink_->Count("Metrics collection failed error=\"every part failed\""), 1);
  EXPECT_EQ(sink_->Count("Initial metrics collection failed"), 1);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(source_.Saved().empty());

  TickAndWait(2);
  ASSERT_TRUE(Eventually([&] { return sink_->Count("Periodic metrics collection failed") == 1; }));
  EXPECT_TRUE(Calls().empty());

  source_.fail = false;
  TickAndWait(3);
  WaitForHookCalls(1);
  // Collections 1 and 2 failed, so the first snapshot to reach the hook is number 3.
  EXPECT_EQ(Calls()[0].collection, 3);
  EXPECT_EQ(Calls()[0].host_id, 1u);
}

TEST_P(LoopTest, ACycleCutShortByTheStopIsNoError) {
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 10s, 10s));
  // Set only after the start: the first cycle runs on this thread and would hold it until the
  // collect timeout.
  source_.hold = true;
  LastTicker()->Tick();
  ASSERT_TRUE(Eventually([&] { return source_.holding == 1; }));
  loop_->StopPeriodicCollection();
  // Read without waiting, because the stop has joined the loop's thread.
  EXPECT_EQ(source_.holding, 0);
  EXPECT_EQ(sink_->Count(log::Level::kError, ""), 0);
  EXPECT_EQ(sink_->Count(log::Level::kDebug, "Metrics collection cancelled"), 1);

  // The same for a loop whose start context ends (the server's, cancelled on shut-down).
  auto [ctx, cancel] = WithCancel(Context::Background());
  source_.hold = false;
  ASSERT_TRUE(loop_->StartPeriodicCollection(ctx, 10s, 10s));
  source_.hold = true;
  LastTicker()->Tick();
  ASSERT_TRUE(Eventually([&] { return source_.holding == 1; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return source_.holding == 0; }));
  // The collection stops holding before the cycle logs its cancellation; the join here makes sure
  // that line is written before it is counted.
  loop_->StopPeriodicCollection();
  EXPECT_EQ(sink_->Count(log::Level::kError, ""), 0);
  EXPECT_EQ(sink_->Count(log::Level::kDebug, "Metrics collection cancelled"), 2);
}

TEST_P(LoopTest, HookGetsNoHostUntilARegistrationSucceeded) {
  registry_.identity_fails = true;
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 10s, 10s));
  ASSERT_EQ(Calls().size(), 1u);
  // The hook still runs when registration fails, with a null host that is recorded as 0.
  EXPECT_EQ(Calls()[0].host_id, 0u);
  EXPECT_TRUE(source_.Saved().empty());
}

TEST_P(LoopTest, TheEndOfTheStartContextEndsTheLoopButNotTheRunningState) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(loop_->StartPeriodicCollection(ctx, 10s, 30s));
  cancel();
  LastTicker()->Tick();
  // The thread ends with its context, but only a stop clears the running state, so this start
  // succeeds without running a cycle.
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 10s, 30s));
  EXPECT_EQ(TickerCount(), 1u) << "still counted as running";
  EXPECT_EQ(source_.Collections(), 1);

  loop_->StopPeriodicCollection();
  ASSERT_TRUE(loop_->StartPeriodicCollection(Context::Background(), 10s, 30s));
  EXPECT_EQ(TickerCount(), 2u);
  EXPECT_EQ(source_.Collections(), 2);
}

TEST_P(LoopTest, OnDemandCyclePersists) {
  ASSERT_TRUE(loop_->CollectAndSaveMetrics(Context::Background()));
  EXPECT_EQ(source_.Saved(), (std::vector<std::pair<int, std::uint64_t>>{{1, 1}}));
  source_.fail = true;
  // Unlike the periodic start, an on-demand cycle hands its failure to the caller.
  EXPECT_FALSE(loop_->CollectAndSaveMetrics(Context::Background()));
}

KELDRA_DB_TEST_SUITE(LoopTest);

TEST(SteadyTicker, DeliversTicksAndEndsWithItsContext) {
  auto ticker = NewTicker(1ms);
  EXPECT_TRUE(ticker->Wait(Context::Background()));
  EXPECT_TRUE(ticker->Wait(Context::Background()));
  // With an hour to the first tick, a prompt return can only come from the cancelled context.
  auto slow = NewTicker(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(slow->Wait(ctx));
}

}  // namespace
}  // namespace keldra::collection
