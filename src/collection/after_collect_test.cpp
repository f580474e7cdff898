/*
 * Drives the after-collect hook with real host rows from a database and with callbacks that record
 * what it hands on. The fixture builds the hook over the host service, and the tests call it
 * directly, as one collection cycle would. Publishing and batch sending finish before the call
 * returns, so their records can be checked at once, while retention runs on a task of its own and
 * has to be waited for. The callbacks and the accessors share one mutex.
 */
#include "collection/after_collect.h"

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "metrics/cpu/kind.h"
#include "metrics/docker/kind.h"
#include "metrics/gpu/kind.h"
#include "metrics/memory/kind.h"
#include "metrics/sensors/kind.h"
#include "testing/db_fixture.h"
#include "testing/eventually.h"
#include "testing/host_registry.h"
#include "testing/log_lines.h"

namespace keldra::collection {
namespace {

using namespace std::chrono_literals;
namespace hosts = cluster::hosts;
using collection::Snapshot;

// A snapshot with fixed values, so that its encoded payload can be compared as exact text. It
// holds no CPU sample, which is why the summary line logs cpu=0.0%.
Snapshot Fixed() {
  Snapshot s;
  s.Timestamp = *ParseRFC3339("2026-12-14T13:45:31.25Z");
  s.Samples = {
      keldra::metrics::memory::SnapshotSample({.Total = 1000,
                                               .Available = 600,
                                               .Used = 400,
                                               .UsagePercent = 40,
                                               .Free = 100,
                                               .Cached = 450,
                                               .Buffers = 50,
                                               .SwapTotal = 200,
                                               .SwapUsed = 20,
                                               .Active = 300,
                                               .Inactive = 250,
                                               .Shared = 10,
                                               .SwapFree = 180}),
      keldra::metrics::gpu::SnapshotSample({}),  // no device: not published
      keldra::metrics::docker::SnapshotSample(
          {.Inventory = {.TotalContainers = 2, .RunningContainers = 2, .DockerAvailable = true}}),
      keldra::metrics::sensors::SnapshotSample(
          {.Sensors = {{"coretemp_package_id_0", 48, 80, 100}}}),
  };
  return s;
}

// This machine's row comes from the real host service over a real database.
class AfterCollectTest : public keldra::testing::DatabaseTest {
 protected:
  // The host registry must be open before the hook is built, because the hook keeps a reference to
  // its service.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(registry_.Open(Db(), keldra::testing::LoggerInto(lines_)));
    hook_ = std::make_unique<AfterCollect>(
        keldra::testing::LoggerInto(lines_), registry_.Service(), Context::Background(),
        AfterCollectSeams{.publish =
                              [this](std::shared_ptr<const std::string> m) {
                                std::lock_guard lock(mu_);
                                published_.push_back(*m);
                              },
                          .send_batch =
                              [this](const hosts::Host& host, const Snapshot&,
                                     const nlohmann::ordered_json& payload) {
                                std::lock_guard lock(mu_);
                                batches_.push_back(host.MacAddress);
                                // Invalid UTF-8 is replaced here too: a strict dump would throw on
                                // the odd model name used below.
                                batch_payloads_.push_back(payload.dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
                              },
                          .retention =
                              [this](const Context& ctx) {
                                std::lock_guard lock(mu_);
                                // A context without a deadline is recorded as 1h, which would fail
                                // the later check against the 10 s limit.
                                retention_left_.push_back(ctx.Remaining().value_or(1h));
                              }});
  }
  // Destroying the hook waits for running retention tasks. That must come before the database
  // goes, and before the mutex and vectors those tasks write to, which are declared after hook_
  // and so destroyed ahead of it.
  void TearDown() override {
    hook_.reset();
    DatabaseTest::TearDown();
  }

  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::vector<std::string> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t RetentionRuns() {
    std::lock_guard lock(mu_);
    return retention_left_.size();
  }

  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  keldra::testing::HostRegistry registry_;
  std::unique_ptr<AfterCollect> hook_;
  // Guards the four vectors below; retention writes from another thread. It is not recursive, so
  // the accessors must not be called while it is held.
  std::mutex mu_;
  std::vector<std::string> published_;
  std::vector<std::string> batches_;
  std::vector<std::string> batch_payloads_;
  std::vector<std::chrono::nanoseconds> retention_left_;
};

TEST_P(AfterCollectTest, PublishesTheSnapshotPayloadOfTheCollectingHost) {
  auto host = std::make_shared<const hosts::Host>(
      hosts::Host{.ID = 1, .Name = "node1", .MacAddress = "02:42:ac:11:00:02"});
  hook_->Func()(host, Fixed());

  ASSERT_EQ(Published().size(), 1u);
  // The text also fixes the member order. The gpu and sensors samples are in the snapshot but have
  // no member here.
  EXPECT_EQ(Published()[0],
            R"({"timestamp":"2026-12-14T13:45:31.25Z",)"
            R"("memory":{"total":1000,"available":600,"used":400,"usage_percent":40.0,)"
            R"("free":100,"cached":450,"buffers":50,"swap_total":200,"swap_used":20,)"
            R"("active":300,"inactive":250,"shared":10,"swap_free":180},)"
            R"("docker":{"stacks":null,"total_containers":2,"running_containers":2,)"
            R"("docker_available":true},"applications":[],"collecting_host_id":1})");
  EXPECT_EQ(lines_->Count("Metrics collected cpu=0.0% mem=40.0% containers=2"), 1);
  EXPECT_EQ(Batches(), std::vector<std::string>{"02:42:ac:11:00:02"});
  ASSERT_TRUE(keldra::testing::Eventually([&] { return RetentionRuns() == 1; }));
  // Taken only after the last accessor call, since each accessor locks the same mutex.
  std::lock_guard lock(mu_);
  // The batch is handed the very payload the live stream was given, not one built again.
  EXPECT_EQ(batch_payloads_, std::vector<std::string>{published_[0]});
  EXPECT_GT(retention_left_[0], 0s);
  EXPECT_LE(retention_left_[0], kRetentionTimeout);
}

TEST_P(AfterCollectTest, WithoutAHostRecordItLooksUpThisMachine) {
  Snapshot cpu_only;
  cpu_only.Samples.push_back(keldra::metrics::cpu::SnapshotSample({.UsagePercent = 12.345}));

  // Not registered yet: published without a collecting host, no batch; retention still runs.
  (*hook_)(nullptr, cpu_only);
  ASSERT_EQ(Published().size(), 1u);
  auto first = nlohmann::json::parse(Published()[0]);
  EXPECT_FALSE(first.contains("collecting_host_id"));
  EXPECT_TRUE(first.contains("cpu"));
  EXPECT_TRUE(Batches().empty());
  // 12.345 is logged with one decimal as 12.3; the missing memory and docker samples count as
  // zero.
  EXPECT_EQ(lines_->Count("Metrics collected cpu=12.3% mem=0.0% containers=0"), 1);

  // From here on the lookup for a null host finds a row, so the same call now yields a host id and
  // a batch.
  ASSERT_TRUE(registry_.Service().RegisterOrUpdateCurrentHost(Context::Background()));
  (*hook_)(nullptr, cpu_only);
  ASSERT_EQ(Published().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(Published()[1])["collecting_host_id"], 1);
  EXPECT_EQ(Batches(), std::vector<std::string>{"02:42:ac:11:00:02"});

  // A name that is not UTF-8 is published with the bad bytes replaced.
  Snapshot odd_name;
  odd_name.Samples.push_back(keldra::metrics::cpu::SnapshotSample({.ModelName = "Xeon\xff"}));
  (*hook_)(nullptr, odd_name);
  ASSERT_EQ(Published().size(), 3u);
  // The single byte ff becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(nlohmann::json::parse(Published()[2])["cpu"]["model_name"], "Xeon\xef\xbf\xbd");

  // A host without a MAC address gets no batch.
  (*hook_)(std::make_shared<const hosts::Host>(hosts::Host{.ID = 1}), cpu_only);
  EXPECT_EQ(Batches().size(), 2u) << "the odd name's cycle had this machine's host";
  // Four cycles ran, and retention depends on neither a host nor a MAC address, so four runs are
  // due although only two batches were sent.
  ASSERT_TRUE(keldra::testing::Eventually([&] { return RetentionRuns() == 4; }));
}

KELDRA_DB_TEST_SUITE(AfterCollectTest);

}  // namespace
}  // namespace keldra::collection
