/*
 * Checks the choice of a temperature from lists of readings, then the whole collector against a
 * copy of a /proc tree in a temporary directory. The fixture joins that directory with a fake
 * clock, a fake sensor reader and a sink that keeps log lines. A collector reads the counters once
 * when it is built, so tests construct it first, then rewrite files or advance the clock, and then
 * collect. Cache ages are thus tested to the nanosecond without waiting.
 */
#include "metrics/cpu/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "testing/fake_clock.h"
#include "testing/log_lines.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::cpu {
namespace {

using namespace std::chrono_literals;

using MemorySink = testing::LogLines;

// Loggers made from one sink write to the same lines, so a test can look for what the code under
// test logged.
log::Logger TestLogger(const std::shared_ptr<MemorySink>& sink) {
  return testing::LoggerInto(sink);
}

// ---- Temperature choice ----

TEST(ChooseCPUTemperatureTest, PicksTheProcessorSensor) {
  struct Case {
    std::string name;
    std::vector<TemperatureReading> readings;
    double want;
    std::string line;  // the debug line that explains the choice
  };
  const std::vector<Case> cases = {
      {"no readings", {}, 0, ""},
      {"SMC key in upper case", {{"TC0P", 55.5}}, 55.5, "Found CPU temperature sensor"},
      {"coretemp above 0 wins over later readings",
       {{"coretemp_package_id_0", 61}, {"k10temp_tctl", 70}},
       61,
       "Found CPU temperature sensor"},
      {"a cold match is replaced by a later match",
       {{"acpitz", 0}, {"nvme_composite", 38}, {"cpu_thermal", 44}},
       44,
       "Found CPU temperature sensor"},
      {"acpitz at 0 and a drive: the first reading is not above 0",
       {{"acpitz", 0}, {"nvme_composite", 38}},
       0,
       ""},
      {"unknown key alone: plausible first reading",
       {{"nvme_composite", 38}},
       38,
       "Using first available temperature sensor"},
      {"unknown key alone: implausible first reading", {{"nvme_composite", 150}}, 0, ""},
      {"a negative match stays", {{"cpu", -5}}, -5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<MemorySink>();
    EXPECT_DOUBLE_EQ(ChooseCPUTemperature(c.readings, TestLogger(sink)), c.want);
    // An empty line means the case makes no claim about the log.
    if (!c.line.empty()) {
      EXPECT_TRUE(sink->Has(c.line));
    }
  }
}

// Step two only runs after every fragment failed; "thermal" and friends are fragments too, so
// it is reached when a key matched with a cold reading and no later key matched.
TEST(ChooseCPUTemperatureTest, ThermalFallbackTakesTheFirstGenericKeyWhateverItReads) {
  auto sink = std::make_shared<MemorySink>();
  // Both keys contain a fragment of the first list but read 0, so the first pass ends at 0. The
  // second pass stops at gpu_temp, and the last step rejects the same reading because it is not
  // above 0.
  EXPECT_DOUBLE_EQ(ChooseCPUTemperature({{"gpu_temp", 0}, {"soc_thermal", 0}}, TestLogger(sink)),
                   0);
  EXPECT_TRUE(sink->Has("Using thermal sensor as fallback key=gpu_temp"));
}

// ---- Collector over a fixture /proc ----

class FakeSensors : public TemperatureReader {
 public:
  Result<std::vector<TemperatureReading>> Temperatures(const Context&) override {
    // Looked up on each call, so a test can switch the failure on after the collector is built.
    if (fail) return Failf("no hwmon");
    return readings;
  }
  bool fail = false;
  std::vector<TemperatureReading> readings = {{"coretemp_package_id_0", 52}};
};

// The collectors keep plain pointers to clock_ and sensors_. Tests hold them in local variables,
// which are destroyed before the fixture's members.
class CPUCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Proc());
    for (const char* name : {"stat", "loadavg", "cpuinfo"}) {
      // Each test works on its own copies, so it may rewrite or remove them freely. copy_file
      // without options fails when the target exists, so the directory must not hold these files
      // yet.
      std::filesystem::copy_file(std::string(KELDRA_HOSTTREE_DIR) + "/workstation/proc/" + name,
                                 Proc() + "/" + name);
    }
  }

  std::string Proc() const { return dir_.Path() + "/proc"; }

  // Rewrites a file in place, as the kernel's files keep their inode.
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next Collect.
    std::ofstream(Proc() + "/" + name, std::ios::trunc) << text;
  }

  // Cores and tick rate are fixed so that the expected figures do not depend on the machine
  // running the tests. The stat file must be readable before this call, as the constructor takes
  // the baseline for the first busy share from it.
  std::unique_ptr<CPUCollector> NewCollector() {
    return std::make_unique<CPUCollector>(
        TestLogger(sink_), CollectorOptions{.roots = {.proc = Proc(), .sys = dir_.Path()},
                                            .clock = &clock_,
                                            .temperatures = &sensors_,
                                            .cores = 6,
                                            .ticks_per_second = 100});
  }

  keldra::testing::TempDir dir_;
  keldra::testing::FakeClock clock_;
  FakeSensors sensors_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Context ctx_ = Context::Background();
};

TEST_F(CPUCollectorTest, FillsTheSampleFromProc) {
  auto collector = NewCollector();
  // Since construction: 100 ticks, 30 of them busy.
  Write("stat", "cpu  100020 2000 30010 800060 10010 500 1500 0 0 0\n");
  auto m = collector->Collect(ctx_);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_DOUBLE_EQ(m->UsagePercent, 30);
  EXPECT_EQ(m->Cores, 6);
  EXPECT_DOUBLE_EQ(m->LoadAvg1, 0.52);
  EXPECT_DOUBLE_EQ(m->LoadAvg5, 0.58);
  EXPECT_DOUBLE_EQ(m->LoadAvg15, 0.59);
  EXPECT_DOUBLE_EQ(m->Temperature, 52);
  EXPECT_EQ(m->VendorID, "GenuineIntel");
  EXPECT_EQ(m->Family, "6");
  EXPECT_EQ(m->Model, "140");
  EXPECT_EQ(m->ModelName, "11th Gen Intel(R) Core(TM) i5-1135G7 @ 2.40GHz");
  EXPECT_DOUBLE_EQ(m->Mhz, 2419.2);
  EXPECT_EQ(m->CacheSize, 8192);
  EXPECT_EQ(m->Microcode, "0xb4");
  ASSERT_TRUE(m->Flags.has_value());
  EXPECT_EQ(m->Flags->front(), "fpu");
  // 100020 ticks at 100 per second.
  EXPECT_DOUBLE_EQ(m->User, 1000.2) << "ticks are turned into seconds";
  EXPECT_DOUBLE_EQ(m->Idle, 8000.6);
  EXPECT_DOUBLE_EQ(m->Iowait, 100.1);
  EXPECT_TRUE(sink_->Has("CPU metrics collected successfully usage_percent=30 cores=6"));
}

TEST_F(CPUCollectorTest, UsageIsMeasuredAtMostOncePerThreeSeconds) {
  auto collector = NewCollector();
  Write("stat", "cpu  100050 2000 30000 800050 10000 500 1500 0 0 0\n");  // 50 % busy
  ASSERT_DOUBLE_EQ(collector->Collect(ctx_)->UsagePercent, 50);

  // Only the idle counter moves, from 800050 to 800150, so the next measurement finds no busy
  // time.
  Write("stat", "cpu  100050 2000 30000 800150 10000 500 1500 0 0 0\n");  // then all idle
  // One nanosecond short of kUsageFor; the second advance lands exactly on 3 s, where the cached
  // share no longer counts as fresh.
  clock_.Advance(3s - 1ns);
  auto cached = collector->Collect(ctx_);
  EXPECT_DOUBLE_EQ(cached->UsagePercent, 50) << "inside 3 s the last share is answered";
  EXPECT_DOUBLE_EQ(cached->Idle, 8001.5) << "the processor times are read fresh all the same";

  clock_.Advance(1ns);
  // Measured since construction, it would be 50 busy ticks of 200, or 25.
  EXPECT_DOUBLE_EQ(collector->Collect(ctx_)->UsagePercent, 0)
      << "measured since the previous measurement, not since start";
}

TEST_F(CPUCollectorTest, UsageOrLoadFailureFailsTheCollection) {
  struct Case {
    std::string file;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"stat", "intr 1 2 3\n", "Failed to collect CPU usage percentage"},
      {"loadavg", "garbage\n", "Failed to collect CPU load averages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(Proc());
    // Called again by hand to bring back intact copies, because the previous case left a broken
    // file behind.
    SetUp();
    // Built while the files are still intact, so the baseline reading succeeds and the failure
    // comes from Collect itself.
    auto collector = NewCollector();
    Write(c.file, c.text);
    clock_.Advance(1h);
    EXPECT_FALSE(collector->Collect(ctx_));
    // The sink gathers lines over both cases, but each looks for a different message, so a
    // leftover line cannot satisfy the second.
    EXPECT_TRUE(sink_->Has(c.line));
  }
}

TEST_F(CPUCollectorTest, TemperatureAndIdentityFailuresNeverFailTheCollection) {
  sensors_.fail = true;
  // Removed before the first collection, so there is no earlier identity to fall back on.
  std::filesystem::remove(Proc() + "/cpuinfo");
  auto collector = NewCollector();
  auto m = collector->Collect(ctx_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Temperature, 0);
  EXPECT_TRUE(sink_->Has("No CPU temperature available error=\"no hwmon\""));
  EXPECT_TRUE(sink_->Has("Failed to collect CPU info"));
  EXPECT_EQ(m->ModelName, "");
  EXPECT_FALSE(m->Flags.has_value()) << "no identity known: null flags";

  // With no reader given, the temperature step takes the same path as a failing one. Cores and
  // tick rate are left at 0 here, so they come from the machine.
  CPUCollector without_sensors(TestLogger(sink_), {.roots = {.proc = Proc()}, .clock = &clock_});
  ASSERT_TRUE(without_sensors.Collect(ctx_));
}

TEST_F(CPUCollectorTest, IdentityIsReadEveryTenMinutesAndKeptWhileUnreadable) {
  auto collector = NewCollector();
  ASSERT_EQ(collector->Collect(ctx_)->Microcode, "0xb4");
  Write("cpuinfo", "processor\t: 0\nmodel name\t: replaced\nmicrocode\t: 0xb6\n");

  // The identity was read at the start, so this is one second before it expires; the next step
  // reaches exactly ten minutes, when the file is read again.
  clock_.Advance(10min - 1s);
  EXPECT_EQ(collector->Collect(ctx_)->Microcode, "0xb4");
  clock_.Advance(1s);
  EXPECT_EQ(collector->Collect(ctx_)->Microcode, "0xb6");

  std::filesystem::remove(Proc() + "/cpuinfo");
  clock_.Advance(1h);
  EXPECT_EQ(collector->Collect(ctx_)->ModelName, "replaced") << "a stale identity stays in use";
  // The clock stands still between the failed read and this one, so the new text can only show up
  // if the failure left the old read time in place.
  Write("cpuinfo", "processor\t: 0\nmodel name\t: back\n");
  EXPECT_EQ(collector->Collect(ctx_)->ModelName, "back")
      << "a failed read did not renew the cache time";
}

}  // namespace
}  // namespace keldra::metrics::cpu
