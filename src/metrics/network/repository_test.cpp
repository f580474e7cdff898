/*
 * Tests the network repository and service against a database, with a fake clock and a collector
 * whose next sample or failure the test sets. Samples go through collection, rating and saving,
 * and are then read back as history or as the latest sample. Rates depend on elapsed time and
 * earlier counters, so the order of calls and clock steps inside a test matters. The first test
 * needs no database and checks the row filter and the fingerprint alone.
 */
#include "metrics/network/repository.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "metrics/detail/entities.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::network {
namespace {

using namespace std::chrono_literals;

// The addresses are in descending order, so a sorted copy can be told from the original.
NetworkInterface Iface(std::string name, double sent, double recv, bool primary = false,
                       std::uint64_t bytes_sent = 0) {
  return NetworkInterface{.Name = std::move(name),
                          .IPs = {"10.0.0.2", "10.0.0.1"},
                          .Mac = "aa:bb",
                          .BytesSent = bytes_sent,
                          .SpeedKbpsSent = sent,
                          .SpeedKbpsRecv = recv,
                          .IsPrimary = primary};
}

TEST(NetworkRowsTest, RatesKeepActiveAndPrimaryInterfaces) {
  std::vector<NetworkInterface> list = {Iface("eth0", 0, 0, true), Iface("eth1", 0, 0),
                                        Iface("wg0", 0, 3.5), Iface("veth1", 1, 0)};
  std::vector<std::string> names;
  for (const auto& r : rates(list)) names.push_back(r.Name);
  // Only eth1 is dropped, being idle and not primary. eth0 stays as the primary one, wg0 for
  // receiving alone and veth1 for sending alone.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wg0", "veth1"}));
  EXPECT_EQ(interfacesFingerprint({Iface("eth0", 5, 5, true, 99)}),
            "eth0|aa:bb|10.0.0.1,10.0.0.2|true;")
      << "addresses sorted; counters and rates left out";
}

class NetworkServiceTest : public keldra::testing::DatabaseTest {
 protected:
  class FakeCollector : public metrics::kind::Collector<NetworkMetric> {
   public:
    Result<NetworkMetric> Collect(const Context&) override {
      if (fail) return Failf("net/dev unreadable");
      // Returns a copy, so rates the service writes into a sample do not reach the next
      // collection.
      return next;
    }
    NetworkMetric next;
    bool fail = false;
  };

  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one has to return by itself before
    // it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
    // A save writes to both tables, so the detail table is needed as well.
    ASSERT_TRUE(db::AutoMigrate(Db(), metrics::detail::Table()));
    repo_ = NewRepository(Db(), clock_);
    service_ =
        NewService(log::Logger(log::Options{.to_stderr = false}), collector_, *repo_, clock_);
  }

  // service_ refers to the repository, the collector and the clock, so it is declared last and
  // destroyed first.
  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  FakeCollector collector_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
};

TEST_P(NetworkServiceTest, CollectionsGetRatesAndRowsKeepOnlyActiveInterfaces) {
  collector_.next.Interfaces = {Iface("eth0", 0, 0, true, 1000), Iface("eth1", 0, 0, false, 0)};
  auto first = service_->Collect(ctx_);
  ASSERT_TRUE(first);
  // There is no earlier batch to compare with, so a counter of 1000 gives no rate.
  EXPECT_EQ(first->Interfaces[0].SpeedKbpsSent, 0);
  ASSERT_TRUE(service_->Save(ctx_, *first, 1));

  clock_.Advance(10s);
  // 1,250,000 bytes in 10 s are 125,000 bytes per second; times 8 and divided by 1000, that is the
  // 1000 kbps expected below.
  collector_.next.Interfaces[0].BytesSent += 1'250'000;
  ASSERT_TRUE(service_->CollectAndSave(ctx_, 1));

  auto history = service_->GetHistoricalByHost(ctx_, 1, 1);
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].Interfaces, (std::vector<InterfaceRate>{{.Name = "eth0"}}))
      << "first row: only the primary interface";
  EXPECT_EQ((*history)[1].Interfaces,
            (std::vector<InterfaceRate>{{.Name = "eth0", .SpeedKbpsSent = 1000}}));

  // eth1 is in neither row, so here it can only come from the stored list.
  auto latest = service_->GetLatestByHost(ctx_, 1);
  ASSERT_TRUE(latest && latest->has_value());
  ASSERT_EQ((*latest)->Interfaces.size(), 2u) << "the stored list, with the row's rates";
  EXPECT_EQ((*latest)->Interfaces[0].SpeedKbpsSent, 1000);
  // Addresses come back in collected order; sorting affects only the fingerprint.
  EXPECT_EQ((*latest)->Interfaces[0].IPs, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ((*latest)->Interfaces[1].SpeedKbpsSent, 0);
}

TEST_P(NetworkServiceTest, StoredSamplesOfTwoHostsNeverShareBaselines) {
  // Both hosts have an eth0; host 2's counters are far below host 1's.
  auto save = [&](std::uint64_t host, std::uint64_t bytes) {
    NetworkMetric m{.Interfaces = {Iface("eth0", 0, 0, false, bytes)}};
    // The rates are zero, so the primary mark is what keeps eth0 in the row.
    m.Interfaces[0].IsPrimary = true;
    ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, m, host, clock_.Now()));
  };
  save(1, 5'000'000'000);
  save(2, 1'000);
  auto rate = [&](std::uint64_t host) {
    auto got = service_->GetLatestByHost(ctx_, host);
    EXPECT_TRUE(got && got->has_value());
    return (*got)->Interfaces[0].SpeedKbpsSent;
  };
  // The first read of a host only sets the baseline in that host's own calculator.
  EXPECT_EQ(rate(1), 0);
  EXPECT_EQ(rate(2), 0);
  clock_.Advance(10s);
  // The stored counters have not changed in these ten seconds, so a comparison with the host's own
  // baseline gives zero again.
  EXPECT_EQ(rate(1), 0);
  EXPECT_EQ(rate(2), 0) << "host 1's counter is no baseline for host 2";
}

TEST_P(NetworkServiceTest, LatestWithoutDetailOrRowAndAnEmptySample) {
  auto none = service_->GetLatestByHost(ctx_, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(service_->GetLatest(ctx_).error().Is(db::kErrRecordNotFound));

  // No interfaces: the row has an empty rate list and no detail is written.
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, NetworkMetric{}, 3, clock_.Now()));
  // Host 3 has no stored list yet; with one, the interfaces would come from there in spite of the
  // empty row.
  auto empty = service_->GetLatestByHost(ctx_, 3);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->Interfaces.empty());

  // A row without a detail answers its own names and rates.
  NetworkMetric m{.Interfaces = {Iface("eth0", 4, 2)}};
  // Makes the next row the newest of host 3, which already has one at the earlier time.
  clock_.Advance(1s);
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, m, 3, clock_.Now()));
  ASSERT_TRUE(Db().Exec("DELETE FROM host_metric_details"));
  auto bare = service_->GetLatestByHost(ctx_, 3);
  ASSERT_TRUE(bare && bare->has_value());
  ASSERT_EQ((*bare)->Interfaces.size(), 1u);
  EXPECT_EQ((*bare)->Interfaces[0].Name, "eth0");
  EXPECT_TRUE((*bare)->Interfaces[0].IPs.empty());
  // The nonzero stored rate is kept. Without the detail the counters are zero, and a calculation
  // from them could not give 2.
  EXPECT_EQ((*bare)->Interfaces[0].SpeedKbpsRecv, 2);
}

TEST_P(NetworkServiceTest, ACancelledReadIsReturned) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the read, so the repository answers from its context check and sends no
  // query.
  cancel();
  auto got = service_->GetLatestByHost(ctx, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCanceled));
  // From here on the live ctx_ is used, so the failure comes from the collector and not from the
  // cancellation.
  collector_.fail = true;
  EXPECT_FALSE(service_->CollectAndSave(ctx_, 1));
  auto rows = service_->GetHistoricalByHost(ctx_, 1, 1);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a failed collection saves nothing";
}

// TEST_P cases run only once they are instantiated with parameters, which happens here.
KELDRA_DB_TEST_SUITE(NetworkServiceTest);

}  // namespace
}  // namespace keldra::metrics::network
