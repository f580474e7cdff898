/*
 * Tests the alert store against a clock that the test moves by hand, and the JSON form of an
 * alert. The store reads the fixture's time on each call, so a case advances that time and then
 * looks at the answers. The cases cover what counts as news, the inclusive end of the lifetime,
 * removal of expired entries, copies and omitted members.
 */
#include "cluster/hosts/node_alert_store.h"

#include <gtest/gtest.h>

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;

class NodeAlertStoreTest : public ::testing::Test {
 protected:
  // Far from zero, so that cases can also move the clock backwards.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1000000s);
  // The lambda captures the fixture and reads `now_` at call time, so a change to it takes effect
  // at once.
  NodeAlertStore store_{180s, [this] { return now_; }};

  static hosts::NodeAlert Alert(std::string kind, std::string title, std::string detail = "") {
    return hosts::NodeAlert{.Kind = std::move(kind),
                            .Severity = "critical",
                            .Title = std::move(title),
                            .Detail = std::move(detail)};
  }
};

TEST_F(NodeAlertStoreTest, SetAnswersWhetherTheAlertIsNews) {
  EXPECT_TRUE(store_.Set(2, Alert("raft_isolated", "Cut off", "a")));
  EXPECT_FALSE(store_.Set(2, Alert("raft_isolated", "Cut off", "b")));
  // A repeat that is not news must still replace the stored alert.
  EXPECT_EQ(store_.NodeAlert(2)->Detail, "b") << "the newer detail is kept";
  EXPECT_TRUE(store_.Set(2, Alert("raft_isolated", "Another title")));
  EXPECT_TRUE(store_.Set(2, Alert("other_kind", "Another title")));
  EXPECT_TRUE(store_.Set(3, Alert("other_kind", "Another title"))) << "hosts are separate";
}

TEST_F(NodeAlertStoreTest, EntriesLiveFor180SecondsAfterTheirLastSet) {
  store_.Set(1, Alert("raft_isolated", "Cut off"));
  now_ += 100s;
  store_.Set(1, Alert("raft_isolated", "Cut off"));  // renews
  // This is 280 s after the first Set but exactly 180 s after the second, so it passes only if the
  // second one renewed the entry.
  now_ += 180s;
  EXPECT_TRUE(store_.NodeAlert(1).has_value()) << "180 s after the last Set it is still live";
  now_ += 1s;
  EXPECT_FALSE(store_.NodeAlert(1).has_value());
  now_ -= 1s;  // even were the clock to step back, the expired entry is gone
  EXPECT_FALSE(store_.NodeAlert(1).has_value());
}

TEST_F(NodeAlertStoreTest, SetOnAnExpiredEntryIsNews) {
  store_.Set(1, Alert("raft_isolated", "Cut off"));
  // One second past the lifetime: same kind and title, yet news, because the old alert no longer
  // counts.
  now_ += 181s;
  EXPECT_TRUE(store_.Set(1, Alert("raft_isolated", "Cut off")));
}

TEST_F(NodeAlertStoreTest, ClearAnswersWhetherALiveAlertWasRemoved) {
  EXPECT_FALSE(store_.Clear(1));
  store_.Set(1, Alert("raft_isolated", "Cut off"));
  EXPECT_TRUE(store_.Clear(1));
  EXPECT_FALSE(store_.NodeAlert(1).has_value());
  store_.Set(1, Alert("raft_isolated", "Cut off"));
  now_ += 181s;
  EXPECT_FALSE(store_.Clear(1));
  // Back inside the lifetime, so an entry that Clear had left in place would show up again here.
  now_ -= 181s;
  EXPECT_FALSE(store_.NodeAlert(1).has_value()) << "the expired entry was removed all the same";
}

TEST_F(NodeAlertStoreTest, ReturnedAlertIsACopy) {
  store_.Set(1, Alert("raft_isolated", "Cut off", "x"));
  auto a = store_.NodeAlert(1);
  a->Detail = "changed";
  EXPECT_EQ(store_.NodeAlert(1)->Detail, "x");
}

TEST(NodeAlertJsonTest, OmitsEmptyOptionalMembers) {
  hosts::NodeAlert a{.Kind = "raft_isolated",
                     .Severity = "critical",
                     .Title = "t",
                     .Detail = "d",
                     .NodeID = "n1",
                     .Since = std::chrono::system_clock::time_point(1765720000s)};
  // Also fixes the member order, which follows the field list.
  EXPECT_EQ(ToJson(a).dump(),
            R"({"kind":"raft_isolated","severity":"critical","title":"t","detail":"d",)"
            R"("node_id":"n1","since":"2025-12-14T13:46:40Z"})");
}

}  // namespace
}  // namespace keldra::cluster::hosts
