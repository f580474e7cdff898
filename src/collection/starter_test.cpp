/*
 * Checks when metrics collection starts, with a loop that only counts its starts and a CPU check
 * that reads host files. The fixture builds database, collector, repository and service, then a
 * starter whose check samples that service. Tests either call Run directly, where results can be
 * read at once, or go through the start rules and hooks, where the work happens on a task and the
 * count has to be awaited. Log lines are captured to show which branch was taken.
 */
#include "collection/starter.h"

#include <gtest/gtest.h>

#include "metrics/cpu/collector.h"
#include "metrics/cpu/repository.h"
#include "metrics/cpu/service.h"
#include "testing/eventually.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace keldra::collection {
namespace {

using namespace std::chrono_literals;

// Counts the starts; like the real loop, only the first one takes effect.
class CountingLoop final : public collection::HistoricalMetricsService {
 public:
  Status CollectAndSaveMetrics(const Context&) override { return Ok(); }
  Status StartPeriodicCollection(const Context&, std::chrono::nanoseconds interval,
                                 std::chrono::nanoseconds persist) override {
    std::lock_guard lock(mu_);
    // Counts every call, so a test sees each launch that reaches the loop; the intervals kept are
    // those of the latest call.
    ++starts_;
    interval_ = interval;
    persist_ = persist;
    return Ok();
  }
  void StopPeriodicCollection() override {}

  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Intervals() {
    std::lock_guard lock(mu_);
    return {interval_, persist_};
  }

 private:
  // Launched runs call the loop from a task while the test polls the count.
  std::mutex mu_;
  int starts_ = 0;
  std::chrono::nanoseconds interval_{}, persist_{};
};

TEST(StartNow, WithAnAccountOrTheConsensusLayerOn) {
  EXPECT_TRUE(StartNow(true, false));
  EXPECT_TRUE(StartNow(true, true));
  EXPECT_TRUE(StartNow(false, true));
  EXPECT_FALSE(StartNow(false, false));
}

// The CPU check reads the real collector, over a fixture machine or over nothing at all.
class StarterTest : public ::testing::Test {
 protected:
  // Each call replaces the fixture's service, which earlier checks point at, so an earlier starter
  // must have finished its runs by then. All starters made here share loop_, so its count adds up
  // across them.
  std::unique_ptr<Starter> NewStarter(const std::string& proc) {
    auto db = db::Database::OpenSQLite(dir_.Path() + "/stats.db");
    EXPECT_TRUE(db);
    db_ = std::move(*db);
    collector_ = std::make_unique<keldra::metrics::cpu::CPUCollector>(
        keldra::testing::LoggerInto(lines_),
        keldra::metrics::cpu::CollectorOptions{.roots = {.proc = proc, .sys = dir_.Path()},
                                               .cores = 4});
    repo_ = std::make_unique<keldra::metrics::cpu::CPURepository>(*db_);
    cpu_ =
        keldra::metrics::cpu::NewService(keldra::testing::LoggerInto(lines_), *collector_, *repo_);
    return std::make_unique<Starter>(keldra::testing::LoggerInto(lines_), CPUCheck(), loop_,
                                     Context::Background(), Intervals{10s, 30s});
  }
  // One CPU sample, as the composition root's check takes it.
  MachineCheck CPUCheck() {
    // Captures a plain pointer, so the check is valid only while the fixture keeps this service.
    // The sample itself is dropped; only success or the error is passed on.
    return [cpu = cpu_.get()](const Context& ctx) -> Status {
      auto sample = cpu->Collect(ctx);
      return sample ? Ok() : Fail(sample.error());
    };
  }
  std::string Workstation() const { return std::string(KELDRA_HOSTTREE_DIR) + "/workstation/proc"; }
  int Count(std::string_view line) const { return lines_->Count(line); }

  // Members are destroyed in reverse order: the service goes before the collector and repository
  // it was built on, and the directory outlasts the database opened inside it.
  keldra::testing::TempDir dir_;
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<keldra::metrics::cpu::CPUCollector> collector_;
  std::unique_ptr<keldra::metrics::cpu::CPURepository> repo_;
  std::unique_ptr<keldra::metrics::cpu::Service> cpu_;
  CountingLoop loop_;
};

TEST_F(StarterTest, ChecksTheCPUThenStartsTheLoopEvenWhenTheCheckFails) {
  auto ok = NewStarter(Workstation());
  ok->Run();
  EXPECT_EQ(Count("Checking metrics availability..."), 1);
  EXPECT_EQ(Count("Metrics are available"), 1);
  EXPECT_EQ(Count("Starting periodic metrics collection..."), 1);
  EXPECT_EQ(loop_.Starts(), 1);
  EXPECT_EQ(loop_.Intervals(),
            std::make_pair(std::chrono::nanoseconds(10s), std::chrono::nanoseconds(30s)));

  // A proc root that isn't there makes the CPU sample fail, which must cost a warning but not the
  // start.
  auto broken = NewStarter(dir_.Path() + "/no-proc");
  broken->Run();
  EXPECT_EQ(Count("Failed to get initial CPU stats, continuing without check"), 1);
  // One start from each of the two starters, as they share the loop.
  EXPECT_EQ(loop_.Starts(), 2);
}

TEST_F(StarterTest, StartRules) {
  struct Case {
    bool users, raft;
    int starts_now;
    bool setup_hook;
  } cases[] = {
      {true, false, 1, false},
      {true, true, 1, false},
      {false, true, 1, true},
      {false, false, 0, true},
  };
  // A loop and log of its own for each case keeps the counts from adding up.
  for (const Case& c : cases) {
    CountingLoop loop;
    auto lines = std::make_shared<keldra::testing::LogLines>();
    // Needed for the service it leaves in the fixture, which CPUCheck below captures; this starter
    // itself is never run.
    auto starter = NewStarter(Workstation());
    // Declared after the loop and so destroyed before it, which lets its destructor wait for
    // running tasks while the loop still exists.
    Starter s(keldra::testing::LoggerInto(lines), CPUCheck(), loop, Context::Background(),
              Intervals{10s, 30s});
    auto hook = s.ApplyStartRules(c.users, c.raft);
    // Launch returns before the loop has been started, hence the polling.
    ASSERT_TRUE(keldra::testing::Eventually([&] { return loop.Starts() == c.starts_now; }));
    EXPECT_EQ(static_cast<bool>(hook), c.setup_hook) << c.users << c.raft;
    EXPECT_EQ(lines->Count("Setup mode: waiting for initial setup to complete before collecting "
                           "metrics"),
              c.users ? 0 : 1);
    if (hook) {
      // Every later account (an invited one, say) calls it again: set-up completes once.
      hook();
      hook();
      // Two hook calls add one start: with no users and raft on, the count goes from 1 to 2; with
      // both off, from 0 to 1.
      ASSERT_TRUE(keldra::testing::Eventually([&] { return loop.Starts() == c.starts_now + 1; }));
      EXPECT_EQ(lines->Count("Setup completed — starting metrics collection"), 1);
    }
  }
}

TEST_F(StarterTest, PostActivationEnsuresCollectionRuns) {
  auto starter = NewStarter(Workstation());
  auto hook = starter->PostActivateHook();
  hook();
  hook();
  // Unlike the setup hook, this one has no guard of its own, so two calls reach the loop twice.
  ASSERT_TRUE(keldra::testing::Eventually([&] { return loop_.Starts() == 2; }));
  EXPECT_EQ(Count("Raft activated — ensuring metrics collection is running"), 2);
}

}  // namespace
}  // namespace keldra::collection
