/*
 * Exercises the document store against a migrated table, with a fake clock to drive the ten-minute
 * gate. Save and Stored wrap the store's calls with defaults of host 1 and kind "cpu"; Stored
 * reads the table, so it shows whether a write really happened. Most gate tests save, advance the
 * clock, save again and then compare the data or updated_at. Two plain tests at the end cover a
 * store without a database and the hash function.
 */
#include "metrics/detail/store.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "metrics/detail/entities.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::detail {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class MetricDetailStoreTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skipped base SetUp still returns here, and the migration must not run then.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
    store_ = NewStore(&Db(), clock_);
  }

  // The stored document, or "" with a zero time when there is none.
  Document Stored(std::uint64_t host = 1, std::string_view kind = "cpu") {
    auto doc = store_->LoadDocument(ctx_, host, kind);
    EXPECT_TRUE(doc) << doc.error().Message();
    // A failed load has been recorded above and ends up as the same empty document as a missing
    // one.
    if (!doc || !doc->has_value()) return {};
    return **doc;
  }

  // Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper, and the
  // test goes on.
  void Save(const Json& value, std::string_view fingerprint = "", std::uint64_t host = 1,
            std::string_view kind = "cpu") {
    auto st = store_->Save(ctx_, host, kind, fingerprint, value);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Declared before store_, which keeps a reference to it, so the clock is destroyed after the
  // store.
  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
};

TEST_P(MetricDetailStoreTest, UnchangedDocumentIsRewrittenOnlyAfterTenMinutes) {
  // Expected times are truncated in the same way as stored ones, or the comparison could differ in
  // the digits that are lost.
  const auto t0 = db::TruncateTime(clock_.Now());
  Save(Json{{"cores", 8}});
  EXPECT_EQ(Stored().updated_at, t0);

  clock_.Advance(10min - 1us);
  Save(Json{{"cores", 8}});
  EXPECT_EQ(Stored().updated_at, t0) << "unchanged within 10 minutes: not written";

  clock_.Advance(1us);
  Save(Json{{"cores", 8}});
  EXPECT_EQ(Stored().updated_at, t0 + 10min) << "at 10 minutes it is written again";

  // The write at ten minutes restarted the gate, so only the changed hash can let this save
  // through after one second.
  clock_.Advance(1s);
  Save(Json{{"cores", 16}});
  EXPECT_EQ(Stored().data, R"({"cores":16})") << "a change is written at once";
  EXPECT_EQ(Stored().updated_at, t0 + 10min + 1s);
}

TEST_P(MetricDetailStoreTest, FingerprintDecidesWhatCountsAsAChange) {
  Save(Json{{"mhz", 2400.5}}, "8|GenuineIntel");
  clock_.Advance(5min);
  // The value differs but the fingerprint does not, so the store keeps 2400.5.
  Save(Json{{"mhz", 3100.0}}, "8|GenuineIntel");
  EXPECT_EQ(Stored().data, R"({"mhz":2400.5})");
  // Same value and same instant as the skipped save; the new fingerprint alone opens the gate.
  Save(Json{{"mhz", 3100.0}}, "16|GenuineIntel");
  EXPECT_EQ(Stored().data, R"({"mhz":3100.0})");
}

TEST_P(MetricDetailStoreTest, GateIsKeptPerHostAndKind) {
  // All three documents have the same text and so the same hash; a gate that ignored host or kind
  // would drop the second or third.
  Save(Json{{"a", 1}}, "", 1, "cpu");
  Save(Json{{"a", 1}}, "", 2, "cpu");
  Save(Json{{"a", 1}}, "", 1, "gpu");
  EXPECT_EQ(Stored(2, "cpu").data, R"({"a":1})");
  EXPECT_EQ(Stored(1, "gpu").data, R"({"a":1})");
  EXPECT_EQ(Stored(3, "cpu").data, "");

  // A second store (another repository, or the next process start) writes once more.
  const auto later = db::TruncateTime(clock_.Now() + 1min);
  clock_.Advance(1min);
  // A new store starts with an empty gate, so it writes after one minute where store_ would have
  // skipped.
  auto other = NewStore(&Db(), clock_);
  ASSERT_TRUE(other->Save(ctx_, 1, "cpu", "", Json{{"a", 1}}));
  EXPECT_EQ(Stored(1, "cpu").updated_at, later);
}

TEST_P(MetricDetailStoreTest, FailedWriteLeavesTheGateSoTheNextCallWrites) {
  Save(Json{{"v", 1}});
  // Without its table the upsert fails, after the gate has already let the changed document
  // through.
  ASSERT_TRUE(Db().Exec("DROP TABLE host_metric_details"));
  clock_.Advance(1min);
  EXPECT_FALSE(store_->Save(ctx_, 1, "cpu", "", Json{{"v", 2}}));
  ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
  clock_.Advance(1min);
  // Had the failed save recorded its hash, that entry would be one minute old and this save would
  // be skipped, leaving the new table empty.
  Save(Json{{"v", 2}});
  EXPECT_EQ(Stored().data, R"({"v":2})");
}

TEST_P(MetricDetailStoreTest, LoadDecodesIntoTheDestination) {
  // Filled beforehand, so the test can tell an untouched destination from a cleared one.
  std::map<std::string, int> dest{{"untouched", 1}};
  auto none = store_->Load(ctx_, 1, "cpu", dest);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "never saved: not found and no error";
  EXPECT_EQ(dest.size(), 1u);

  Save(Json{{"cores", 4}});
  auto found = store_->Load(ctx_, 1, "cpu", dest);
  ASSERT_TRUE(found);
  EXPECT_EQ(**found, db::TruncateTime(clock_.Now()));
  EXPECT_EQ(dest, (std::map<std::string, int>{{"cores", 4}}));

  // "many" is valid JSON but not an int, so parsing succeeds and the conversion throws before dest
  // is assigned. Host 2 keeps this document apart from host 1's.
  Save(Json{{"cores", "many"}}, "", 2);
  auto bad = store_->Load(ctx_, 2, "cpu", dest);
  EXPECT_FALSE(bad) << "a document that does not decode is an error";
  EXPECT_EQ(dest, (std::map<std::string, int>{{"cores", 4}}));
}

TEST_P(MetricDetailStoreTest, LoadAllReadsEveryHostsDocumentOfOneKind) {
  Save(Json{{"interfaces", Json::array()}}, "", 1, "network");
  // The root of a document may be an array as well as an object.
  Save(Json::array({{{"mac", "aa"}}}), "", 2, "network");
  // Host 2 now has two kinds, so the count below also shows that the kind filter works.
  Save(Json{{"cores", 4}}, "", 2, "cpu");
  auto all = store_->LoadAll(ctx_, "network");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u) << "another kind's documents stay out";
  EXPECT_EQ(all->at(1).data, R"({"interfaces":[]})");
  EXPECT_EQ(all->at(2).data, R"([{"mac":"aa"}])");
  EXPECT_EQ(all->at(2).updated_at, db::TruncateTime(clock_.Now()));
  EXPECT_TRUE(store_->LoadAll(ctx_, "gpu")->empty());
}

TEST_P(MetricDetailStoreTest, RejectsUnusableInputWithoutWriting) {
  // This kind has 21 characters, over the limit of 16.
  EXPECT_FALSE(store_->Save(ctx_, 1, "a-kind-longer-than-16", "", Json{{"v", 1}}));
  EXPECT_FALSE(store_->Save(ctx_, 1, "cpu", "", Json{{"name", std::string("\xff\xfe")}}))
      << "text that is not UTF-8 cannot be encoded";
  EXPECT_EQ(Stored().data, "");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // Nothing has been saved for this key, so the gate cannot answer first and the call reaches the
  // context check.
  EXPECT_FALSE(store_->Save(cancelled, 1, "cpu", "", Json{{"v", 1}}));
  // Stored uses ctx_, the parent, which cancelling the child leaves usable.
  EXPECT_EQ(Stored().data, "");
}

KELDRA_DB_TEST_SUITE(MetricDetailStoreTest);

TEST(MetricDetailStoreNoDatabaseTest, SavesNothingAndFindsNothing) {
  Store store(nullptr);
  auto ctx = Context::Background();
  EXPECT_TRUE(store.Save(ctx, 1, "cpu", "", Json{{"v", 1}}));
  auto doc = store.LoadDocument(ctx, 1, "cpu");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->has_value());
}

TEST(FNV1aTest, MatchesTheStandardVectors) {
  // No bytes means no rounds, so this is the starting value itself; "a" takes one round and
  // "foobar" six.
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(FNV1a64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace keldra::metrics::detail
