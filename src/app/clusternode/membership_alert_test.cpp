/*
 * Runs MembershipVerdictOf on made-up leader views and errors, with no cluster behind them. The
 * table test checks just whether an answer was known and which kind of alert it gave; the second
 * test reads the alerts' texts and fixes. The node under test is "b" throughout.
 */
#include "app/clusternode/membership_alert.h"

#include <gtest/gtest.h>

#include "cluster/raft/control/member_check.h"

namespace keldra::app::clusternode {
namespace {

using namespace std::chrono_literals;
using cluster::raft::Peer;
using cluster::raft::control::LeaderView;

// Passed in as the current time, which lets the test compare Since exactly.
const auto kNow = std::chrono::system_clock::time_point{} + 1'766'000'000s;
constexpr const char* kAddr = "10.0.0.2:7000";

cluster::raft::RaftStatus Own() {
  return {.Enabled = true, .ClusterID = "c1", .NodeID = "b", .State = "Candidate"};
}

// Wraps a member list as a successful result, so a table row can hold either a view or a failure
// in the same field.
Result<LeaderView> ViewListing(std::vector<Peer> members) {
  return LeaderView{.LeaderID = "a", .Contacts = {}, .Members = std::move(members)};
}

// Two rows list "b" and differ just in its address, which shows that the ID alone does not make it
// a member. The two failing rows differ just in the error, and one of them counts as an answer.
TEST(MembershipVerdictTest, SaysWhatTheClusterSaidOfThisNode) {
  const Peer a{"a", "10.0.0.1:7000", "voter"}, c{"c", "10.0.0.3:7000", "voter"};
  struct Case {
    const char* name;
    Result<LeaderView> view;
    bool known;
    std::string kind;  // empty: no alert
  } cases[] = {
      {"listed where it listens", ViewListing({a, {"b", kAddr, "voter"}, c}), true, ""},
      {"left out", ViewListing({a, c}), true, "raft_not_member"},
      {"listed at the address it left", ViewListing({a, {"b", "10.0.0.9:7000", "voter"}, c}), true,
       "raft_not_member"},
      {"refused as no member", Fail(Error(cluster::raft::control::kErrNotAMember)), true,
       "raft_removed"},
      {"nobody answered as the leader", Failf("no node answered as the leader"), false, ""},
      // A leader of an earlier release says nothing of whom it lists.
      {"a leader that lists nobody", ViewListing({}), false, ""},
  };
  for (const Case& tc : cases) {
    // Adds the row's name to any failure reported inside the loop body.
    SCOPED_TRACE(tc.name);
    const MembershipVerdict v = MembershipVerdictOf(Own(), kAddr, tc.view, false, kNow);
    EXPECT_EQ(v.known, tc.known);
    // A missing alert is compared as an empty kind, so one check covers both presence and kind.
    EXPECT_EQ(v.alert ? v.alert->Kind : "", tc.kind);
  }
}

TEST(MembershipVerdictTest, ALeftOutNodeIsToldTheReattachThatPutsItBack) {
  // Passes `rejoining` as true, which brings in the sentence about asking the leader that is
  // checked below.
  const auto v = MembershipVerdictOf(
      Own(), kAddr, ViewListing({{"a", "10.0.0.1:7000", "voter"}, {"c", "10.0.0.3:7000", "voter"}}),
      true, kNow);
  // Stops the test when there is no alert, as the lines below dereference it.
  ASSERT_TRUE(v.alert);
  EXPECT_EQ(v.alert->Fix, "readvertise");
  EXPECT_EQ(v.alert->FixTarget, kAddr);
  EXPECT_NE(v.alert->Action.find(R"(POST /api/v1/raft/reattach with "raft_addr": "10.0.0.2:7000")"),
            std::string::npos)
      << v.alert->Action;
  EXPECT_NE(v.alert->Detail.find("b is not a member"), std::string::npos) << v.alert->Detail;
  EXPECT_NE(v.alert->Detail.find("asks the leader to put it back"), std::string::npos)
      << v.alert->Detail;
  EXPECT_EQ(v.alert->Since, kNow);

  // The same node and address with a refusal in place of a view: the advice turns to joining again
  // and the fix stays empty.
  const auto removed = MembershipVerdictOf(
      Own(), kAddr, Fail(Error(cluster::raft::control::kErrNotAMember)), false, kNow);
  ASSERT_TRUE(removed.alert);
  EXPECT_EQ(removed.alert->Fix, "") << "no address brings a removed node back";
  EXPECT_NE(removed.alert->Action.find("join token"), std::string::npos) << removed.alert->Action;
}

}  // namespace
}  // namespace keldra::app::clusternode
