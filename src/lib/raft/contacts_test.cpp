#include "lib/raft/contacts.h"

#include <gtest/gtest.h>

namespace keldra::raft {
namespace {

using namespace std::chrono_literals;
using Time = ContactTracker::Time;

const Time t0 = Time{} + 1h;

// The verdicts as a member's life goes on: heard at each tick, silent, heard again.
TEST(ContactTrackerTest, JudgesEachMemberFromItsLastAnswer) {
  struct Step {
    const char* what;
    std::chrono::milliseconds at;                    // when judged, after t0
    std::optional<std::chrono::milliseconds> heard;  // an answer before the judgement
    std::optional<bool> answering;                   // none: no verdict yet
    std::chrono::milliseconds since;                 // when answering is set
  };
  const Step steps[] = {
      {"heard before the first judgement", 0ms, 0ms, true, 0ms},
      {"answering on", 250ms, 200ms, true, 0ms},
      {"silent, still within the window", 2100ms, std::nullopt, true, 0ms},
      {"silent past the window: down since its last answer", 2250ms, std::nullopt, false, 200ms},
      {"still silent", 9000ms, std::nullopt, false, 200ms},
      {"back: since the answer that brought it back", 9250ms, 9100ms, true, 9100ms},
      {"answering on", 9500ms, 9400ms, true, 9100ms},
  };
  ContactTracker tracker(2000ms);
  tracker.Begin(t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.heard) tracker.Heard(7, t0 + *s.heard);
    tracker.Judge({7}, t0 + s.at);
    auto v = tracker.Of(7);
    ASSERT_EQ(v.has_value(), s.answering.has_value());
    if (!v) continue;
    EXPECT_EQ(v->answering, *s.answering);
    EXPECT_EQ(v->since, t0 + s.since);
  }
}

TEST(ContactTrackerTest, AMemberNeverHeardGetsOneWindowThenCountsDownSinceItWasFirstJudged) {
  ContactTracker tracker(2000ms);
  tracker.Begin(t0);
  tracker.Judge({1}, t0);
  EXPECT_FALSE(tracker.Of(1)) << "its first answer may be on its way";
  tracker.Judge({1}, t0 + 1500ms);
  EXPECT_FALSE(tracker.Of(1));
  tracker.Judge({1}, t0 + 2000ms);
  auto v = tracker.Of(1);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->answering);
  EXPECT_EQ(v->since, t0);
  EXPECT_FALSE(v->last_contact);

  // Heard during its first window: answering since that answer.
  tracker.Judge({1, 2}, t0 + 3000ms);
  tracker.Heard(2, t0 + 3100ms);
  tracker.Judge({1, 2}, t0 + 3250ms);
  ASSERT_TRUE(tracker.Of(2));
  EXPECT_TRUE(tracker.Of(2)->answering);
  EXPECT_EQ(tracker.Of(2)->since, t0 + 3100ms);
  EXPECT_EQ(tracker.Of(2)->last_contact, t0 + 3100ms);
}

// A node that takes over judges afresh: a member it heard long before (as a follower) is down
// since that answer, one heard lately answers since the take-over, not since its old answer.
TEST(ContactTrackerTest, ATakeOverJudgesAfreshFromWhatWasHeardBefore) {
  ContactTracker tracker(2000ms);
  tracker.Heard(1, t0);
  tracker.Heard(2, t0 + 9500ms);
  tracker.Begin(t0 + 10s);
  tracker.Judge({1, 2}, t0 + 10s);
  ASSERT_TRUE(tracker.Of(1) && tracker.Of(2));
  EXPECT_FALSE(tracker.Of(1)->answering);
  EXPECT_EQ(tracker.Of(1)->since, t0);
  EXPECT_TRUE(tracker.Of(2)->answering);
  EXPECT_EQ(tracker.Of(2)->since, t0 + 10s);

  // A member that leaves the configuration is forgotten, what was heard of it too.
  tracker.Judge({2}, t0 + 11s);
  EXPECT_FALSE(tracker.Of(1));
  tracker.Judge({1, 2}, t0 + 11s);
  EXPECT_FALSE(tracker.Of(1)) << "a member added again starts with its first window";
}

}  // namespace
}  // namespace keldra::raft
