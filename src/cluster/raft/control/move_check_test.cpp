/*
 * Exercises the decision whether a move can commit and the wording of the answer after a move was
 * undone, with hand-built memberships and verdicts, so no database, network or running cluster is
 * needed. In the first two tests a member list and a predicate on node ids go into the majority
 * check, and the ids that come back are compared in order; the second test builds that predicate
 * from the leader's contacts. The last test feeds a leader's view, or the failure to get one, into
 * the message and compares the whole sentence, so a change of wording there has to be made here
 * too.
 */
#include "cluster/raft/control/move_check.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace keldra::cluster::raft::control {
namespace {

Peer Voter(std::string id) { return Peer{std::move(id), "10.0.0.1:7000", "voter"}; }

Contact Heard(std::string id, bool answering) {
  return Contact{.ID = std::move(id), .Answering = answering};
}

// A move commits only with a majority of the voters other than the mover; the ones the leader
// does not hear from are named when they deny it.
TEST(VotersBlockingMoveTest, NamesTheSilentVotersOnlyWhenTheyDenyTheOthersAMajority) {
  // Worked through: with five voters and b moving, four others remain and three must answer. With
  // only e silent, a, c and d are enough and nothing is named; with d and e silent, a and c are
  // two, so both silent ones are named. With three voters the two others must both answer.
  struct {
    std::string name;
    std::vector<Peer> peers;
    // May include the mover, whose answer must not count: in "five, two silent" a, b and c answer,
    // and counting b would make three and hide the blockers.
    std::set<std::string> answering;
    std::string mover;
    // Compared as a vector, so the blockers are expected in the order of the member list.
    std::vector<std::string> want;
  } cases[] = {
      {"three, one silent, a follower moves",
       {Voter("a"), Voter("b"), Voter("c")},
       {"a", "b"},
       "b",
       {"c"}},
      {"three, one silent, the leader moves",
       {Voter("a"), Voter("b"), Voter("c")},
       {"a", "b"},
       "a",
       {"c"}},
      {"three, the mover itself is the silent one",
       {Voter("a"), Voter("b"), Voter("c")},
       {"a", "b"},
       "c",
       {}},
      {"three, all answer", {Voter("a"), Voter("b"), Voter("c")}, {"a", "b", "c"}, "b", {}},
      {"five, one silent",
       {Voter("a"), Voter("b"), Voter("c"), Voter("d"), Voter("e")},
       {"a", "b", "c", "d"},
       "b",
       {}},
      {"five, two silent",
       {Voter("a"), Voter("b"), Voter("c"), Voter("d"), Voter("e")},
       {"a", "b", "c"},
       "b",
       {"d", "e"}},
      {"a silent nonvoter does not count",
       {Voter("a"), Voter("b"), {"n", "10.0.0.9:7000", "nonvoter"}},
       {"a", "b"},
       "b",
       {}},
      {"two, the other moves", {Voter("a"), Voter("b")}, {"a"}, "b", {}},
      {"alone", {Voter("a")}, {"a"}, "a", {}},
  };
  for (const auto& c : cases) {
    auto answers = [&](const std::string& id) { return c.answering.contains(id); };
    EXPECT_EQ(VotersBlockingMove(c.peers, c.mover, answers), c.want) << c.name;
  }
}

// The leader's judgement decides: a voter it heard from lately answers; one it judged silent,
// or has not judged at all, does not.
TEST(VotersBlockingMoveTest, OnlyTheLeadersVerdictCounts) {
  const std::vector<Peer> members = {
      Voter("a"), Voter("b"), Voter("c"), {"n", "10.0.0.9:7000", "nonvoter"}};
  // The contacts are a temporary that is gone after this statement while the predicate is called
  // below, so the predicate has to keep its own copy of what it needs.
  const auto answers = AnsweringPer({Heard("a", true), Heard("b", true), Heard("c", false)});
  EXPECT_TRUE(answers("a"));
  EXPECT_FALSE(answers("c")) << "judged silent: a frozen process whose port still takes calls";
  EXPECT_FALSE(answers("x")) << "never judged";
  // Besides the mover, a and c must both answer and c does not. The nonvoter n has no verdict
  // either, yet is not named.
  EXPECT_EQ(VotersBlockingMove(members, "b", answers), std::vector<std::string>{"c"});
  // Here c has no verdict instead of a silent one, and the outcome is the same.
  EXPECT_EQ(VotersBlockingMove(members, "b", AnsweringPer({Heard("a", true)})),
            std::vector<std::string>{"c"});
}

// After a move this node undid, the answer says it is back only when the membership read back
// lists it at its address; otherwise it says what the membership is and what to do.
TEST(UndoneMoveMessageTest, SaysBackOnlyWhenTheMembershipReadBackListsTheNodeThere) {
  const std::string why = "reattach: no peer could apply the change (x)";
  // Lists b at its old address, yet the case without a leader still expects `listed` to be false:
  // this copy is only quoted, never taken as proof.
  const std::vector<Peer> own = {Voter("a"), {"b", "10.0.0.2:7000", "voter"}};
  // The advice that closes each of the three messages for a node not confirmed back.
  const std::string again =
      "re-attach this node at 10.0.0.2:7000 again (POST /api/v1/raft/reattach with "
      "\"raft_addr\": \"10.0.0.2:7000\"), which puts it back in the membership";
  struct {
    std::string name;
    Result<LeaderView> read;
    bool listed;
    std::string want;
  } cases[] = {
      {"listed at its address",
       LeaderView{.LeaderID = "a",
                  .Members = {Voter("a"), {"b", "10.0.0.2:7000", "voter"}, Voter("c")}},
       true, why + "; the move was undone and this node is back at 10.0.0.2:7000"},
      {"not a member", LeaderView{.LeaderID = "a", .Members = {Voter("a"), Voter("c")}}, false,
       why +
           "; the move was undone on this node, which listens at 10.0.0.2:7000 again, but the "
           "cluster did not take it back: b is not a member (the leader a lists a (voter at "
           "10.0.0.1:7000), c (voter at 10.0.0.1:7000)) — once every voter answers again, " +
           again},
      {"listed at the new address",
       LeaderView{.LeaderID = "a", .Members = {Voter("a"), {"b", "10.0.0.9:7000", "voter"}}}, false,
       why +
           "; the move was undone on this node, which listens at 10.0.0.2:7000 again, but the "
           "cluster did not take it back: b is listed at 10.0.0.9:7000, not at 10.0.0.2:7000 "
           "(the leader a lists a (voter at 10.0.0.1:7000), b (voter at 10.0.0.9:7000)) — once "
           "every voter answers again, " +
           again},
      {"no leader answered", Fail(Error("no node answered as the leader (a: status 409)")), false,
       why +
           "; the move was undone on this node, which listens at 10.0.0.2:7000 again, but no "
           "leader could be asked whether the cluster lists it there (no node answered as the "
           "leader (a: status 409)); this node's own copy of the membership lists a (voter at "
           "10.0.0.1:7000), b (voter at 10.0.0.2:7000) — once the cluster has a leader, look on "
           "the Cluster page, and if b is not listed at 10.0.0.2:7000 there, " +
           again},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check below fails if the function
    // leaves the flag unwritten in either outcome.
    bool listed = !c.listed;
    EXPECT_EQ(UndoneMoveMessage(why, "b", "10.0.0.2:7000", c.read, own, &listed), c.want) << c.name;
    EXPECT_EQ(listed, c.listed) << c.name;
  }
}

}  // namespace
}  // namespace keldra::cluster::raft::control
