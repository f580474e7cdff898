/*
 * Checks the caching reader against a scripted backend and a fake clock, and the sysfs backend
 * against directory trees. The cache ages only when a test advances the clock, so its limits can
 * be hit exactly. Waits are set to ten minutes where the read should answer and to zero where the
 * caller should give up, and a latch keeps a read in flight for as long as a test needs it.
 */
#include "metrics/sensors/hwsensors.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::sensors {
namespace {

using namespace std::chrono_literals;

// A backend whose reads the test scripts: what they answer, and whether they block until
// released.
class ScriptedBackend : public Backend {
 public:
  // Runs on the reader's worker thread, hence the atomic counter and the locked set. Both are
  // updated before the latch, so a read that hangs is counted too.
  ReadResult read(const Context&) override {
    ++reads;
    {
      std::lock_guard lock(threads_mu);
      threads.insert(::gettid());  // never reused soon, unlike a thread::id
    }
    if (block) release->wait();
    if (panic) throw std::runtime_error("boom");
    return next;
  }

  std::atomic<int> reads{0};
  std::mutex threads_mu;
  std::set<pid_t> threads;  // guarded by threads_mu
  // The script fields have no lock. Tests change them only while no read is running, and the
  // reader's own locking makes the new values visible to the next read.
  bool block = false;
  bool panic = false;
  std::unique_ptr<std::latch> release = std::make_unique<std::latch>(1);
  ReadResult next{.stats = {{.SensorKey = "coretemp_package_id_0", .Temperature = 45}}};
};

class ReaderTest : public ::testing::Test {
 protected:
  // Each reader starts with an empty cache but shares the fixture's backend, so read counts add up
  // across the readers of one test. fresh_for keeps its default of 5 s.
  Reader Make(std::chrono::milliseconds first_wait = 10min,
              std::chrono::milliseconds later_wait = 10min) {
    return Reader(backend_, {.clock = &clock_, .first_wait = first_wait, .later_wait = later_wait});
  }
  // Waits (without sleeping) until a read the test released has filled the cache.
  static Result<std::vector<Stat>> UntilAnswered(Reader& r) {
    // Calls fail while the read is in flight. The read clears its in-flight mark and fills the
    // cache under one lock, so polling cannot slip in a second read between the two. A backend
    // that kept failing would make this loop endless.
    for (;;) {
      auto got = r.Temperatures(Context::Background());
      if (got) return got;
      std::this_thread::yield();
    }
  }

  keldra::testing::FakeClock clock_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
};

TEST_F(ReaderTest, AReadingIsSharedForFiveSeconds) {
  Reader r = Make();
  ASSERT_TRUE(r.Temperatures(Context::Background()));
  // The age check is strict: 4999 ms is below the 5000 of fresh_for and is served from the cache,
  // while exactly 5000 ms is not and starts the second read.
  clock_.Advance(4999ms);
  ASSERT_TRUE(r.Temperatures(Context::Background()));
  EXPECT_EQ(backend_->reads.load(), 1);
  clock_.Advance(1ms);
  auto got = r.Temperatures(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Temperature, 45);
  EXPECT_EQ(backend_->reads.load(), 2);
}

// A read is due on most collection cycles; each must not cost a thread created and ended.
TEST_F(ReaderTest, SuccessiveReadsRunOnOneKeptThread) {
  Reader r = Make();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(r.Temperatures(Context::Background()));
    // A full 5 s makes the cached reading stale, so the five rounds cause five reads.
    clock_.Advance(5s);
  }
  EXPECT_EQ(backend_->reads.load(), 5);
  std::lock_guard lock(backend_->threads_mu);
  EXPECT_EQ(backend_->threads.size(), 1u);
}

TEST_F(ReaderTest, AHangingFirstReadTimesOutAndCallersDoNotQueueBehindIt) {
  backend_->block = true;
  // The bound passes at once; the read cannot answer before the test releases it.
  Reader r = Make(/*first_wait=*/0ms);
  auto first = r.Temperatures(Context::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "hwsensors: read timed out");
  // This call takes another path than the first: it finds a read in flight and returns without
  // waiting, where the first one started the read and ran out of time.
  auto during = r.Temperatures(Context::Background());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(), "hwsensors: read timed out");

  backend_->release->count_down();
  ASSERT_TRUE(UntilAnswered(r));
  EXPECT_EQ(backend_->reads.load(), 1)
      << "no second read while one ran, and the finished one filled the cache";
}

TEST_F(ReaderTest, OnceAReadingExistsSlowReadsAndEndedContextsGetIt) {
  Reader r = Make(10min, /*later_wait=*/0ms);
  ASSERT_TRUE(r.Temperatures(Context::Background()));
  // Makes the reading of 45 stale, so the next call has to start a read. A reading exists by now,
  // so later_wait applies, and its zero sends the caller to the cache.
  clock_.Advance(5s);
  backend_->block = true;
  backend_->next.stats[0].Temperature = 50;
  auto slow = r.Temperatures(Context::Background());
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)[0].Temperature, 45) << "the last good reading";

  backend_->release->count_down();
  // Calls made during the read get 45 from the cache. Once 50 is stored it counts as fresh,
  // because the clock stands still, and the loop ends.
  for (;;) {  // until the slow read has landed
    auto got = r.Temperatures(Context::Background());
    if (got && (*got)[0].Temperature == 50) break;
    std::this_thread::yield();
  }

  // A caller whose context has ended waits for nothing.
  Reader fresh = Make();
  // The earlier latch is already open and cannot be closed again, so holding this reader's first
  // read needs a new one. With nothing cached, the ended context can only give the timeout error.
  backend_->release = std::make_unique<std::latch>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = fresh.Temperatures(ctx);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "hwsensors: read timed out");
  backend_->release->count_down();
  ASSERT_TRUE(UntilAnswered(fresh));
}

TEST_F(ReaderTest, ReadingsWithAnErrorCountButAnErrorAloneDoesNot) {
  backend_->next.err = Error("one chip unreadable");
  Reader r = Make();
  auto partial = r.Temperatures(Context::Background());
  ASSERT_TRUE(partial) << "readings and an error: the readings";
  EXPECT_EQ(partial->size(), 1u);

  Reader failing = Make();
  // The stats are left empty here, which is what turns the error into a failure; with readings
  // beside it, as above, it would be ignored.
  backend_->next = {.err = Error("no sensors")};
  auto err = failing.Temperatures(Context::Background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no sensors");
  // The count already includes the read of the first reader, so the check is relative.
  int before = backend_->reads.load();
  EXPECT_FALSE(failing.Temperatures(Context::Background()));
  EXPECT_EQ(backend_->reads.load(), before + 1) << "nothing was cached, so it reads again";
}

// An exception leaving the detached worker thread would end the process, so the read task has to
// catch it and hand it to the caller as an error.
TEST_F(ReaderTest, AThrowingBackendIsReportedNotFatal) {
  backend_->panic = true;
  Reader r = Make();
  auto got = r.Temperatures(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "hwsensors: read panicked: boom");
}

TEST(SysfsBackendTest, HwmonFirstThermalZonesOtherwise) {
  SysfsBackend hwmon(std::string(KELDRA_HOSTTREE_DIR) + "/sensors-host/sys");
  ReadResult r = hwmon.read(Context::Background());
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.stats.size(), 6u);
  EXPECT_EQ(
      r.stats[1],
      (Stat{.SensorKey = "coretemp_package_id_0", .Temperature = 45, .High = 80, .Critical = 100}));

  keldra::testing::TempDir board;
  // The hwmon class exists and is readable but yields no temperature, so the backend must go on to
  // the thermal zones.
  board.WriteFile("class/hwmon/hwmon0/name", "rpi_volt\n");  // a chip without temperatures
  board.WriteFile("class/thermal/thermal_zone0/type", "cpu-thermal\n");
  board.WriteFile("class/thermal/thermal_zone0/temp", "48312\n");
  ReadResult zones = SysfsBackend(board.Path()).read(Context::Background());
  EXPECT_FALSE(zones.err);
  ASSERT_EQ(zones.stats.size(), 1u);
  EXPECT_EQ(zones.stats[0].SensorKey, "cpu-thermal");

  // No sensor class at all, or classes without temperatures: an empty reading, not an error.
  keldra::testing::TempDir bare;
  ReadResult none = SysfsBackend(bare.Path()).read(Context::Background());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.stats.empty());
  // Now the thermal class exists but holds only a cooling device, which is no zone; that still has
  // to read as empty.
  bare.WriteFile("class/thermal/cooling_device0/type", "Processor\n");
  ReadResult empty = SysfsBackend(bare.Path()).read(Context::Background());
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.stats.empty());
}

}  // namespace
}  // namespace keldra::metrics::sensors
