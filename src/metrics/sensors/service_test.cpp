/*
 * Tests temperature readings on their way from a sensor backend to the database: how they fall
 * into bands, when they are sent on, and how they are collected, stored and read back per host.
 * Two tests need no database and work on readings made by hand. The others share a fixture in
 * which a test can set what the backend answers before it collects, saves and asks for the latest
 * reading. The fixture's clock is moved by hand, so time limits are tested without waiting.
 */
#include "metrics/sensors/service.h"

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "lib/db/schema.h"
#include "metrics/detail/entities.h"
#include "metrics/sensors/cpu_temperatures.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"

namespace keldra::metrics::sensors {
namespace {

using namespace std::chrono_literals;

class FixedBackend : public Backend {
 public:
  ReadResult read(const Context&) override { return next; }
  ReadResult next;
};

using CountingSink = testing::LogLines;

TemperatureMetric Reading(std::vector<double> temps) {
  TemperatureMetric m{.Timestamp = db::TruncateTime(Clock::TimePoint{} + 1'765'720'000s)};
  for (std::size_t i = 0; i < temps.size(); ++i) {
    m.Sensors.push_back({.SensorKey = "s" + std::to_string(i), .Temperature = temps[i]});
  }
  return m;
}

TEST(SensorFingerprintTest, ThreeDegreeBands) {
  // 39.1 / 3 and 41.9 / 3 both round down to 13, and 42.0 / 3 is exactly 14. The -1 must stay -1,
  // where cutting -1 / 3 toward zero would give 0.
  EXPECT_EQ(fingerprint(Reading({39.1, 41.9, 42.0, -1})), "s0|13;s1|13;s2|14;s3|-1;");
  EXPECT_EQ(fingerprint(Reading({})), "");
}

TEST(WireGateTest, SendsChangesAndOtherwiseOncePerMinute) {
  WireGate gate;
  Clock::TimePoint t0{1'765'720'000s};
  TemperatureMetric empty = Reading({});
  struct Step {
    const TemperatureMetric* reading;
    std::chrono::seconds at;
    bool want;
  };
  TemperatureMetric a = Reading({40.0}), same_band = Reading({41.5}), hotter = Reading({42.0});
  // One gate sees all the steps, so each result depends on the sends before it. 41.5 shares band
  // 13 with 40.0 and has to wait until 60 s after the first send; 42.0 is in band 14 and goes out
  // only a second later.
  for (const Step& s : std::vector<Step>{
           {nullptr, 0s, false},
           {&empty, 0s, false},
           {&a, 0s, true},
           {&same_band, 59s, false},
           {&same_band, 60s, true},
           {&hotter, 61s, true},
           {&hotter, 62s, false},
       }) {
    EXPECT_EQ(gate.ShouldSend(s.reading, t0 + s.at), s.want) << "at " << s.at.count() << " s";
  }
}

class SensorServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base set-up only returns from that function, so without this check the steps
    // below would still run.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), metrics::detail::Table()));
    logger_.AddSink(sink_);
    logger_.SetLevel(log::Level::kDebug);
    store_ = metrics::detail::NewStore(&Db(), clock_);
    service_ = NewService(logger_, reader_, *store_, clock_);
  }

  // An absent row and a failed query both give nullopt, but the failed query also fails the test.
  std::optional<TemperatureMetric> Latest(std::uint64_t host) {
    auto got = service_->LatestByHost(ctx_, host);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::nullopt;
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::shared_ptr<FixedBackend> backend_ = std::make_shared<FixedBackend>();
  Reader reader_{backend_, {.clock = &clock_}};
  std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
  log::Logger logger_{log::Options{.to_stderr = false}};
  std::unique_ptr<metrics::detail::Store> store_;
  // Declared last and so destroyed first, before the store, reader, logger and clock it was built
  // from.
  std::unique_ptr<Service> service_;
};

TEST_P(SensorServiceTest, AMachineWithoutSensorsStoresNothing) {
  backend_->next = {.err = Error("no temperature sensors found")};
  auto m = service_->Collect(ctx_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Sensors.empty());
  EXPECT_EQ(m->Timestamp, clock_.Now());
  EXPECT_EQ(sink_->Count("No temperature sensors available"), 1);
  ASSERT_TRUE(service_->Save(ctx_, *m, 1));
  EXPECT_EQ(Latest(1), std::nullopt);
}

TEST_P(SensorServiceTest, StoredReadingsComeBackWithTheirTimeAndStayWithinTheirBand) {
  backend_->next = {
      .stats = {{.SensorKey = "k10temp_tctl", .Temperature = 40, .High = 70, .Critical = 95}}};
  auto m = service_->Collect(ctx_);
  ASSERT_TRUE(m);
  ASSERT_TRUE(service_->Save(ctx_, *m, 1));
  auto first = Latest(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Timestamp, db::TruncateTime(clock_.Now()));
  EXPECT_EQ(first->Sensors,
            (std::vector<TemperatureStat>{
                {.SensorKey = "k10temp_tctl", .Temperature = 40, .High = 70, .Critical = 95}}));

  TemperatureMetric warmer = *m;
  warmer.Sensors[0].Temperature = 41.5;
  // A minute passes, yet 41.5 is still in band 13 and the stored value stays 40; 42 starts band 14
  // and is written.
  clock_.Advance(1min);
  ASSERT_TRUE(service_->Save(ctx_, warmer, 1));
  EXPECT_EQ(Latest(1)->Sensors[0].Temperature, 40) << "same band: not written";
  warmer.Sensors[0].Temperature = 42;
  ASSERT_TRUE(service_->Save(ctx_, warmer, 1));
  EXPECT_EQ(Latest(1)->Sensors[0].Temperature, 42);
  EXPECT_EQ(Latest(2), std::nullopt) << "another host's readings are its own";
}

TEST_P(SensorServiceTest, RemoteReadingsAreDecodedAndStoredOrDropped) {
  service_->IngestRemote(ctx_, 7, "{not json");
  EXPECT_EQ(sink_->Count("sensors: decode remote readings"), 1);
  // Valid JSON with an unreadable time is refused under the same log line, so the count goes on to
  // 2.
  service_->IngestRemote(ctx_, 7, R"({"timestamp":"yesterday","sensors":[]})");
  EXPECT_EQ(sink_->Count("sensors: decode remote readings"), 2);
  EXPECT_EQ(Latest(7), std::nullopt);

  service_->IngestRemote(
      ctx_, 7,
      R"({"timestamp":"2026-12-14T10:00:00Z","sensors":[{"sensor_key":"acpitz","temperature":31}]})");
  auto got = Latest(7);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Timestamp, ParseRFC3339("2026-12-14T10:00:00Z").value());
  ASSERT_EQ(got->Sensors.size(), 1u);
  EXPECT_EQ(got->Sensors[0].SensorKey, "acpitz");
  // The message gave no high limit, which reads back as 0.
  EXPECT_EQ(got->Sensors[0].High, 0);
}

TEST_P(SensorServiceTest, TheCPUCollectorReadsTheSameReader) {
  backend_->next = {.stats = {{.SensorKey = "acpitz_temp1", .Temperature = 28},
                              {.SensorKey = "coretemp_package_id_0", .Temperature = 45}}};
  CPUTemperatures cpu(reader_);
  auto got = cpu.Temperatures(ctx_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].SensorKey, "coretemp_package_id_0");
  EXPECT_EQ((*got)[1].Temperature, 45);
  // The backend now fails, but the test has not moved the clock since the first read, so the
  // reader still answers from that one.
  backend_->next = {.err = Error("gone")};
  EXPECT_TRUE(cpu.Temperatures(ctx_)) << "within five seconds the shared reading answers";
}

KELDRA_DB_TEST_SUITE(SensorServiceTest);

}  // namespace
}  // namespace keldra::metrics::sensors
