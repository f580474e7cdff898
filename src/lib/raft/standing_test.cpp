/*
 * Checks when a node may stand and take a hand-over, passing in made-up time points so the 4s wait
 * is tested to the millisecond without sleeping.
 */
#include "lib/raft/standing.h"

#include <gtest/gtest.h>

namespace keldra::raft {
namespace {

using namespace std::chrono_literals;

TEST(StandingTest, AStalledNodeStandsOnlyOnceNoLeaderCameForTheWholeWait) {
  const Standing::Time t0{};
  struct Case {
    const char* name;
    bool stalled;
    std::chrono::milliseconds leader_last_seen;  // before "now"
    bool may_stand;
    bool takes_hand_over;
  };
  const Case cases[] = {
      {"a node that applies stands at once", false, 0ms, true, true},
      {"a node that applies stands without a leader too", false, 60s, true, true},
      {"stalled, a leader heard of just now", true, 0ms, false, false},
      {"stalled, no leader for less than the wait", true, 3999ms, false, false},
      {"stalled, no leader for the whole wait", true, 4s, true, false},
      {"stalled, no leader for long", true, 60s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Standing::Time now = t0 + 100s;
    Standing s(4s, t0);
    // For 3999ms the leader was seen at t0 + 96.001s, one millisecond short of the wait; at
    // exactly 4s the stalled node may stand.
    s.LeaderKnown(now - c.leader_last_seen);
    // A new Standing is not stalled, so setting false changes nothing and the expected result
    // equals the input.
    EXPECT_EQ(s.SetStalled(c.stalled), c.stalled) << "a change is reported";
    EXPECT_FALSE(s.SetStalled(c.stalled)) << "the same again is none";
    EXPECT_EQ(s.MayStand(now), c.may_stand);
    EXPECT_EQ(s.TakesHandOver(), c.takes_hand_over);
  }
}

TEST(StandingTest, TheWaitCountsFromTheStartWhenNoLeaderWasEverKnown) {
  const Standing::Time t0{};
  // LeaderKnown is not called here, so the wait runs from the constructor's t0.
  Standing s(4s, t0);
  s.SetStalled(true);
  EXPECT_FALSE(s.MayStand(t0 + 1s));
  EXPECT_TRUE(s.MayStand(t0 + 4s));
  s.SetStalled(false);
  EXPECT_TRUE(s.MayStand(t0 + 1s)) << "applying again, it stands as before";
  EXPECT_TRUE(s.TakesHandOver());
}

}  // namespace
}  // namespace keldra::raft
