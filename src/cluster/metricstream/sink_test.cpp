/*
 * Runs MetricSink against a real host repository with a fake clock, and checks which stores,
 * publishes and takers a batch reaches. SetUp creates three rows: this machine, a peer of the same
 * cluster and a host of cluster c2. Tests send batches through Ingest, then compare the recorded
 * calls and the rows read back. A test that needs other dependencies replaces sink_ before its
 * first batch. Time moves only when a test advances the clock, so the pacing results are exact.
 */
#include "cluster/metricstream/sink.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cluster/hosts/entities.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::cluster::metricstream {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

constexpr std::string_view kLocalMAC = "aa:00:00:00:00:01";
constexpr std::string_view kPeerMAC = "aa:00:00:00:00:02";
constexpr std::string_view kFarMAC = "aa:00:00:00:00:03";

// An empty origin makes the row one of this cluster's, in the form the sink compares against.
hosts::HostInfo Machine(std::string name, std::string_view mac, std::string origin = "") {
  hosts::HostInfo info;
  info.Name = std::move(name);
  info.MacAddress = std::string(mac);
  info.HostID = "id-" + info.Name;
  info.OriginCluster = std::move(origin);
  info.OS = "linux";
  return info;
}

// What the sink handed on: every store, publish and receiver call, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Empties the record as it returns it, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class MetricSinkTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), hosts::HostsTable()));
    repo_ = hosts::NewRepository(Db(), {.clock = &clock_});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(repo_->UpsertLocalHost(ctx, Machine("self", kLocalMAC)));
    auto peer = repo_->UpsertHost(ctx, Machine("peer", kPeerMAC));
    ASSERT_TRUE(peer);
    // The repository assigns the ids, so tests compare against these saved values instead of fixed
    // numbers.
    peer_ = peer->ID;
    auto far = repo_->UpsertHost(ctx, Machine("far", kFarMAC, "c2"));
    ASSERT_TRUE(far);
    far_ = far->ID;
    sink_ = std::make_unique<MetricSink>(Deps());
  }

  // The sink stores cpu, memory, docker and sensors members and publishes into published_.
  SinkDeps Deps() {
    // Builds one store per member name. Each records "member@host", for example "cpu@2" for host
    // 2, which shows both what was stored and for which row.
    auto store = [this](std::string member) {
      return [this, member](const Context&, hosts::HostID id, std::string_view json,
                            Clock::TimePoint) -> Status {
        // Valid JSON that the store refuses, standing for a sample that cannot be decoded. It is
        // not recorded, so a refused sample leaves no trace in rec_.
        if (json == "\"bad\"") return Fail(metrics::kind::kErrUndecodableSample);
        rec_.Add(member + "@" + std::to_string(id));
        return Ok();
      };
    };
    // persist_every keeps its default of zero, so there is no cache and no pacing: every batch
    // looks its host up again and has all its samples stored. The pacing test sets an interval of
    // its own.
    return SinkDeps{
        .logger = log::Logger(log::Options{}),
        .hosts = *repo_,
        .samples = {{"cpu", {.store = store("cpu")}},
                    {"memory", {.store = store("memory")}},
                    {"docker", {.every_batch = true, .store = store("docker")}},
                    {"sensors", {.every_batch = true, .store = store("sensors")}}},
        .publish = [this](std::shared_ptr<const std::string> m) { published_.push_back(*m); },
        .local_cluster = "c1",
        .clock = clock_};
  }

  // Sets no external ID, so these batches are resolved by MAC or, for another cluster, by origin
  // and name. The timestamp is the fake clock's present, which the sink leaves as it is.
  MetricBatchPayload Batch(std::string_view mac, std::string name = "") {
    return MetricBatchPayload{
        .HostMAC = std::string(mac),
        .HostName = std::move(name),
        .Timestamp = clock_.Now(),
        .Kinds = {{"cpu", R"({"usage_percent":5})"}, {"memory", R"({"used_percent":40})"}}};
  }
  Status Ingest(MetricBatchPayload b, std::string origin = "") {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    return sink_->Ingest(ctx, std::move(b), std::move(origin));
  }
  hosts::Host Row(hosts::HostID id) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    return repo_->GetHostByID(ctx, id).value();
  }

  // Members are destroyed in reverse order, so the sink goes before the clock, repository and
  // records it refers to. Keep sink_ last.
  testing::FakeClock clock_;
  std::unique_ptr<hosts::Repository> repo_;
  hosts::HostID peer_ = 0, far_ = 0;
  Recorder rec_;
  // Published messages are kept apart from rec_, so the order seen in rec_ covers stores and
  // takers only.
  std::vector<std::string> published_;
  std::unique_ptr<MetricSink> sink_;
};

TEST_P(MetricSinkTest, ResolvesOnlyHostsOfTheSendingCluster) {
  struct Case {
    const char* name;
    std::string_view mac;
    std::string host_name, origin;
    hosts::HostID want;  // 0: nothing stored
  };
  const Case cases[] = {
      {"a peer's host by MAC", kPeerMAC, "", "", peer_},
      {"the local cluster id counts as this cluster", kPeerMAC, "", "c1", peer_},
      {"this machine is never written", kLocalMAC, "", "", 0},
      {"another cluster naming this machine's MAC resolves by its name", kLocalMAC, "far", "c2",
       far_},
      {"another cluster's host by MAC", kFarMAC, "", "c2", far_},
      // Same MAC, other cluster: a cloned machine elsewhere is not ours.
      {"this cluster naming another cluster's host", kFarMAC, "far", "", 0},
      {"another cluster naming one of ours", kPeerMAC, "peer", "c2", 0},
      {"unknown MAC", "aa:00:00:00:00:99", "", "", 0},
  };
  const TimePoint local_seen = Row(hosts::kLocalHostID).LastSeen;
  // Without this step a wrong write to the local row would store the same time as before, and the
  // last check could not notice it.
  clock_.Advance(1min);
  for (const Case& c : cases) {
    ASSERT_TRUE(Ingest(Batch(c.mac, c.host_name), c.origin)) << c.name;
    std::vector<std::string> want;
    if (c.want != 0) {
      // The order is that of the sink's samples list. Both members are expected even when two
      // cases in a row hit the same host, because nothing is paced here.
      want = {"cpu@" + std::to_string(c.want), "memory@" + std::to_string(c.want)};
    }
    // Comparing with an empty list for want 0 proves that no other host was written in its place.
    EXPECT_EQ(rec_.Take(), want) << c.name;
  }
  EXPECT_EQ(Row(hosts::kLocalHostID).LastSeen, local_seen) << "row 1 untouched";
}

TEST_P(MetricSinkTest, PacesStoresAndLastSeenButPublishesEveryBatch) {
  SinkDeps deps = Deps();
  // Batches arrive at 0, 10, up to 60 s. With a 30 s interval cpu and memory are stored at 0, 30
  // and 60 s, which are batches 0, 3 and 6, while docker is marked every_batch and stored all
  // seven times.
  deps.persist_every = 30s;
  sink_ = std::make_unique<MetricSink>(std::move(deps));
  std::vector<std::string> stores;
  std::vector<TimePoint> seen;
  for (int i = 0; i < 7; ++i) {
    MetricBatchPayload b = Batch(kPeerMAC);
    b.SetKind("docker", R"({"containers":[]})");
    ASSERT_TRUE(Ingest(b));
    // Prefixing the batch number shows which batch caused a store, not just how many there were.
    for (auto& s : rec_.Take()) stores.push_back(std::to_string(i) + ":" + s);
    seen.push_back(Row(peer_).LastSeen);
    clock_.Advance(10s);
  }
  const std::string p = std::to_string(peer_);
  const std::vector<std::string> want = {
      "0:cpu@" + p, "0:memory@" + p, "0:docker@" + p, "1:docker@" + p, "2:docker@" + p,
      "3:cpu@" + p, "3:memory@" + p, "3:docker@" + p, "4:docker@" + p, "5:docker@" + p,
      "6:cpu@" + p, "6:memory@" + p, "6:docker@" + p};
  EXPECT_EQ(stores, want);
  // The last-seen time moves with every second batch (15 s pacing at 10 s batches).
  EXPECT_EQ(seen[1], seen[0]);
  // Batch 2 comes 20 s after the first write, so it is due; batch 3 comes only 10 s after the
  // second write and is not.
  EXPECT_GT(seen[2], seen[1]);
  EXPECT_EQ(seen[3], seen[2]);
  EXPECT_GT(seen[4], seen[3]);
  // Publishing is not paced, so all seven batches appear, including those that stored only docker.
  EXPECT_EQ(published_.size(), 7u);
  EXPECT_NE(published_[0].find("\"collecting_host_id\":" + p), std::string::npos);
  EXPECT_NE(published_[0].find(R"("cpu":{"usage_percent":5})"), std::string::npos);
}

TEST_P(MetricSinkTest, AFutureTimestampIsStoredAsNow) {
  MetricBatchPayload b = Batch(kPeerMAC);
  b.Timestamp = clock_.Now() + 1h;
  TimePoint stored{};
  sink_ = std::make_unique<MetricSink>(
      SinkDeps{.logger = log::Logger(log::Options{}),
               .hosts = *repo_,
               .samples = {{"cpu",
                            {.store = [&](const Context&, hosts::HostID, std::string_view,
                                          Clock::TimePoint at) -> Status {
                              // Keeps the time the sink passes to the store, which shows that the
                              // cap is applied before samples are stored.
                              stored = at;
                              return Ok();
                            }}}},
               .local_cluster = "c1",
               .clock = clock_});
  ASSERT_TRUE(Ingest(b));
  EXPECT_EQ(stored, clock_.Now());
  // The last-seen time is taken from the same capped timestamp, so the hour ahead must not show
  // here either.
  EXPECT_EQ(Row(peer_).LastSeen, clock_.Now());
}

TEST_P(MetricSinkTest, KeepsAlertAndDashboardURLCurrent) {
  hosts::NodeAlertStore alerts(10min, [this] { return clock_.Now(); });
  SinkDeps deps = Deps();
  deps.alerts = &alerts;
  sink_ = std::make_unique<MetricSink>(std::move(deps));
  MetricBatchPayload b = Batch(kPeerMAC);
  b.DashboardURL = "https://peer.example:8443";
  b.NodeAlert = hosts::NodeAlert{.Kind = "raft_isolated", .Severity = "critical", .Title = "cut"};
  ASSERT_TRUE(Ingest(b));
  EXPECT_EQ(Row(peer_).DashboardURL, "https://peer.example:8443");
  ASSERT_TRUE(alerts.NodeAlert(peer_).has_value());
  EXPECT_EQ(alerts.NodeAlert(peer_)->Title, "cut");

  // This batch has neither an alert nor a URL, and the sink treats the two differently: a missing
  // alert clears the stored one, while an empty URL is skipped.
  ASSERT_TRUE(Ingest(Batch(kPeerMAC)));
  EXPECT_FALSE(alerts.NodeAlert(peer_).has_value()) << "a batch without an alert clears it";
  EXPECT_EQ(Row(peer_).DashboardURL, "https://peer.example:8443") << "an empty URL changes nothing";
}

// Each subsystem's taker gets every batch, after the sink's own work, with the host it is about
// once that is known and the cluster it came from.
TEST_P(MetricSinkTest, HandsMembersToTheirTakers) {
  SinkDeps deps = Deps();
  auto taker = [&](std::string name) {
    return MemberSet{.name = name,
                     .members = {{.key = name}},
                     .take = [this, name](const Context&, const Arrival& a) {
                       rec_.Add(name + "@" + std::to_string(a.host) + " " + std::string(a.cluster) +
                                (a.own_cluster ? " own " : " other ") +
                                std::string(a.batch.Member(name)));
                     }};
  };
  // The set named "silent" has no take function, so the sink must pass over it and still reach
  // "gate" behind it. Takers run in this order, whatever the order of the batch's members.
  deps.members = {taker("watch"), MemberSet{.name = "silent"}, taker("gate")};
  sink_ = std::make_unique<MetricSink>(std::move(deps));
  auto full = [&](std::string_view mac, std::string name) {
    MetricBatchPayload b = Batch(mac, std::move(name));
    // Replaces the default kinds: cpu is refused by the store and memory is absent, so sensors is
    // the only sample that gets recorded.
    b.Kinds = {{"cpu", "\"bad\""}, {"sensors", R"({"sensors":[]})"}};
    b.Members = {{"gate", "g"}, {"watch", "w"}};
    return b;
  };
  const std::string p = std::to_string(peer_), f = std::to_string(far_);
  ASSERT_TRUE(Ingest(full(kPeerMAC, "")));
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"sensors@" + p, "watch@" + p + " c1 own w",
                                                   "gate@" + p + " c1 own g"}))
      << "an undecodable cpu member is skipped quietly";
  // The MAC already finds the c2 row, so the takers get its id, with the sending cluster's name
  // and own_cluster false.
  ASSERT_TRUE(Ingest(full(kFarMAC, "far"), "c2"));
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"sensors@" + f, "watch@" + f + " c2 other w",
                                                   "gate@" + f + " c2 other g"}));
  // About no known host, or about this machine: the members still arrive, naming no host.
  ASSERT_TRUE(Ingest(full("aa:00:00:00:00:99", "")));
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"watch@0 c1 own w", "gate@0 c1 own g"}));
  // Origin "c1" is this cluster's own id and counts as own. The local row is found, but Ingest
  // returns before naming it, so the takers see host 0.
  ASSERT_TRUE(Ingest(full(kLocalMAC, ""), "c1"));
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"watch@0 c1 own w", "gate@0 c1 own g"}));
}

KELDRA_DB_TEST_SUITE(MetricSinkTest);

}  // namespace
}  // namespace keldra::cluster::metricstream
