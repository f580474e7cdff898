/*
 * Checks the service holder, the typed submit and the display of the leader, using a fake node in
 * place of a real consensus engine. The fake signals when a submit has entered and then blocks
 * until released, which lets a test swap the holder at a known moment in the call. Tests that
 * submit without a second thread have to release the fake first.
 */
#include "cluster/raft/service.h"

#include <gtest/gtest.h>

#include <future>

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;

// A running node stand-in: enabled, records what it was asked to submit, can be held inside a
// submit until the test lets it go.
class FakeNode : public DisabledService {
 public:
  // Only the overridden operations behave like a running node; the rest are still refused as on a
  // disabled one.
  bool Enabled() const override { return true; }
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds timeout) override {
    // Recorded before the signal below, so a thread that has waited on entered can see the values.
    last = cmd;
    last_timeout = timeout;
    // A promise may be set only once and throws the second time; exchange returns the old value,
    // so only the first submit sets it.
    if (!entered_once.exchange(true)) entered.set_value();
    released.wait();
    return SubmitResult{.Index = 7, .Applied = true};
  }
  keldra::Status Close() override {
    closed = true;
    return Ok();
  }
  Command last;
  std::chrono::nanoseconds last_timeout{};
  std::promise<void> entered;
  std::atomic<bool> entered_once{false};
  std::promise<void> release;
  // Uses release in its initializer, so it must stay declared after it. Being shared, it lets
  // several submits wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  bool closed = false;
};

TEST(SwappableServiceTest, StartsDisabled) {
  auto holder = NewSwappableService();
  EXPECT_FALSE(holder->Enabled());
  EXPECT_FALSE(holder->IsLeader());
  EXPECT_FALSE(holder->Stats().has_value());
  EXPECT_TRUE(holder->Close());
  auto submitted = holder->SubmitCommand(Context::Background(), Command{}, 1s);
  ASSERT_FALSE(submitted);
  EXPECT_TRUE(submitted.error().Is(kErrDisabled));
  for (auto st :
       {holder->AddVoter("n2", "h:7000"), holder->AddNonvoter("n2", "h:7000"),
        holder->DemoteVoter("n2"), holder->RemovePeer("n2"), holder->TransferLeadership()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "raft: layer is disabled");
  }
  // The exact text also pins the member order, and shows that a default status writes just these
  // three members.
  EXPECT_EQ(
      ToJson(holder->Status()).dump(),
      R"({"enabled":false,"bridge_enabled":false,"bridge_started_at":"0001-01-01T00:00:00Z"})");
}

TEST(SwappableServiceTest, SubmitInFlightFinishesOnTheServiceItStartedWith) {
  auto node = std::make_shared<FakeNode>();
  FakeNode* raw = node.get();
  auto holder = NewSwappableService(node);
  EXPECT_TRUE(holder->Enabled());
  auto entered = raw->entered.get_future();
  // Needs its own thread because the submit blocks inside the fake. A deferred launch would start
  // only at pending.get(), and the wait below would never end.
  auto pending = std::async(std::launch::async, [&] {
    return SubmitTyped(Context::Background(), holder.get(), 10, {{"name", "web"}}, 0s);
  });
  entered.wait();
  // Swapped out while the submit runs: the holder disables at once, the node lives on for the
  // call that is still using it and answers it.
  holder->Swap(nullptr);
  // Gives up the test's own reference, leaving the submit in flight as the owner of the node.
  node.reset();
  EXPECT_FALSE(holder->Enabled());
  raw->release.set_value();
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Index, 7u);
  EXPECT_TRUE(result->Applied);
}

TEST(SubmitTypedTest, BuildsTheCommandAndDefaultsTheTimeout) {
  auto node = std::make_shared<FakeNode>();
  // The submits below run on this thread, so without this release the first would block forever.
  node->release.set_value();
  auto before = std::chrono::system_clock::now();
  for (auto timeout : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto r = SubmitTyped(Context::Background(), node.get(), 11, {{"host_mac", "aa:bb"}}, timeout);
    ASSERT_TRUE(r);
    EXPECT_EQ(node->last_timeout, 5s);
  }
  EXPECT_EQ(node->last.Type, 11);
  EXPECT_EQ(node->last.Payload, R"({"host_mac":"aa:bb"})");
  EXPECT_TRUE(node->last.OriginClusterID.empty());
  EXPECT_GE(node->last.Timestamp, before);
  // A null service is answered like a disabled one, before the payload is looked at.
  auto off = SubmitTyped(Context::Background(), nullptr, 11, {}, 1s);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(kErrDisabled));
}

TEST(SwappableServiceTest, CloseReachesTheNodeWhichStaysEnabledUntilSwappedBack) {
  auto node = std::make_shared<FakeNode>();
  auto holder = NewSwappableService(node);
  EXPECT_TRUE(holder->Close());
  EXPECT_TRUE(node->closed);
  EXPECT_TRUE(holder->Enabled());
  // Close alone left the holder enabled; it is the swap that disables it.
  holder->Swap(nullptr);
  EXPECT_FALSE(holder->Enabled());
  // FakeNode derives from DisabledService as well, so the Enabled() check above tells the two
  // apart; this one shows that a null swap still leaves an object held.
  EXPECT_NE(dynamic_cast<DisabledService*>(holder->Inner().get()), nullptr);
}

// A leader is shown by its member name; right after a join, while this node knows it only by
// the consensus layer's number, by its address instead.
TEST(LeaderShownTest, NamesTheLeaderByNameElseByAddressNeverByNumber) {
  struct Case {
    std::string id, addr, shown;
  };
  // The third row has a number but no address to fall back on, so the number is shown as it is;
  // the last has no leader at all.
  for (const Case& c : std::vector<Case>{{"node-a", "10.0.0.1:7000", "node-a"},
                                         {"8827364512", "10.0.0.1:7000", "at 10.0.0.1:7000"},
                                         {"8827364512", "", "8827364512"},
                                         {"", "", ""}}) {
    EXPECT_EQ(LeaderShown({.LeaderID = c.id, .LeaderAddr = c.addr}), c.shown) << c.id;
  }
}

}  // namespace
}  // namespace keldra::cluster::raft
