/*
 * Drives MembershipManager with made-up time points, so streaks of 20 s and 90 s are tested
 * without waiting. Fixture wires a fake service to a manager whose probe looks addresses up in a
 * set, and the tests read the recorded voter changes. The fake never alters its configuration, so
 * a member that is due gets reported again on later ticks.
 */
#include "cluster/raft/control/membership.h"

#include <gtest/gtest.h>

#include <set>

namespace keldra::cluster::raft::control {
namespace {

using namespace std::chrono_literals;

// A consensus service that reports a fixed configuration and records voter changes.
class FakeService : public DisabledService {
 public:
  bool Enabled() const override { return enabled; }
  bool IsLeader() const override { return leader; }
  RaftStatus Status() const override { return status; }
  keldra::Status AddVoter(const std::string& id, const std::string&) override {
    promoted.push_back(id);
    return Ok();
  }
  keldra::Status DemoteVoter(const std::string& id) override {
    demoted.push_back(id);
    return Ok();
  }

  bool enabled = true;
  bool leader = true;
  RaftStatus status;
  std::vector<std::string> promoted;
  std::vector<std::string> demoted;
};

struct Fixture {
  explicit Fixture(std::vector<Peer> peers) {
    svc.status.NodeID = "self";
    svc.status.Peers = std::move(peers);
    // The leader goes first and votes, so two other voters make a cluster of three.
    svc.status.Peers.insert(svc.status.Peers.begin(), {"self", "s:7000", "voter"});
  }
  // Ticks every 10 s for the given span, with the listed addresses reachable.
  void Run(std::chrono::seconds span) {
    // Both ends are included: a span of 80 s gives nine ticks, and start then moves on by 90 s,
    // which keeps the 10 s rhythm for the next tick.
    for (auto t = 0s; t <= span; t += 10s) m.tick(start + t);
    start += span + 10s;
  }

  FakeService svc;
  std::set<std::string> up;
  // The probe captures this and reads the set at each tick, so a Fixture must stay where it was
  // built.
  MembershipManager m{&svc, log::Logger(log::Options{.level = log::Level::kFatal}),
                      [this](const std::string& a) { return up.contains(a); }};
  std::chrono::steady_clock::time_point start{};
};

TEST(MembershipManagerTest, DemotesOnlyWhileTheReachableVotersAreAMajority) {
  struct Case {
    std::string name;
    int voters;  // others
    int reachable;
    std::vector<std::string> want;
  } cases[] = {
      {"three voters, one unreachable", 2, 1, {"v1"}},
      {"two voters, nobody reachable", 1, 0, {}},
      {"four voters, one reachable", 3, 1, {}},
      {"five voters, two unreachable", 4, 2, {"v2", "v3"}},
  };
  for (const Case& c : cases) {
    std::vector<Peer> peers;
    for (int i = 0; i < c.voters; i++) {
      peers.push_back({"v" + std::to_string(i), "v" + std::to_string(i) + ":7000", "voter"});
    }
    Fixture f(peers);
    // The first reachable ones answer; the rest never do.
    for (int i = 0; i < c.reachable; i++) f.up.insert("v" + std::to_string(i) + ":7000");
    f.Run(80s);
    EXPECT_TRUE(f.svc.demoted.empty()) << c.name << ": demoted before 90 s";
    // start now stands at 90 s, the first tick at which a silent voter's streak reaches
    // demoteAfter.
    f.m.tick(f.start);
    f.m.tick(f.start + 10s);
    f.m.tick(f.start + 20s);
    // A set, because the two further ticks demote the same voters again.
    std::set<std::string> got(f.svc.demoted.begin(), f.svc.demoted.end());
    EXPECT_EQ(got, std::set<std::string>(c.want.begin(), c.want.end())) << c.name;
  }
}

TEST(MembershipManagerTest, PromotesANonvoterAfterAnUnbrokenReachableStreak) {
  Fixture f({{"n", "n:7000", "nonvoter"}});
  f.up.insert("n:7000");
  auto t0 = f.start;
  f.m.tick(t0);
  f.m.tick(t0 + 10s);
  EXPECT_TRUE(f.svc.promoted.empty());
  f.m.tick(t0 + 20s);
  EXPECT_EQ(f.svc.promoted, std::vector<std::string>{"n"});

  // One that answers every other tick never builds a streak.
  Fixture flaky({{"n", "n:7000", "nonvoter"}});
  // Even ticks open a streak and odd ones erase it, so ReachableFor never rises above zero.
  for (int i = 0; i < 10; i++) {
    if (i % 2 == 0)
      flaky.up.insert("n:7000");
    else
      flaky.up.clear();
    flaky.m.tick(flaky.start + std::chrono::seconds(10 * i));
  }
  EXPECT_TRUE(flaky.svc.promoted.empty());
}

TEST(MembershipManagerTest, ForgetsStreaksOffTheLeaderAndForRemovedMembers) {
  Fixture f({{"n", "n:7000", "nonvoter"}});
  f.up.insert("n:7000");
  f.m.tick(f.start);
  f.m.tick(f.start + 10s);
  // Leadership lost for one tick: the streak starts again afterwards.
  f.svc.leader = false;
  f.m.tick(f.start + 20s);
  f.svc.leader = true;
  // The new streak opens here, at 30 s, and is 20 s long only at the 50 s tick.
  f.m.tick(f.start + 30s);
  f.m.tick(f.start + 40s);
  EXPECT_TRUE(f.svc.promoted.empty());
  f.m.tick(f.start + 50s);
  EXPECT_EQ(f.svc.promoted.size(), 1u);

  // Removed and back: its streak restarts.
  Fixture g({{"n", "n:7000", "nonvoter"}});
  g.up.insert("n:7000");
  g.m.tick(g.start);
  g.m.tick(g.start + 10s);
  auto members = g.svc.status.Peers;
  // Keeps only the leader, which Fixture put first.
  g.svc.status.Peers.resize(1);
  g.m.tick(g.start + 20s);
  g.svc.status.Peers = members;
  g.m.tick(g.start + 30s);
  // The new streak is 10 s old here; had the old entry survived the absence, it would be 40 s old
  // and the node promoted.
  g.m.tick(g.start + 40s);
  EXPECT_TRUE(g.svc.promoted.empty());

  // With the layer off nothing is asked.
  Fixture off({{"n", "n:7000", "nonvoter"}});
  off.svc.enabled = false;
  off.up.insert("n:7000");
  // Seven ticks over 60 s, three times what a promotion needs.
  off.Run(60s);
  EXPECT_TRUE(off.svc.promoted.empty());
}

}  // namespace
}  // namespace keldra::cluster::raft::control
