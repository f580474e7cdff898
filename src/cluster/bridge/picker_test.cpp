/*
 * Drives the picker against a scripted network and a database that holds the peer catalog. The
 * tests call ProbeOnce instead of Run, so none of them waits for the 30 s period. FakeNet advances
 * a per-thread counter that Make gives the picker as its ticker, so a measured round trip is
 * exactly the scripted one. Because ProbeOnce returns after its probes have ended, a test can
 * rewrite the script between passes without taking the lock.
 */
#include "cluster/bridge/picker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cluster/raft/cluster_tables.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;

// Answers each URL as scripted; each answer takes the scripted time on the picker's ticker,
// which runs per thread because the probes of a pass run side by side.
thread_local long long tl_ticks_ns = 0;

struct FakeNet {
  struct Answer {
    int status = 204;
    std::string status_text = "204 No Content";
    std::chrono::milliseconds takes{10};
    std::string cluster, node, state;
    bool down = false;
  };
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;

  Picker::Fetch Fetch() {
    return [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      std::lock_guard lock(mu);
      asked.push_back(req.url);
      std::string base =
          req.url.substr(0, req.url.size() - std::string("/api/v1/raft/ping").size());
      // A URL without a script gets the default answer: 204 after 10 ms, with no headers.
      Answer a = answers[base];
      // The picker reads its ticker before and after the fetch on this same thread, so the
      // difference is just what is added here.
      tl_ticks_ns += std::chrono::nanoseconds(a.takes).count();
      if (a.down) return Failf("connection refused");
      httpclient::Response res{.status = a.status, .status_text = a.status_text};
      if (!a.cluster.empty()) res.headers.push_back({"X-Raft-Cluster-ID", a.cluster});
      if (!a.node.empty()) res.headers.push_back({"X-Raft-Node-ID", a.node});
      if (!a.state.empty()) res.headers.push_back({"X-Raft-State", a.state});
      return res;
    };
  }
};

class PickerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
  }
  // The fetch refers to net_, a member of the fixture, so the picker must not outlive the test.
  // Pickers made here belong to cluster site.
  std::unique_ptr<Picker> Make(std::vector<std::string> seeds, std::string own = "") {
    auto p = std::make_unique<Picker>(quiet_, &Db(), "site", std::move(seeds), std::move(own),
                                      net_.Fetch());
    p->WithTicker([] { return std::chrono::nanoseconds(tl_ticks_ns); });
    return p;
  }
  void Catalog(const std::string& cluster, const std::string& node, const std::string& url) {
    ASSERT_TRUE(Db().With([&](db::Session& s) -> Status {
      std::string c = cluster, n = node, u = url;
      s.Sql() << "INSERT INTO peer_node_advertise (cluster_id, node_id, url, capabilities) "
                 "VALUES (:c, :n, :u, '')",
          soci::use(c, "c"), soci::use(n, "n"), soci::use(u, "u");
      return Ok();
    }));
  }
  log::Logger quiet_{log::Options{.level = log::Level::kFatal, .to_stderr = false}};
  FakeNet net_;
  Context ctx_ = Context::Background();
};

// The status answer's members, byte for byte, for a healthy and a failing node.
TEST(SampleJsonTest, WritesItsMembersInOrderWithHealthLast) {
  // The 90 ms are written as 90000000 ns, and the time keeps all nine fraction digits. Both error
  // texts are empty and therefore left out.
  const Sample healthy{.URL = "http://hub1",
                       .ClusterID = "hub",
                       .NodeID = "h1",
                       .RTT = 90ms,
                       .LastOK = std::chrono::system_clock::time_point(1'700'000'000'123'456'789ns),
                       .Consecutive = 3};
  EXPECT_EQ(ToJson(healthy).dump(),
            R"({"url":"http://hub1","cluster_id":"hub","node_id":"h1","rtt":90000000,)"
            R"("last_ok":"2023-11-14T22:13:20.123456789Z","consecutive_ok":3,"healthy":true})");
  const Sample failing{.URL = "http://hub2", .LastErr = "http 404 \"Not Found\""};
  EXPECT_EQ(ToJson(failing).dump(),
            R"({"url":"http://hub2","cluster_id":"","node_id":"","rtt":0,)"
            R"("last_ok":"0001-01-01T00:00:00Z","last_err":"http 404 \"Not Found\"",)"
            R"("consecutive_ok":0,"healthy":false})");
}

TEST_P(PickerTest, SmoothsRoundTripsAndCountsSuccesses) {
  auto p = Make({"http://hub1"});
  net_.answers["http://hub1"] = {.takes = 80ms, .cluster = "hub", .node = "h1"};
  p->ProbeOnce(ctx_);
  auto s = p->Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].RTT, 80ms);
  EXPECT_EQ(s[0].ClusterID, "hub");
  EXPECT_EQ(s[0].NodeID, "h1");

  // This replaces the whole answer, so the ID headers are gone and the delay is the default 10 ms.
  // Neither reaches the measure after a failure.
  net_.answers["http://hub1"] = {.status = 404, .status_text = "404 Not Found"};
  p->ProbeOnce(ctx_);
  s = p->Snapshot();
  EXPECT_EQ(s[0].RTT, 80ms) << "a failure keeps the round trip";
  EXPECT_EQ(s[0].LastErr, "http 404 Not Found");
  EXPECT_FALSE(s[0].Healthy());
  EXPECT_EQ(s[0].ClusterID, "hub");

  // The average becomes (160 + 7 * 80) / 8 = 90 ms. The failure before it reset the count, so
  // consecutive_ok is 1 and not 2.
  net_.answers["http://hub1"] = {.takes = 160ms};
  p->ProbeOnce(ctx_);
  s = p->Snapshot();
  EXPECT_EQ(s[0].RTT, 90ms);
  EXPECT_TRUE(s[0].Healthy());
  auto j = ToJson(s[0]);
  EXPECT_EQ(j["rtt"], 90'000'000);
  EXPECT_EQ(j["consecutive_ok"], 1);
  EXPECT_FALSE(j.contains("last_err"));
}

TEST_P(PickerTest, CandidatesAreSeedsAndOtherClustersCatalogRows) {
  Catalog("site", "me", "http://me");
  Catalog("site", "sibling", "http://sibling");
  Catalog("hub", "h1", "http://hub1");  // also a seed, written without the slash
  Catalog("hub", "h2", "http://hub2/");
  auto p = Make({"http://hub1/", " ", "ftp://hub3", "http://me"}, "http://me/");
  p->ProbeOnce(ctx_);
  std::vector<std::string> urls;
  for (const auto& s : p->Snapshot()) urls.push_back(s.URL);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://hub1", "http://hub2"}));
  EXPECT_EQ(p->Seeds(), std::vector<std::string>{"http://hub1"}) << "http(s) seeds only";

  // The next pass finds hub2 in neither source and drops it; hub1 stays as a seed.
  ASSERT_TRUE(Db().Exec("DELETE FROM peer_node_advertise WHERE node_id = 'h2'"));
  p->ProbeOnce(ctx_);
  ASSERT_EQ(p->Snapshot().size(), 1u) << "a candidate that is gone loses its measure";
}

TEST_P(PickerTest, PicksHealthyAndFastOutsideItsOwnCluster) {
  Catalog("hub", "h1", "http://slow");
  Catalog("hub", "h2", "http://fast");
  Catalog("hub", "h3", "http://down");
  // No answer names a state, so no node counts as leading and the fastest healthy one is picked.
  net_.answers["http://slow"] = {.takes = 50ms, .cluster = "hub"};
  net_.answers["http://fast"] = {.takes = 5ms, .cluster = "hub"};
  net_.answers["http://down"] = {.down = true};
  auto p = Make({});
  EXPECT_EQ(p->Pick(), "") << "nothing measured yet";
  p->ProbeOnce(ctx_);
  EXPECT_EQ(p->Pick(), "http://fast");
  EXPECT_EQ(p->Pick("other-hub"), "");

  // Failures leave the measured 50 ms and 5 ms alone, so the node that never answered sorts first
  // with 0.
  net_.answers["http://slow"].down = true;
  net_.answers["http://fast"].down = true;
  p->ProbeOnce(ctx_);
  EXPECT_EQ(p->Pick(), "http://down") << "all unhealthy: the lowest round trip, 0 for never";

  // A node of this very cluster that answered as such is never picked.
  ASSERT_TRUE(Db().Exec("DELETE FROM peer_node_advertise"));
  // A seed starts without a cluster ID, so it is probed like any other. Its answer then names it
  // as site, and Pick skips it.
  auto q = Make({"http://mirror"});
  net_.answers["http://mirror"] = {.cluster = "site"};
  q->ProbeOnce(ctx_);
  EXPECT_EQ(q->Pick(), "");
}

// The other cluster's leader goes away: the node that went is dropped at the first shipment
// that cannot reach it, a follower that turns a shipment away is passed over, and the new
// leader is picked as soon as a probe shows it leading, whatever it refused before.
TEST_P(PickerTest, FollowsTheOtherClustersLeaderAcrossAFailover) {
  Catalog("hub", "h1", "http://h1");
  Catalog("hub", "h2", "http://h2");
  Catalog("hub", "h3", "http://h3");
  net_.answers["http://h1"] = {.takes = 30ms, .cluster = "hub", .state = "Leader"};
  net_.answers["http://h2"] = {.takes = 5ms, .cluster = "hub", .state = "Follower"};
  net_.answers["http://h3"] = {.takes = 10ms, .cluster = "hub", .state = "Follower"};
  auto p = Make({});
  p->ProbeOnce(ctx_);
  EXPECT_EQ(p->Pick(), "http://h1") << "the leader, though slower";

  // This also takes the lead from h1, so speed decides: h2 with 5 ms comes before h3 with 10 ms.
  p->RecordUnreachable("http://h1", "connection refused");
  EXPECT_EQ(p->Pick(), "http://h2");
  p->RecordShipment("http://h2", "503 Service Unavailable: not the leader");
  EXPECT_EQ(p->Pick(), "http://h3");
  // From here no node is healthy: one is unreachable and two have a refusal on record.
  p->RecordShipment("http://h3", "503 Service Unavailable: not the leader");

  net_.answers["http://h1"].down = true;
  // Turning from follower to leader clears the refusal of h2. h3 answers the same pass but still
  // follows, so its refusal stands.
  net_.answers["http://h2"].state = "Leader";
  p->ProbeOnce(ctx_);
  EXPECT_EQ(p->Pick(), "http://h2");
  auto snap = p->Snapshot();
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap[0].URL, "http://h2");
  EXPECT_TRUE(snap[0].Healthy());

  // A refusal by the node that still leads stands until it takes a shipment.
  p->RecordShipment("http://h2", "404 Not Found: bridge receiving is not enabled on this node");
  // h2 was leading at the last probe too, so this success clears nothing.
  p->ProbeOnce(ctx_);
  // Takes a fresh snapshot at each call. Were h2 missing, the default Sample would have an empty
  // refusal and fail the text check below.
  auto h2 = [&] {
    for (const auto& s : p->Snapshot()) {
      if (s.URL == "http://h2") return s;
    }
    return Sample{};
  };
  EXPECT_FALSE(h2().Healthy());
  EXPECT_EQ(h2().LastShipErr, "404 Not Found: bridge receiving is not enabled on this node");
  // An empty text means the shipment was taken, which makes h2 healthy at once, without another
  // probe.
  p->RecordShipment("http://h2", "");
  EXPECT_TRUE(h2().Healthy());
}

KELDRA_DB_TEST_SUITE(PickerTest);

}  // namespace
}  // namespace keldra::cluster::bridge
