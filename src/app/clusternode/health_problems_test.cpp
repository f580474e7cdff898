/*
 * Feeds hand-built facts about a node to HealthProblemsOf and compares the summaries that come
 * back, in order, with the expected wording. A table covers single causes and pairs of facts that
 * describe one cause, where just one problem may appear. A second test covers the opposite case, a
 * database fault and an applier stall, which stay two problems. Nothing is started or contacted:
 * each case is a plain value, and fields it leaves out keep their defaults.
 */
#include "app/clusternode/health_problems.h"

#include <gtest/gtest.h>

#include "app/clusternode/membership_alert.h"

namespace keldra::app::clusternode {
namespace {

using cluster::raft::LayerPause;
using cluster::raft::MemberState;

// Every cause that keeps the node from taking writes makes it degraded, named by a summary that
// holds no path or address (the detail keeps the words of whoever met it); a node with none, or
// one in no cluster whose layer was never set to run, is ok.
TEST(HealthProblems, EachCauseThatStopsWritesIsNamedWithoutPaths) {
  // The path goes into the error texts below, so a summary that copied its detail would contain a
  // slash and fail the check in the loop.
  const std::string dir = "/var/lib/keldra/raft/raft-log-wal";
  // One fault serves two cases. With the layer paused for kStorageFault the pause already tells of
  // it and the separate storage problem is held back; with the layer running, the storage problem
  // is the one reported.
  const cluster::raft::StorageFault storage{
      .Error = "cannot write " + dir + ": No space left", .Dir = dir, .Halted = true};
  // Filled in field by field before the table, since the kind is a string_view constant that needs
  // an explicit conversion to a string.
  cluster::hosts::NodeAlert removed;
  removed.Kind = std::string(kAlertRemoved);
  removed.Detail = "the leader at 10.0.0.1:7000 no longer lists it";
  // Leaves the pause at its default, which must not count as a refusal: the "all well" case
  // expects no problem from it.
  const MemberState running{.member = true};
  // Facts may overlap on purpose. The member whose layer did not start carries the same text in
  // its pause detail and in start_error, yet expects one summary: the start_error branch is taken
  // just when the membership does not already refuse writes. The node in no cluster has
  // start_error alone and reaches the same summary through that branch.
  struct Case {
    const char* name;
    NodeHealthFacts facts;
    std::vector<std::string> summaries;
  } cases[] = {
      {"alone, all well", {.layer_running = false}, {}},
      {"member, all well", {.member = running, .layer_running = true}, {}},
      {"database down, in no cluster",
       {.database = db::StoreFault{.kind = db::StoreFaultKind::kUnreachable,
                                   .message = "could not connect to server at 10.0.0.5"}},
       {"this node's database cannot be reached"}},
      {"database full, in no cluster",
       {.database = db::StoreFault{.kind = db::StoreFaultKind::kFull,
                                   .message = "database or disk is full"}},
       {"this node's database takes no writes: its disk is full"}},
      {"database locked by another program",
       {.database =
            db::StoreFault{.kind = db::StoreFaultKind::kLocked, .message = "database is locked"}},
       {"this node's database is locked by another program"}},
      {"member whose applier cannot store",
       {.apply_stalled = "could not connect to server", .member = running, .layer_running = true},
       {"this node's database takes no writes of the cluster"}},
      {"member whose layer did not start",
       {.member = {.member = true, .pause = LayerPause::kStartFailed, .detail = "bind " + dir},
        .start_error = "bind " + dir},
       {"this node's cluster layer did not start"}},
      {"layer set to run that did not start, in no cluster yet",
       {.layer_running = false, .start_error = "listen 0.0.0.0:7000: address in use"},
       {"this node's cluster layer did not start"}},
      {"member restarting for a move",
       {.member = {.member = true, .pause = LayerPause::kMoving}},
       {"this node's cluster layer is restarting to move to a new address"}},
      {"engine stopped on a full disk: named once",
       {.member = {.member = true, .pause = LayerPause::kStorageFault, .detail = storage.Error},
        .layer_running = true,
        .storage = storage},
       {"this node's cluster layer is stopped: it cannot write its files"}},
      {"files failing while the engine still runs",
       {.member = running, .layer_running = true, .storage = storage},
       {"this node's cluster layer cannot write its files"}},
      {"removed by its cluster",
       {.member = running, .layer_running = true, .membership = removed},
       {"the cluster removed this node: it takes no writes"}},
  };
  for (const Case& c : cases) {
    const auto problems = HealthProblemsOf(c.facts);
    std::vector<std::string> summaries;
    // Collects the summaries in the order the problems were added, checking each for a slash and
    // for the address prefix used in the details.
    for (const auto& p : problems) {
      summaries.push_back(p.Summary);
      EXPECT_EQ(p.Summary.find('/'), std::string::npos) << c.name << ": " << p.Summary;
      EXPECT_EQ(p.Summary.find("10.0."), std::string::npos) << c.name << ": " << p.Summary;
    }
    // Comparing whole vectors also checks count and order, so a cause reported twice fails even
    // when its wording is right.
    EXPECT_EQ(summaries, c.summaries) << c.name;
  }
}

// The database's fault and the applier's stall are two views of one outage: both are named, with
// the database's own words kept for the detail.
TEST(HealthProblems, DatabaseOutageUnderAMemberNamesBoth) {
  // Both facts carry the same message, which shows that equal details do not merge two problems.
  NodeHealthFacts facts{.database = db::StoreFault{.kind = db::StoreFaultKind::kUnreachable,
                                                   .message = "server closed the connection"},
                        .apply_stalled = "server closed the connection",
                        .member = {.member = true},
                        .layer_running = true};
  const auto problems = HealthProblemsOf(facts);
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end. The database problem comes first because it is added before the applier's.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].Detail, "server closed the connection");
  EXPECT_EQ(problems[1].Summary, "this node's database takes no writes of the cluster");
}

}  // namespace
}  // namespace keldra::app::clusternode
