/*
 * Runs the runner's rounds, poller records and report exchange against a database table and checks
 * the rows they leave. The fixture ties together a store, a runner with the fixed identity a at
 * s1, and plan_, which the plan callback copies on each call, so a test changes what the next
 * round probes by editing that member. Rounds are called directly with invented times and no loop
 * is started, so intervals are tested without waiting.
 */
#include "netbird/probe/runner.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"
#include "testing/ports.h"
#include "testing/probe_servers.h"

namespace keldra::netbird::probe {
namespace {

using namespace std::chrono_literals;

// Exactly 500,000 hours after the Unix epoch, so offsets of less than an hour stay in one bucket
// of the store's success ring.
const Time kRunT0 = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(DurationSettingTest, FallsBackAndHasAFloor) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  // Zero and negative values take the 60 s fallback, not the floor; only a positive value below 2
  // s, such as 500ms, is raised. Blanks around the text are ignored, and 1m30s adds up to 90 s.
  for (const auto& c : {Case{"", 60s}, Case{"abc", 60s}, Case{"0", 60s}, Case{"-5s", 60s},
                        Case{"500ms", 2s}, Case{"90s", 90s}, Case{" 1m30s ", 90s}}) {
    EXPECT_EQ(DurationSetting(c.text, 60s), c.want) << c.text;
  }
}

TEST(InfraEndpointsTest, DerivesSignalAndSTUNFromTheManagementURL) {
  struct Case {
    std::string endpoint, signal, stun;
  };
  // The hosted management name maps to separate signal and STUN hosts. Another host keeps its own
  // name, with the URL's port or the scheme's default for signal and 3478 for STUN; plain http
  // stays visible in the signal endpoint. Without a scheme nothing is derived.
  const std::vector<Case> cases = {
      {"https://api.netbird.io", "signal.netbird.io:443", "stun.netbird.io:5555"},
      {"https://nb.example:33073", "nb.example:33073", "nb.example:3478"},
      {"http://nb.example", "http://nb.example:80", "nb.example:3478"},
      {"https://[2001:db8::1]", "[2001:db8::1]:443", "[2001:db8::1]:3478"},
      {"nb.example:33073", "", ""},
  };
  for (const auto& c : cases) {
    auto t = InfraEndpoints(c.endpoint, {});
    EXPECT_EQ(t.Signal, c.signal) << c.endpoint;
    EXPECT_EQ(t.STUN, c.stun) << c.endpoint;
  }
  auto t = InfraEndpoints("", {" X", "X", "", "Y"});
  EXPECT_EQ(t.Relays, (std::vector<std::string>{"X", "Y"}));
}

class RunnerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only ends that function, so this one has to return by itself before
    // touching the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), ProbesTable()));
    store_ = std::make_unique<Store>(&Db());
    runner_ = MakeRunner();
  }
  std::unique_ptr<Runner> MakeRunner() {
    return std::make_unique<Runner>(RunnerDeps{
        .logger = log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false}),
        .store = store_.get(),
        .identity =
            [] {
              return Identity{"a", "s1"};
            },
        .plan = [this](const Context&) -> keldra::Result<Plan> { return plan_; },
        .checker = std::make_shared<const Checker>(2s)});
  }
  std::map<std::string, Result> Rows(std::string_view kind = kKindInfra) {
    std::map<std::string, Result> out;
    auto rows = store_->Local(ctx_, "a", "s1");
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : *rows) {
      if (r.Kind == kind) out[r.Target + " " + r.Endpoint] = *DecodeResult(r.Result);
    }
    return out;
  }
  std::set<Time> ServiceTimes() {
    std::set<Time> out;
    auto rows = store_->Local(ctx_, "a", "s1");
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : *rows) {
      if (r.Kind == kKindService) out.insert(r.UpdatedAt);
    }
    return out;
  }
  std::string Closed() { return "127.0.0.1:" + std::to_string(keldra::testing::FreePort()); }

  // Declared before runner_ and so destroyed after it, because the runner holds a raw pointer to
  // the store.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Runner> runner_;
  Plan plan_;
  Context ctx_ = Context::Background();
};

TEST_P(RunnerTest, ProbesEveryInfrastructureKindAndPrunesWhatLeftThePlan) {
  keldra::testing::StunTestServer stun(keldra::testing::StunTestServer::Mode::kSuccess);
  keldra::testing::HttpTestServer signal({200});
  keldra::testing::HttpTestServer up(keldra::testing::RelayUpgrades());
  keldra::testing::HttpTestServer refusing({200});
  std::string up_relay = "rel://" + up.Address(), bad_relay = "rel://" + refusing.Address();
  // The padded, repeated and empty relay entries shrink to one, which with the refusing relay,
  // signal and STUN makes four rows.
  plan_ = {.Configured = true,
           .Endpoint = "https://nb.invalid",
           .Relays = {" " + up_relay, up_relay, "", bad_relay},
           .Signal = "http://" + signal.Address(),
           .STUN = stun.Address(),
           .OwnsServices = true};
  runner_->RoundInfra(ctx_, kRunT0);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows["signal http://" + signal.Address()].OK);
  EXPECT_TRUE(rows["stun " + stun.Address()].OK);
  EXPECT_TRUE(rows["relay " + up_relay].OK);
  EXPECT_EQ(rows["relay " + bad_relay].Error, "relay answered HTTP 200");

  plan_.Relays = {up_relay};
  runner_->RoundInfra(ctx_, kRunT0 + 1min);
  EXPECT_EQ(Rows().count("relay " + bad_relay), 0u);

  plan_.Configured = false;
  runner_->RoundInfra(ctx_, kRunT0 + 2min);
  EXPECT_TRUE(Rows().empty());
}

TEST_P(RunnerTest, KeepsAtMost64InfrastructureJobs) {
  plan_ = {.Configured = true, .Signal = "http://" + Closed(), .STUN = "127.0.0.1:1"};
  // Signal and STUN take two of the 64 places, so 62 relays fit: ports 2 to 63. Port 64 is the
  // first one dropped.
  for (int i = 0; i < 70; ++i) plan_.Relays.push_back("rel://127.0.0.1:" + std::to_string(i + 2));
  runner_->RoundInfra(ctx_, kRunT0);
  auto rows = Rows();
  EXPECT_EQ(rows.size(), 64u);
  EXPECT_EQ(rows.count("relay rel://127.0.0.1:63"), 1u);
  EXPECT_EQ(rows.count("relay rel://127.0.0.1:64"), 0u);
}

TEST_P(RunnerTest, OnlyTheOwnerKeepsPollerAndServiceRows) {
  // Of the five, the disabled and the udp service are not probed. The tls service is addressed as
  // host:port, the other two as https URLs, with port 443 left out.
  plan_ = {.Configured = true,
           .Services = {{"127.0.0.1", "tls", 8443, "none", true},
                        {"127.0.0.1", "", 443, "sso", true},
                        {"localhost", "http", 8080, "pin", true},
                        {"off.invalid", "", 443, "", false},
                        {"udp.invalid", "udp", 53, "", true}},
           .OwnsServices = true};
  runner_->RecordManagement("https://nb", true, 1900us, nullptr);
  runner_->RecordProxyCluster("https://nb", true, 0);
  runner_->RoundServices(ctx_, kRunT0);
  auto services = Rows(kKindService);
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services.count("127.0.0.1 127.0.0.1:8443"), 1u);
  EXPECT_EQ(services.count("127.0.0.1 https://127.0.0.1"), 1u);
  EXPECT_EQ(services.count("localhost https://localhost:8080"), 1u);
  auto infra = Rows();
  // The 1900 microseconds are cut to whole milliseconds, not rounded.
  EXPECT_EQ(infra["management https://nb"].LatencyMs, 1);
  EXPECT_TRUE(infra["management https://nb"].OK);
  EXPECT_EQ(infra["proxy_cluster https://nb"].Error, "no connected proxies");

  // Checks wait for the interval, pruning does not.
  plan_.Services.pop_back();
  // With the line before, this removes the udp and the tls service; only the latter had a row, so
  // two remain.
  plan_.Services.erase(plan_.Services.begin());
  runner_->RoundServices(ctx_, kRunT0 + 15s);
  EXPECT_EQ(Rows(kKindService).size(), 2u);
  EXPECT_EQ(ServiceTimes(), (std::set<Time>{kRunT0}));
  runner_->RoundServices(ctx_, kRunT0 + 300s);
  EXPECT_EQ(ServiceTimes(), (std::set<Time>{kRunT0 + 300s}));

  // Giving up the connector must remove what only its poller writes, otherwise the last results
  // would stay beside the new owner's. Service rows go in the service round, management and proxy
  // rows in the infrastructure round.
  plan_.OwnsServices = false;
  plan_.Signal = "http://" + Closed();
  runner_->RoundInfra(ctx_, kRunT0 + 301s);
  runner_->RoundServices(ctx_, kRunT0 + 301s);
  EXPECT_TRUE(Rows(kKindService).empty());
  infra = Rows();
  EXPECT_EQ(infra.count("management https://nb"), 0u);
  EXPECT_EQ(infra.count("proxy_cluster https://nb"), 0u);
}

TEST_P(RunnerTest, PollerRecordsCutErrorsAndNameTheProxyState) {
  Error long_error(std::string(300, 'e'));
  // An error makes the check fail even though reachable is true, and its text is cut to 200 bytes.
  runner_->RecordManagement("https://nb", true, 5ms, &long_error);
  runner_->RecordProxyCluster("https://nb", false, 3);
  auto infra = Rows();
  EXPECT_FALSE(infra["management https://nb"].OK);
  EXPECT_EQ(infra["management https://nb"].Error, std::string(200, 'e'));
  EXPECT_EQ(infra["proxy_cluster https://nb"].Error, "cluster offline");
  runner_->ForgetProxyCluster("https://nb");
  EXPECT_EQ(Rows().count("proxy_cluster https://nb"), 0u);
}

TEST_P(RunnerTest, SendsAChangeThreeTimesThenEvery120Seconds) {
  EXPECT_FALSE(runner_->Outgoing(ctx_, kRunT0).has_value());  // nothing to say
  runner_->RecordProxyCluster("https://nb", true, 2);
  std::vector<bool> sent;
  // The sends at 0, 1 and 2 s use up the three repeats. At 100 s only 98 s have passed since the
  // last one, at 122 s exactly 120.
  for (auto at : {kRunT0, kRunT0 + 1s, kRunT0 + 2s, kRunT0 + 3s, kRunT0 + 100s, kRunT0 + 122s}) {
    sent.push_back(runner_->Outgoing(ctx_, at).has_value());
  }
  EXPECT_EQ(sent, (std::vector<bool>{true, true, true, false, false, true}));
  auto text = runner_->Outgoing(ctx_, kRunT0 + 300s);
  ASSERT_TRUE(text.has_value());
  auto report = DecodeReport(*text);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Node, "a");
  EXPECT_EQ(report->Infra.size(), 1u);
}

TEST_P(RunnerTest, IngestsOnlyOtherNodesReportsWithinLimits) {
  Report own{.Node = "a", .Site = "s1", .At = kRunT0, .Infra = {{"relay", "r", {.OK = true}}}};
  runner_->IngestRemote(ctx_, EncodeReport(own));
  runner_->IngestRemote(ctx_, "{not json");
  Report nameless = own;
  nameless.Node = "";
  runner_->IngestRemote(ctx_, EncodeReport(nameless));
  EXPECT_TRUE(store_->Local(ctx_, "a", "s1")->empty());
  EXPECT_TRUE(store_->Local(ctx_, "", "s1")->empty());

  Report big{.Node = std::string(200, 'n'), .Site = "s1", .At = std::chrono::system_clock::now()};
  for (int i = 0; i < 100; ++i) {
    big.Infra.push_back({"relay", "r" + std::to_string(i), {.OK = true}});
  }
  runner_->IngestRemote(ctx_, EncodeReport(big));
  // The 200-byte node name is stored cut to 128 bytes and the 100 checks are cut to 64, so the
  // lookup uses the short name.
  auto rows = store_->Local(ctx_, std::string(128, 'n'), "s1");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 64u);
}

KELDRA_DB_TEST_SUITE(RunnerTest);

}  // namespace
}  // namespace keldra::netbird::probe
