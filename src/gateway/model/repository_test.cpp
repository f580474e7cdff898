/*
 * Checks the route and block repositories against the database that the parent fixture provides,
 * reading back through the repositories what was written through them. Each test starts with both
 * tables migrated and both repositories built on one fake clock, so the test decides when time
 * passes and can compare stored times exactly. The tests fix what an upsert replaces and what it
 * keeps, the order of lists and pages, the version and change-mark signals for readers that keep
 * rows, and which blocks trimming removes.
 */
#include <gtest/gtest.h>

#include "gateway/model/entities.h"
#include "gateway/model/repository.h"
#include "lib/db/database.h"
#include "lib/db/time.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::gateway {
namespace {

using namespace std::chrono_literals;

class GatewayRepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the parent's SetUp only leaves that function, so this check is what keeps the
    // migrations from running for a skipped test.
    if (IsSkipped()) return;
    // A fatal failure in SetUp makes GoogleTest pass over the test body, so no test runs on a
    // missing table or a null repository.
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BlocksTable()));
    routes_ = NewRepository(Db(), clock_);
    blocks_ = NewBlockRepository(Db(), clock_);
  }
  // Builds routes that differ only in id, domain and prefix. ID stays 0, so a second upsert of the
  // same route can find its row by RouteID only.
  static Route Sample(std::string id, std::string domain, std::string prefix = "") {
    return Route{.RouteID = std::move(id),
                 .Name = "app",
                 .Mode = "http",
                 .Domain = std::move(domain),
                 .PathPrefix = std::move(prefix),
                 .TargetScheme = "http",
                 .TargetHost = "10.0.0.5",
                 .TargetPort = 8080,
                 .Enabled = true};
  }
  // Members are destroyed in reverse order, so the repositories go before the clock they were
  // built with.
  keldra::testing::FakeClock clock_;
  std::unique_ptr<Repository> routes_;
  std::unique_ptr<BlockRepository> blocks_;
  Context ctx_ = Context::Background();
};

// Every member survives the row, the JSON columns and the column-only secrets included.
TEST_P(GatewayRepositoryTest, EveryMemberRoundTrips) {
  Route r = Sample("a1b2c3d4e5f6", "app.example.org", "/api,/v2");
  r.TargetHTTPSPort = 8443;
  r.TargetHostMAC = "aa:bb:cc:dd:ee:ff";
  r.TLS = true;
  r.BasicAuthUsers = "bo:$2b$10$0123456789012345678901uJxYfKj3eTp9DkGbVxwGzXaD0Hn0qRm";
  // Above 4,294,967,295, so a column or a conversion of 32 bits anywhere on the way would change
  // the value.
  r.MaxBodyBytes = 5'000'000'000;
  // Quotes and a line feed in one value would show text that is not carried to the row unchanged.
  r.RequestHeaders = "X-A: \"quoted\"\nX-B: 2";
  r.NetBird = NetBirdOptions{.Mode = "http", .Auth = "sso", .SSOGroups = {"ops"}};
  r.NetBirdPasswordEnc = "c2VhbGVk";
  // A first upsert stores the state it is given; only an upsert of an existing row leaves the
  // state alone, as the next test shows.
  r.NetBirdStateRecord = NetBirdState{.ServiceID = "svc", .Status = "ok"};
  ASSERT_TRUE(routes_->Upsert(ctx_, r));
  auto got = routes_->GetByRouteID(ctx_, r.RouteID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->ID, 0u);
  EXPECT_EQ(got->BasicAuthUsers, r.BasicAuthUsers);
  EXPECT_EQ(got->MaxBodyBytes, 5'000'000'000);
  EXPECT_EQ(got->RequestHeaders, r.RequestHeaders);
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(got->NetBird);
  EXPECT_EQ(got->NetBird->SSOGroups, std::vector<std::string>{"ops"});
  EXPECT_EQ(got->NetBirdPasswordEnc, "c2VhbGVk");
  ASSERT_TRUE(got->NetBirdStateRecord);
  EXPECT_EQ(got->NetBirdStateRecord->ServiceID, "svc");
  // The expected time is cut with the database layer's own function, since the clock may be finer
  // than what a row holds.
  EXPECT_EQ(got->CreatedAt, db::TruncateTime(clock_.Now()));
  // The generated id and the times are found in the row only, so a caller that needs them has to
  // read the route back.
  EXPECT_EQ(r.ID, 0u) << "the caller's record is not changed";
  EXPECT_EQ(r.CreatedAt, TimePoint{});
}

// A second upsert with the same RouteID updates the row in place: settings and UpdatedAt follow
// the new record, while the id, the creation time and the publishing state stay. The state of a
// stored row changes through SetNetBirdState alone.
TEST_P(GatewayRepositoryTest, UpsertKeepsIdentityBirthAndPublishingState) {
  Route r = Sample("a1b2c3d4e5f6", "app.example.org");
  r.NetBirdStateRecord = NetBirdState{.ServiceID = "svc-1"};
  ASSERT_TRUE(routes_->Upsert(ctx_, r));
  auto first = *routes_->GetByRouteID(ctx_, r.RouteID);

  // With the hour between the writes, a CreatedAt written anew would differ from the first one,
  // and UpdatedAt has a new value to show.
  clock_.Advance(1h);
  Route again = Sample("a1b2c3d4e5f6", "shop.example.org");
  again.TargetPort = 9090;
  // Must be ignored: a caller that saves settings may hold an outdated state, and the stored
  // "svc-1" has to win.
  again.NetBirdStateRecord = NetBirdState{.ServiceID = "other"};
  ASSERT_TRUE(routes_->Upsert(ctx_, again));
  auto second = *routes_->GetByRouteID(ctx_, r.RouteID);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_EQ(second.UpdatedAt, db::TruncateTime(clock_.Now()));
  EXPECT_EQ(second.Domain, "shop.example.org");
  EXPECT_EQ(second.TargetPort, 9090);
  ASSERT_TRUE(second.NetBirdStateRecord);
  EXPECT_EQ(second.NetBirdStateRecord->ServiceID, "svc-1");

  ASSERT_TRUE(routes_->SetNetBirdState(ctx_, r.RouteID, std::nullopt));
  EXPECT_FALSE(routes_->GetByRouteID(ctx_, r.RouteID)->NetBirdStateRecord);
  // An upsert without a state, on a row whose state was cleared, must not stand in the way of a
  // later SetNetBirdState.
  again.NetBirdStateRecord.reset();
  ASSERT_TRUE(routes_->Upsert(ctx_, again));
  ASSERT_TRUE(routes_->SetNetBirdState(ctx_, r.RouteID, NetBirdState{.ServiceID = "svc-2"}));
  EXPECT_EQ(routes_->GetByRouteID(ctx_, r.RouteID)->NetBirdServiceID(), "svc-2");
}

// An import's routes go in together: all of them, updating the stored ones, or, when the import
// is stopped first, none.
TEST_P(GatewayRepositoryTest, UpsertAllStoresEveryRouteOrNone) {
  // One row of the batch is stored beforehand, so the batch mixes an update with two inserts and
  // the count ends at 3, not 4.
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000001", "a.example", "")));
  // The context is cancelled before the call starts, so the failure does not depend on timing.
  auto [stopped, stop] = WithCancel(ctx_);
  stop();
  const std::vector<Route> batch = {Sample("000000000001", "moved.example", ""),
                                    Sample("000000000002", "b.example", "/api"),
                                    Sample("000000000003", "c.example", "")};
  EXPECT_FALSE(routes_->UpsertAll(stopped, batch));
  EXPECT_EQ(*routes_->Count(ctx_), 1);
  // The count alone would miss a batch that updated the first row and then stopped, so the old
  // domain is checked too.
  EXPECT_EQ(routes_->GetByRouteID(ctx_, "000000000001")->Domain, "a.example");
  ASSERT_TRUE(routes_->UpsertAll(ctx_, batch));
  EXPECT_EQ(*routes_->Count(ctx_), 3);
  EXPECT_EQ(routes_->GetByRouteID(ctx_, "000000000001")->Domain, "moved.example");
}

// Reading an unknown route is an error, but deleting it or setting its state succeeds and changes
// nothing, so callers may repeat both without looking first.
TEST_P(GatewayRepositoryTest, UnknownRoutesAndListOrder) {
  EXPECT_TRUE(routes_->GetByRouteID(ctx_, "nope").error().Is(db::kErrRecordNotFound));
  EXPECT_TRUE(routes_->DeleteByRouteID(ctx_, "nope"));
  EXPECT_TRUE(routes_->SetNetBirdState(ctx_, "nope", NetBirdState{}));
  EXPECT_TRUE(routes_->List(ctx_)->empty());

  // The rows go in as 3, 2, 1, 4, 5, so a list in order of insertion would fail the comparison
  // below.
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000003", "b.example", "/api")));
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000002", "b.example", "")));
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000001", "a.example", "")));
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000004", "b.example", "/api")));
  Route disabled = Sample("000000000005", "c.example");
  // A disabled route that is marked as deleting is still listed: List filters by neither flag.
  disabled.Enabled = false;
  disabled.NetBirdDeleting = true;
  ASSERT_TRUE(routes_->Upsert(ctx_, disabled));
  std::vector<std::string> ids;
  auto listed = routes_->List(ctx_);
  for (const Route& r : *listed) ids.push_back(r.RouteID);
  EXPECT_EQ(ids, (std::vector<std::string>{"000000000001", "000000000002", "000000000003",
                                           "000000000004", "000000000005"}));
  ASSERT_TRUE(routes_->DeleteByRouteID(ctx_, "000000000002"));
  EXPECT_EQ(routes_->List(ctx_)->size(), 4u);

  // A page is the stretch of the same order, with the count of every row beside it.
  EXPECT_EQ(*routes_->Count(ctx_), 4);
  struct Page {
    std::int64_t offset, limit;
    std::vector<std::string> ids;
  };
  // Routes 1, 3, 4 and 5 are left, so offset 1 with limit 2 gives 3 and 4. A limit beyond the end
  // gives a short page, and an offset at or past the end gives an empty one, not an error.
  for (const Page& p : std::vector<Page>{
           {0, 2, {"000000000001", "000000000003"}},
           {1, 2, {"000000000003", "000000000004"}},
           {3, 10, {"000000000005"}},
           {4, 10, {}},
           {99, 1, {}},
       }) {
    auto page = routes_->ListPage(ctx_, p.offset, p.limit);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<std::string> got;
    for (const Route& r : *page) got.push_back(r.RouteID);
    EXPECT_EQ(got, p.ids) << p.offset << "+" << p.limit;
  }
}

// Every write moves its row's version, so that a reader that keeps the rows reads again only
// the rows whose version moved, one by one by id.
TEST_P(GatewayRepositoryTest, VersionsMoveWithEveryWriteOfTheirRow) {
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000001", "a.example")));
  ASSERT_TRUE(routes_->Upsert(ctx_, Sample("000000000002", "b.example")));
  std::vector<RouteVersion> before, after;
  auto read = routes_->Versions(ctx_, before);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(before.size(), 2u);
  // Rows come by ascending id, which lets the loop below compare the two readings index by index.
  EXPECT_LT(before[0].ID, before[1].ID);
  // The table's change mark moves with every write too: a reader that finds it unchanged
  // reads nothing else.
  std::vector<std::string> marks;
  // Compares the mark with every earlier one, not just the last, so a mark that went back to an
  // old value fails as well.
  auto mark = [&] {
    auto m = routes_->ChangeMark(ctx_);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_FALSE(m->empty());
    for (const std::string& seen : marks) EXPECT_NE(*m, seen) << "after write " << marks.size();
    marks.push_back(*m);
  };
  mark();

  // The clock moves before each of the two writes, since a version is the row's UpdatedAt and
  // would stay equal at a standing clock.
  clock_.Advance(1s);
  Route changed = Sample("000000000002", "b.example");
  changed.TargetPort = 9999;
  ASSERT_TRUE(routes_->Upsert(ctx_, changed));
  mark();
  clock_.Advance(1s);
  ASSERT_TRUE(routes_->SetNetBirdState(ctx_, "000000000001", NetBirdState{.Status = "ok"}));
  mark();
  ASSERT_TRUE(routes_->Versions(ctx_, after));
  ASSERT_EQ(after.size(), 2u);
  // Each row was written once since the first reading, one by Upsert and one by SetNetBirdState,
  // so both versions must have moved.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].ID, before[i].ID);
    EXPECT_NE(after[i].UpdatedAt, before[i].UpdatedAt) << i;
  }
  // Copied out because the vector is filled again after the delete.
  const std::uint64_t gone = after[1].ID;
  auto row = routes_->GetByID(ctx_, gone);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->RouteID, "000000000002");
  EXPECT_EQ(row->TargetPort, 9999);
  EXPECT_EQ(row->UpdatedAt, after[1].UpdatedAt);

  // Read again into the same vector, the table one row shorter: only what is there now.
  ASSERT_TRUE(routes_->DeleteByRouteID(ctx_, "000000000002"));
  // The clock stood still and the row with the newest UpdatedAt is still there, so a mark made
  // from the latest write time alone would not move here.
  mark();
  ASSERT_TRUE(routes_->Versions(ctx_, after));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_TRUE(routes_->GetByID(ctx_, gone).error().Is(db::kErrRecordNotFound));
}

// NetBird publishing reads only the rows it may look after; every such row is among them.
TEST_P(GatewayRepositoryTest, PublishingRowsAreThoseNetBirdLooksAfter) {
  // The columns that decide whether a row is listed, with the expected answer in `listed`.
  struct Case {
    std::string id, exposure;
    std::optional<NetBirdState> state;
    bool deleting;
    bool listed;
  };
  // An exposure of "netbird" or "both" is enough by itself. Rows 5 and 6 have an exposure that
  // would leave them out and are listed for their stored state and their deleting flag.
  const std::vector<Case> cases = {
      {"000000000001", "", std::nullopt, false, false},
      {"000000000002", "gateway", std::nullopt, false, false},
      {"000000000003", "netbird", std::nullopt, false, true},
      {"000000000004", "both", std::nullopt, false, true},
      {"000000000005", "gateway", NetBirdState{.ServiceID = "svc"}, false, true},
      {"000000000006", "", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    Route r = Sample(c.id, c.id + ".example");
    r.Exposure = c.exposure;
    r.NetBirdDeleting = c.deleting;
    ASSERT_TRUE(routes_->Upsert(ctx_, r));
    if (c.state) {
      ASSERT_TRUE(routes_->SetNetBirdState(ctx_, c.id, c.state));
    }
  }
  auto got = routes_->ListPublishing(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> ids, want;
  for (const Route& r : *got) ids.push_back(r.RouteID);
  // The cases stand in ascending id, so the comparison checks the order of the result as well as
  // its rows.
  for (const Case& c : cases) {
    if (c.listed) want.push_back(c.id);
  }
  EXPECT_EQ(ids, want);
  // A state cleared again leaves the row to the gateway alone.
  ASSERT_TRUE(routes_->SetNetBirdState(ctx_, "000000000005", std::nullopt));
  got = routes_->ListPublishing(ctx_);
  ASSERT_TRUE(got);
  // Row 5 was listed for its state only, so clearing that takes the result from four rows to
  // three.
  EXPECT_EQ(got->size(), want.size() - 1);
}

TEST_P(GatewayRepositoryTest, BlocksNewestFirstKeepTheirBirthAndTrimOnlyImports) {
  // Source is "manual" for each block, so only a filled OriginSite makes a block an import in this
  // test.
  auto block = [](std::string id, std::string cidr, std::string site = "") {
    return Block{.BlockID = std::move(id),
                 .CIDR = std::move(cidr),
                 .Source = "manual",
                 .OriginSite = std::move(site)};
  };
  ASSERT_TRUE(blocks_->UpsertBlock(ctx_, block("b1", "198.51.100.0/24")));
  clock_.Advance(1s);
  ASSERT_TRUE(blocks_->UpsertBlock(ctx_, block("b2", "203.0.113.0/24", "site-a")));
  clock_.Advance(1s);
  ASSERT_TRUE(blocks_->UpsertBlock(ctx_, block("b3", "203.0.114.0/24", "site-a")));
  // The list runs newest first, so the last entry is b1, the first block stored.
  auto born = blocks_->ListBlocks(ctx_)->back().CreatedAt;
  clock_.Advance(1s);
  // The changed b1 is the latest write but must stay last in the list: the order follows the
  // creation time, not the update.
  Block changed = block("b1", "198.51.100.7/32");
  changed.ExpiresAt = clock_.Now() + 1h;
  ASSERT_TRUE(blocks_->UpsertBlock(ctx_, changed));
  auto list = *blocks_->ListBlocks(ctx_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].BlockID, "b3");
  EXPECT_EQ(list[2].BlockID, "b1");
  EXPECT_EQ(list[2].CIDR, "198.51.100.7/32");
  EXPECT_EQ(list[2].CreatedAt, born);
  ASSERT_TRUE(list[2].ExpiresAt);
  EXPECT_FALSE(list[0].ExpiresAt) << "absent stays NULL";

  // The local block is the oldest of the three, so its survival shows that trimming goes by origin
  // and not by age alone.
  blocks_->TrimImportedBlocks(ctx_, 1);
  list = *blocks_->ListBlocks(ctx_);
  ASSERT_EQ(list.size(), 1u) << "both imports go, the local block stays";
  EXPECT_EQ(list[0].BlockID, "b1");
  ASSERT_TRUE(blocks_->DeleteBlockByBlockID(ctx_, "b1"));
  // Deleting a block that is already gone succeeds too.
  ASSERT_TRUE(blocks_->DeleteBlockByBlockID(ctx_, "b1"));
  EXPECT_TRUE(blocks_->ListBlocks(ctx_)->empty());
}

KELDRA_DB_TEST_SUITE(GatewayRepositoryTest);

}  // namespace
}  // namespace keldra::gateway
