/*
 * Tests where the replicator sends a write and what its caller is told. A swappable holder stands
 * between the replicator and a recording service, so a test can take the layer down by swapping in
 * nothing, and a membership source set by the test says what the node believes of itself. The
 * recorded commands show whether a write reached the log, and the overload calls show the wait and
 * reason left for the HTTP layer. The last tests cover apply failures on the leader and the guard
 * against mixed versions.
 */
#include "cluster/raft/replicator.h"
#include "cluster/raft/command_types.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "cluster/hosts/commands.h"
#include "cluster/raft/payloads.h"
#include "connectors/registry/commands.h"
#include "gateway/model/commands.h"
#include "lib/base/overload.h"
#include "testing/recording_raft.h"

namespace keldra::cluster::raft {
namespace {

using keldra::testing::RecordingRaft;

TEST(ReplicatorTest, SubmitsAreNoOpsWhileTheLayerIsOff) {
  // The holder has no service inside and no membership source is set, so the node counts as being
  // in no cluster.
  auto holder = NewSwappableService();
  Replicator r(holder.get());
  const Context ctx = Context::Background();
  EXPECT_FALSE(r.Enabled());
  EXPECT_TRUE(r.SubmitConfigSet(ctx, "k", "v"));
  EXPECT_TRUE(Submit(ctx, r, hosts::command::kHostPendingApply, hosts::HostPendingApplyPayload{}));
  // This check would name n2 as lagging if it were asked; the guard passes because it looks at the
  // layer first.
  r.SetReleaseCheck([](const Context&) { return std::vector<std::string>{"n2"}; });
  EXPECT_TRUE(r.RequireRelease(ctx)) << "guards pass with the layer off";
  // A null service must behave like a layer that is off, not be dereferenced.
  Replicator absent(nullptr);
  EXPECT_TRUE(absent.SubmitPeerNodeRemove(ctx, "c", "n"));
}

// Where a replicated write goes is decided from the node's membership, not from whether its
// layer runs this moment: a member whose layer is down refuses every kind of write (nothing
// reaches any log, and Enabled() keeps its callers off their local tables), answering the HTTP
// layer 503 with the cause; a node in no cluster writes locally; a member whose layer runs
// replicates.
TEST(ReplicatorTest, AMemberWhoseLayerIsDownRefusesEveryKindOfWrite) {
  // The recording service is kept apart from the holder, which receives it only in the cases where
  // the layer runs. Its command list can then be read in both situations.
  auto node = std::make_shared<RecordingRaft>();
  auto holder = NewSwappableService();
  Replicator r(holder.get());
  MemberState state;
  // The source captures the variable by reference, so assigning to it in the loop changes what the
  // same replicator sees.
  r.SetMembership([&] { return state; });
  const Context ctx = Context::Background();
  // Both wrappers are built on the one replicator, so their writes follow the same membership as
  // the direct submits.
  auth::users::ClusterReplicator users(r);
  hosts::ClusterReplicator hosts(r);
  // One write of each kind, whichever way it gets to the replicator. A subsystem that went round
  // the membership decision would show up as a command recorded, or as a missing refusal.
  const std::vector<std::pair<const char*, std::function<keldra::Status()>>> kinds = {
      {"gateway route", [&] { return gateway::SubmitRouteUpsert(ctx, r, {.RouteID = "r"}); }},
      {"gateway block", [&] { return gateway::SubmitBlockUpsert(ctx, r, {.BlockID = "b"}); }},
      {"user", [&] { return users.SubmitUserUpsert(ctx, "a@example.com", "hash", "ADMIN"); }},
      {"host", [&] { return hosts.SubmitHostUpsert(ctx, {}); }},
      {"connector",
       [&] { return connectors::registry::SubmitConnectorUpsert(ctx, r, {.Type = "pbs"}); }},
      {"setting", [&] { return r.SubmitConfigSet(ctx, "k", "v"); }},
      {"join token",
       [&] { return r.SubmitJoinTokenIssue(ctx, "h", std::chrono::system_clock::now(), 1); }},
  };
  struct Case {
    const char* name;
    MemberState state;
    bool running;
    std::string cause;  // empty: not refused
    // The wait the caller is asked for; none: the few seconds of a layer that comes back soon.
    std::optional<std::chrono::seconds> retry = std::nullopt;
  };
  // The time is fixed here, before the loop, so the wait computed from it at each submit is a
  // little under an hour.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  // The rows for a storage fault and for a removed node have a running layer and are refused all
  // the same, because the pause decides. The row with no named cause expects "is starting", which
  // Membership fills in for a member whose layer is down.
  const Case cases[] = {
      {"in no cluster", {}, false, ""},
      {"restarting for a move",
       {.member = true, .pause = LayerPause::kMoving},
       false,
       "restarting to move to a new address"},
      {"restarting after a storage fault",
       {.member = true, .pause = LayerPause::kStorageRestart},
       false,
       "restarting after its files could not be written"},
      {"waiting to start again",
       {.member = true, .pause = LayerPause::kWaitingToStart, .detail = "No space left on device"},
       false,
       "stopped by a storage fault and starts again once its files can be written (No space "
       "left on device)"},
      {"starting", {.member = true, .pause = LayerPause::kStarting}, false, "is starting"},
      {"off for no named cause", {.member = true}, false, "is starting"},
      {"halted by a storage fault",
       {.member = true, .pause = LayerPause::kStorageFault, .detail = "cannot write /d"},
       true,
       "cannot write its files (cannot write /d)"},
      {"did not start, and tries again in an hour",
       {.member = true,
        .pause = LayerPause::kStartFailed,
        .detail = "port taken",
        .next_start = later},
       false,
       "did not start (port taken); it tries to start again in ",
       std::chrono::hours(1)},
      {"removed from its cluster",
       {.member = true, .pause = LayerPause::kRemoved},
       true,
       "no longer a member of its cluster: it was removed, or it left; nothing was written — "
       "join this node to a cluster again",
       std::chrono::seconds(0)},
      {"running", {.member = true}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = c.state;
    holder->Swap(c.running ? node : nullptr);
    // True for a member whose layer is down as well; of these rows only the node in no cluster
    // gives false.
    EXPECT_EQ(r.Enabled(), c.running || c.state.member) << "callers keep off their own tables";
    for (const auto& [kind, submit] : kinds) {
      SCOPED_TRACE(kind);
      // Commands, wait and reason from the submit before are dropped first, or they could be taken
      // for the result of this one.
      node->commands.clear();
      (void)overload::TakeUnavailable();
      (void)overload::TakeUnavailableReason();
      const keldra::Status st = submit();
      if (c.cause.empty()) {
        // No refusal has two forms: a running layer records exactly one command, and a node in no
        // cluster records none because the submit does nothing.
        EXPECT_EQ(node->commands.size(), c.running ? 1u : 0u);
        EXPECT_FALSE(overload::TakeUnavailable());
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrLayerPaused)) << st.error().Message();
      // The expected cause is only a part of the message, so it is searched for rather than
      // compared.
      EXPECT_NE(st.error().Message().find(c.cause), std::string::npos) << st.error().Message();
      EXPECT_TRUE(node->commands.empty()) << "nothing reaches the log";
      // The refusal must leave a wait behind, even when that wait is zero seconds as for a removed
      // node.
      const auto retry = overload::TakeUnavailable();
      ASSERT_TRUE(retry);
      // This wait is counted from the clock, so it is checked as a range of 55 to 60 minutes and
      // not as an exact value.
      if (c.retry == std::chrono::hours(1)) {
        // The next start is an hour away, less the moments this test took.
        EXPECT_GT(*retry, std::chrono::minutes(55));
        EXPECT_LE(*retry, std::chrono::hours(1));
      } else {
        // A row without a wait expects the default. The removed node gives an explicit 0, which is
        // a value and so is not replaced by that default.
        EXPECT_EQ(*retry, c.retry.value_or(kLayerPausedRetryAfter));
      }
      // The reason kept for the HTTP answer is the same text the caller gets in the error.
      EXPECT_EQ(overload::TakeUnavailableReason(), st.error().Message());
    }
  }
}

// Only the gateway's writes report the leader's apply failure: the gateway must not show a
// route as saved that the leader could not store; every other write succeeds once committed.
TEST(ReplicatorTest, OnlyGatewayWritesReportTheLeadersApplyFailure) {
  // This service accepts each command but answers that applying it failed with "applier failed",
  // so the rows differ only in whether the caller hears of it.
  auto node = std::make_shared<RecordingRaft>();
  auto holder = NewSwappableService(node);
  Replicator r(holder.get());
  auto ctx = Context::Background();
  struct Case {
    CommandType type;
    std::function<keldra::Status()> submit;
    // True where the write goes back to its caller as failed although the command was recorded.
    bool reports;
  };
  for (const auto& c : std::vector<Case>{
           {command::kConfigSet, [&] { return r.SubmitConfigSet(ctx, "k", "v"); }, false},
           // Every subsystem's records, through the one generic submit.
           {hosts::command::kHostPendingDelete,
            [&] {
              return Submit(ctx, r, hosts::command::kHostPendingDelete,
                            hosts::HostPendingDeletePayload{.ChangeID = "c"});
            },
            false},
           {command::kPeerNodeAdvertise,
            [&] { return r.SubmitPeerNodeAdvertise(ctx, "c", "n", "http://n", {"https"}); }, false},
           {command::kPeerNodeRemove, [&] { return r.SubmitPeerNodeRemove(ctx, "c", "n"); }, false},
           {command::kAuthSecretSet, [&] { return r.SubmitAuthSecretSet(ctx, "j", "r"); }, false},
           {command::kJoinTokenIssue,
            [&] { return r.SubmitJoinTokenIssue(ctx, "h", std::chrono::system_clock::now(), 3); },
            false},
           {command::kJoinTokenConsume,
            [&] { return r.SubmitJoinTokenConsume(ctx, "h", "n", "a"); }, false},
           {gateway::command::kGatewayRouteUpsert,
            [&] { return gateway::SubmitRouteUpsert(ctx, r, {.RouteID = "r"}); }, true},
           {gateway::command::kGatewayRouteDelete,
            [&] { return gateway::SubmitRouteDelete(ctx, r, "r"); }, true},
           {gateway::command::kGatewayBlockUpsert,
            [&] { return gateway::SubmitBlockUpsert(ctx, r, {.BlockID = "b"}); }, true},
           {gateway::command::kGatewayBlockDelete,
            [&] { return gateway::SubmitBlockDelete(ctx, r, "b"); }, true},
           {gateway::command::kGatewayRouteNetBirdState,
            [&] { return gateway::SubmitRouteNetBirdState(ctx, r, "r", std::nullopt); }, true},
       }) {
    node->commands.clear();
    auto st = c.submit();
    // The command arrives in either case: a reported apply failure does not mean that the write
    // was never submitted.
    ASSERT_EQ(node->commands.size(), 1u) << c.type;
    EXPECT_EQ(node->commands[0].Type, c.type);
    // The status is negated because it is false on failure: a row that reports expects an error,
    // the others expect success.
    EXPECT_EQ(!st, c.reports) << c.type;
    if (!st) {
      // Searching from position 0 and expecting 0 tests for a prefix, so the advice that follows
      // may change its wording without breaking this.
      EXPECT_EQ(st.error().Message().rfind(
                    "committed, but the leader failed to apply it: applier failed — if the leader "
                    "runs an older keldra build",
                    0),
                0u);
    }
  }
  // The list still holds the command of the last row, so that row has to stay last. An absent
  // state is written as null and its key is kept.
  EXPECT_EQ(node->commands[0].Payload, R"({"route_id":"r","state":null})");
}

TEST(ReplicatorTest, MixedVersionsNameTheLaggingNodes) {
  // The layer has to run here, because the guard passes without asking the check when it is down.
  auto holder = NewSwappableService(std::make_shared<RecordingRaft>());
  Replicator r(holder.get());
  EXPECT_TRUE(r.RequireCapability(Context::Background(), "federation")) << "no check installed";
  // The check lags on one capability only, so the same replicator shows both a pass and a refusal.
  r.SetCapabilityCheck([](const Context&, std::string_view cap) {
    return cap == "netbird-publish" ? std::vector<std::string>{"n2", "n3"}
                                    : std::vector<std::string>{};
  });
  // An empty list from an installed check passes, just as having no check does.
  EXPECT_TRUE(r.RequireCapability(Context::Background(), "https"));
  auto refused = r.RequireCapability(Context::Background(), "netbird-publish");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrMixedVersions));
  // The whole text is compared: both node names are joined with a comma, and the inner "mixed
  // versions" error does not appear in it.
  EXPECT_EQ(refused.error().Message(),
            "not every node of this cluster runs this version yet (n2, n3) — update them first; "
            "older nodes would silently skip this change");
}

}  // namespace
}  // namespace keldra::cluster::raft
