/*
 * Drives Distribution and PresenceGate with times set by hand. The clock lambda reads a local
 * variable by reference, so moving that variable tests expiry and eviction without waiting.
 */
#include "netbird/monitor/distribution.h"

#include <gtest/gtest.h>

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;

// Far from the zero TimePoint, which Record takes as no snapshot time and which a new gate counts
// from.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(24 * 365 * 56);

TEST(Distribution, KeepsTheLatestStampOfEachSender) {
  TimePoint now = kT0;
  Distribution d([&] { return now; });
  d.Record("site-b", "n1", 4, kT0 - 1min, true);
  now += 10s;
  d.Record("site-b", "n1", 0, TimePoint{}, false);  // unparsable time, no snapshot carried
  d.Record("site-a", "n1", 0, kT0, false);
  // The empty node name makes Record return at once, so site-a does not get a second entry.
  d.Record("site-a", "", 9, kT0, true);
  auto list = d.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Site, "site-a");
  EXPECT_EQ(list[1].HostID, 4u);
  EXPECT_EQ(list[1].SnapshotAt, kT0 - 1min);
  EXPECT_EQ(list[1].CarriedAt, kT0);
  EXPECT_EQ(list[1].ReportedAt, kT0 + 10s);
  now += 31min;
  EXPECT_TRUE(d.List().empty()) << "silent senders drop out after 30 minutes";
}

TEST(Distribution, MakesRoomForANewSender) {
  TimePoint now = kT0;
  Distribution d([&] { return now; });
  // One second between senders makes the oldest one unique, and the whole fill stays far below the
  // 30-minute limit.
  for (std::size_t i = 0; i < kMaxDistributionNodes; ++i) {
    d.Record("s", "n" + std::to_string(1000 + i), 0, {}, false);
    now += 1s;
  }
  d.Record("s", "n1000", 0, {}, false);  // known: updated, nothing removed
  d.Record("s", "new", 0, {}, false);    // the one reported longest ago (n1001) makes room
  auto list = d.List();
  ASSERT_EQ(list.size(), kMaxDistributionNodes);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](auto& p) { return p.Node == "n1001"; }));
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](auto& p) { return p.Node == "new"; }));
}

TEST(PresenceGate, StampsOncePerTwoMinutesUnlessForced) {
  PresenceGate g;
  EXPECT_TRUE(g.Due(false, kT0));
  EXPECT_FALSE(g.Due(false, kT0 + 119s));
  EXPECT_TRUE(g.Due(true, kT0 + 119s));
  // Only 81 s after the forced stamp, though 200 s after the first.
  EXPECT_FALSE(g.Due(false, kT0 + 200s));
  EXPECT_TRUE(g.Due(false, kT0 + 239s));
}

}  // namespace
}  // namespace keldra::netbird
