#include "metrics/network/speed.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace keldra::metrics::network {
namespace {

using namespace std::chrono_literals;

class SpeedTest : public ::testing::Test {
 protected:
  // One batch over a single interface.
  NetworkSpeed Batch(std::uint64_t sent, std::uint64_t recv, std::string_view name = "eth0") {
    calc_.BeginCalculationBatch();
    NetworkSpeed s = calc_.CalculateSpeed(name, sent, recv, 0, 0);
    calc_.EndCalculationBatch();
    return s;
  }

  keldra::testing::FakeClock clock_;
  NetworkSpeedCalculator calc_{clock_};
};

TEST_F(SpeedTest, FirstBatchRecordsThenRatesFollow) {
  EXPECT_EQ(Batch(1000, 5000), (NetworkSpeed{.Throughput = 6000}));
  clock_.Advance(10s);
  // 1,250,000 bytes sent in 10 s: 125,000 B/s = 1000 kbit/s.
  NetworkSpeed s = Batch(1000 + 1'250'000, 5000 + 250'000);
  EXPECT_DOUBLE_EQ(s.SpeedKbpsSent, 1000);
  EXPECT_DOUBLE_EQ(s.SpeedKbpsRecv, 200);
  EXPECT_DOUBLE_EQ(s.SpeedMbps, 1.2);
  EXPECT_DOUBLE_EQ(s.Throughput, 1000 + 1'250'000 + 5000 + 250'000);
}

TEST_F(SpeedTest, ABatchWithinThreeSecondsRepeatsTheLastRates) {
  Batch(0, 0);
  clock_.Advance(10s);
  NetworkSpeed first = Batch(10'000, 0);
  clock_.Advance(2s);
  EXPECT_EQ(Batch(999'999, 0), first) << "counters of a repeating batch are ignored";
  EXPECT_EQ(Batch(0, 0, "new0"), NetworkSpeed{}) << "an unknown name repeats nothing";
  // The repeating batches did not move the reference time: 10 s after the computing batch.
  clock_.Advance(8s);
  EXPECT_DOUBLE_EQ(Batch(20'000, 0).SpeedKbpsSent, 8.0);
}

TEST_F(SpeedTest, CountersGoingDownOrAStaleBaselineGiveZeroNeverNegative) {
  struct Step {
    std::chrono::seconds after;
    std::uint64_t sent;
    double want_kbps;
  };
  // Rates in kbit/s: bytes × 8 / 1000 / seconds.
  for (const Step& step : std::vector<Step>{
           {0s, 1'000'000, 0},     // baseline
           {10s, 2'000'000, 800},  // 1 MB in 10 s
           {10s, 500, 0},          // wrapped or rebooted: new baseline
           {10s, 10'500, 8},       // correct again
           {61s, 20'500, 0},       // more than a minute: new baseline
           {5s, 25'500, 8},        //
       }) {
    clock_.Advance(step.after);
    NetworkSpeed s = Batch(step.sent, 0);
    EXPECT_DOUBLE_EQ(s.SpeedKbpsSent, step.want_kbps) << "at " << step.sent;
    EXPECT_GE(s.SpeedKbpsRecv, 0);
  }
}

TEST_F(SpeedTest, AClockThatWentBackStartsOverInsteadOfFreezing) {
  Batch(0, 0);
  clock_.Advance(10s);
  Batch(10'000, 0);
  clock_.Advance(-1h);
  EXPECT_EQ(Batch(20'000, 0).SpeedKbpsSent, 0);
  clock_.Advance(10s);
  EXPECT_DOUBLE_EQ(Batch(30'000, 0).SpeedKbpsSent, 8.0);
}

TEST_F(SpeedTest, InterfacesAreIndependentAndMayComeAndGo) {
  calc_.BeginCalculationBatch();
  calc_.CalculateSpeed("eth0", 0, 0, 0, 0);
  calc_.CalculateSpeed("wg0", 0, 0, 0, 0);
  calc_.EndCalculationBatch();
  clock_.Advance(10s);
  calc_.BeginCalculationBatch();
  EXPECT_DOUBLE_EQ(calc_.CalculateSpeed("eth0", 12'500, 0, 0, 0).SpeedKbpsSent, 10);
  // wg0 went away; a new interface gets a baseline.
  EXPECT_EQ(calc_.CalculateSpeed("veth9", 1'000'000, 0, 0, 0).SpeedKbpsSent, 0);
  calc_.EndCalculationBatch();
  clock_.Advance(10s);
  calc_.BeginCalculationBatch();
  // wg0 is back with a lower counter after being recreated.
  EXPECT_EQ(calc_.CalculateSpeed("wg0", 0, 0, 0, 0).SpeedKbpsSent, 0);
  EXPECT_DOUBLE_EQ(calc_.CalculateSpeed("veth9", 1'012'500, 0, 0, 0).SpeedKbpsSent, 10);
  calc_.EndCalculationBatch();
}

}  // namespace
}  // namespace keldra::metrics::network
