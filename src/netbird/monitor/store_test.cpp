/*
 * Tests the snapshot store against a real database, and once without any. The fixture migrates the
 * table and builds a new Store before each test. The cases then write through Put and read back
 * through Get, Raw and SnapshotAt to check which writes win and what pruning leaves.
 */
#include "netbird/monitor/store.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;

// Fixed at 56 years of 365 days past the zero time, so it cannot be mistaken for the zero that
// means no snapshot.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(24 * 365 * 56);

// The time goes into both UpdatedAt and LastSeen, so the "unchanged" steps below hold only if the
// fingerprint ignores both.
Snapshot Account(std::string connector, TimePoint at, bool connected = true) {
  Snapshot s{.Connector = std::move(connector), .Endpoint = "https://nb.example", .UpdatedAt = at};
  s.Peers.push_back({.ID = "p1", .Name = "web", .Connected = connected, .LastSeen = at});
  return s;
}

class StoreTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns from that call alone, so it is tested here before the
    // database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), SnapshotsTable()));
    store_ = std::make_unique<Store>(&Db());
  }
  // An error fails the test and also reads as false, so a false without a failure means the store
  // declined the write.
  bool Put(const Snapshot& s) {
    auto r = store_->Put(ctx_, s);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  }
  TimePoint StoredAt(const std::string& fp) {
    auto got = store_->Get(ctx_, fp);
    EXPECT_TRUE(got && got->Found);
    return got && got->Found ? got->Value.UpdatedAt : TimePoint{};
  }
  std::unique_ptr<Store> store_;
  Context ctx_ = Context::Background();
};

TEST_P(StoreTest, NewerWinsAndUnchangedIsRefreshedEveryTenMinutes) {
  const std::string fp = "netbird/nb.example";
  struct Step {
    const char* name;
    Snapshot snap;
    bool written;
  };
  // The steps run in order against one row. After the 10 minute step the row stands at kT0 +
  // 10min, so the 5 minute snapshot is older and refused, while the changed one a second later is
  // written without waiting.
  const Step steps[] = {
      {"first", Account(fp, kT0), true},
      {"same time", Account(fp, kT0, false), false},
      {"unchanged 9 min later", Account(fp, kT0 + 9min), false},
      {"unchanged 10 min later", Account(fp, kT0 + 10min), true},
      {"older, delayed in a batch", Account(fp, kT0 + 5min, false), false},
      {"changed 1 s later", Account(fp, kT0 + 10min + 1s, false), true},
      {"no connector", Account("", kT0 + 1h), false},
  };
  for (const auto& s : steps) EXPECT_EQ(Put(s.snap), s.written) << s.name;
  EXPECT_EQ(StoredAt(fp), kT0 + 10min + 1s);
}

TEST_P(StoreTest, RawHandsOutTheStoredTextAndMissingRowsAreNotErrors) {
  auto none = store_->Get(ctx_, "netbird/none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
  Snapshot s = Account("netbird/a", kT0);
  ASSERT_TRUE(Put(s));
  auto raw = store_->Raw(ctx_, "netbird/a");
  ASSERT_TRUE(raw && raw->Found);
  EXPECT_EQ(raw->Data, Serialize(s));
  auto at = store_->SnapshotAt(ctx_);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, kT0);
}

TEST_P(StoreTest, PruneKeepsOnlyListedConnectors) {
  for (const char* fp : {"netbird/a", "netbird/b", "netbird/c"}) ASSERT_TRUE(Put(Account(fp, kT0)));
  ASSERT_TRUE(store_->Prune(ctx_, {"netbird/a", "netbird/c"}));
  EXPECT_TRUE(store_->Get(ctx_, "netbird/a")->Found);
  EXPECT_FALSE(store_->Get(ctx_, "netbird/b")->Found);
  // An empty list clears the table, so the two rows kept above go as well.
  ASSERT_TRUE(store_->Prune(ctx_, {}));
  EXPECT_FALSE(store_->Get(ctx_, "netbird/a")->Found);
  EXPECT_FALSE(store_->Get(ctx_, "netbird/c")->Found);
}

KELDRA_DB_TEST_SUITE(StoreTest);

TEST(StoreWithoutDatabase, FindsNothingAndFailsNothing) {
  Store store(nullptr);
  auto put = store.Put(Context::Background(), Account("netbird/a", kT0));
  ASSERT_TRUE(put);
  EXPECT_FALSE(*put);
  EXPECT_FALSE(store.Get(Context::Background(), "netbird/a")->Found);
}

}  // namespace
}  // namespace keldra::netbird
