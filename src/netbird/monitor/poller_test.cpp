/*
 * Runs the poller against a fake NetBird server and a database, calling Cycle, Outgoing and
 * IngestRemote directly instead of starting the loop. The fixture hands one repository, one store
 * and one cipher to the poller. The cycle tests add connector rows or snapshots, run a cycle and
 * read the effects back from the rows, the store and the fake's request list. Interval parsing is
 * checked apart, without the fixture.
 */
#include "netbird/monitor/poller.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"
#include "testing/fake_netbird.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;

// Zero and negative settings give the 60 s default, not the 2 s minimum; only a positive value
// that is too short, such as "500ms", is raised to 2 s.
TEST(PollInterval, Setting) {
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"", 60s}, {"90s", 90s}, {"2m", 120s}, {"500ms", 2s}, {"0", 60s}, {"-5s", 60s}, {"soon", 60s},
  };
  for (auto [text, want] : cases) EXPECT_EQ(PollInterval(text), want) << text;
}

class PollerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), connectors::registry::ConnectorsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), SnapshotsTable()));
    repo_ = connectors::registry::NewRepository(Db());
    store_ = std::make_unique<Store>(&Db());
    fake_.SetPeers({{.id = "p1", .name = "web", .ip = "100.64.0.1"}});
    // No owns filter is given, so every enabled connector is polled; the 10 ms backoff keeps the
    // failing polls quick.
    poller_ = std::make_unique<Poller>(PollerDeps{
        .logger = log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false}),
        .connectors = *repo_,
        .cipher = cipher_,
        .store = *store_,
        .on_snapshot = [this] { ++snapshots_; },
        .client = {.timeout = 30s, .backoff = 10ms}});
  }
  // The token is encrypted with the cipher the poller also gets, and the row is read back so that
  // the caller sees what was stored. The fingerprint is also the key under which the tests find
  // the connector's snapshot.
  connectors::registry::Connector Add(std::string fp, std::string token, bool enabled = true,
                                      std::string status = "pending") {
    connectors::registry::Connector c{.Type = "netbird",
                                      .Endpoint = fake_.URL(),
                                      .SecretEnc = *cipher_.Encrypt(token),
                                      .Fingerprint = fp,
                                      .Enabled = enabled,
                                      .Status = std::move(status)};
    EXPECT_TRUE(repo_->Upsert(ctx_, c));
    return *repo_->GetByFingerprint(ctx_, fp);
  }
  connectors::registry::Connector Row(const std::string& fp) {
    return *repo_->GetByFingerprint(ctx_, fp);
  }

  keldra::testing::FakeNetBird fake_;
  connectors::registry::Cipher cipher_{[] { return std::string("cluster-secret"); }};
  std::unique_ptr<connectors::registry::Repository> repo_;
  std::unique_ptr<Store> store_;
  // Declared after the repository, store and cipher it refers to, so it is destroyed before them.
  std::unique_ptr<Poller> poller_;
  int snapshots_ = 0;
  Context ctx_ = Context::Background();
};

TEST_P(PollerTest, PollsStoresAndReportsStatus) {
  Add("netbird/ok", "nbp_fake_token");
  poller_->Cycle(ctx_);
  EXPECT_EQ(Row("netbird/ok").Status, "ok");
  EXPECT_EQ(snapshots_, 1);
  auto stored = store_->Get(ctx_, "netbird/ok");
  ASSERT_TRUE(stored && stored->Found);
  EXPECT_EQ(stored->Value.Connector, "netbird/ok");
  EXPECT_EQ(stored->Value.Peers.at(0).ID, "p1");

  fake_.SetUnauthorized(true);
  poller_->Cycle(ctx_);
  auto row = Row("netbird/ok");
  EXPECT_EQ(row.Status, "auth_failed");
  EXPECT_EQ(row.LastError, "netbird: authentication failed (401): token invalid");
  EXPECT_TRUE(store_->Get(ctx_, "netbird/ok")->Found) << "a failing poll keeps the last snapshot";

  fake_.SetUnauthorized(false);
  // Two 500 replies are queued so that a single retry would fail as well. A server error ends as
  // "unreachable", unlike the 401 above.
  fake_.FailNext("GET", "/groups", 500, 2);
  poller_->Cycle(ctx_);
  EXPECT_EQ(Row("netbird/ok").Status, "unreachable");
}

TEST_P(PollerTest, DisabledConnectorsAreMarkedAndDeletedOnesPruned) {
  // The row starts as "ok", so "disabled" can only come from the cycle.
  Add("netbird/off", "nbp_fake_token", false, "ok");
  ASSERT_TRUE(store_->Put(ctx_, {.Connector = "netbird/gone", .UpdatedAt = TimePoint{} + 1h}));
  ASSERT_TRUE(store_->Put(ctx_, {.Connector = "netbird/off", .UpdatedAt = TimePoint{} + 1h}));
  fake_.ClearRequests();
  poller_->Cycle(ctx_);
  EXPECT_EQ(Row("netbird/off").Status, "disabled");
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(store_->Get(ctx_, "netbird/gone")->Found);
  EXPECT_TRUE(store_->Get(ctx_, "netbird/off")->Found) << "disabling keeps the last snapshot";
}

// The sends fall at 0, 1 and 2 s. At 100 s only 98 s have passed since the last one, at 122 s
// exactly 120 s, so the repeat is due. At 400 s a repeat would be due again, but the only poll is
// too old by then.
TEST_P(PollerTest, OutgoingSendsAChangeThreeTimesThenEveryTwoMinutes) {
  Add("netbird/ok", "nbp_fake_token");
  TimePoint now = std::chrono::system_clock::now();
  EXPECT_FALSE(poller_->Outgoing(ctx_, now)) << "nothing before the first poll";
  poller_->Cycle(ctx_);
  std::string stored = store_->Raw(ctx_, "netbird/ok")->Data;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poller_->Outgoing(ctx_, now + 1s * i), stored) << i;
  EXPECT_FALSE(poller_->Outgoing(ctx_, now + 100s));
  EXPECT_TRUE(poller_->Outgoing(ctx_, now + 2s + 120s));
  EXPECT_FALSE(poller_->Outgoing(ctx_, now + 2s + 121s));
  EXPECT_FALSE(poller_->Outgoing(ctx_, now + 400s)) << "stale after 180 s without a poll";
}

TEST_P(PollerTest, IngestRemoteKeepsTheNewer) {
  Snapshot newer{.Connector = "netbird/x", .UpdatedAt = TimePoint{} + 2h};
  Snapshot older{.Connector = "netbird/x", .UpdatedAt = TimePoint{} + 1h};
  // Only the older snapshot has a peer, so an empty peer list at the end proves that it did not
  // replace the newer one.
  older.Peers.push_back({.ID = "old"});
  poller_->IngestRemote(ctx_, Serialize(newer));
  poller_->IngestRemote(ctx_, Serialize(older));
  poller_->IngestRemote(ctx_, "not json");
  auto got = store_->Get(ctx_, "netbird/x");
  ASSERT_TRUE(got && got->Found);
  EXPECT_TRUE(got->Value.Peers.empty());
}

KELDRA_DB_TEST_SUITE(PollerTest);

}  // namespace
}  // namespace keldra::netbird
