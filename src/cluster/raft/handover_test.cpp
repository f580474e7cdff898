/*
 * Runs the choice of a hand-over target through a table of cases. Each row builds a leader's view
 * with ViewOf, records refusals at chosen ages, and compares the answer of Next with the wanted id
 * or none.
 */
#include "cluster/raft/handover.h"

#include <gtest/gtest.h>

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;
namespace engine = keldra::raft;

// The leader "a" with the members given and the answering ones among them.
engine::View ViewOf(const std::vector<engine::Server>& members,
                    const std::vector<std::string>& answering) {
  engine::View v;
  v.state = "Leader";
  v.configuration = members;
  // Each member gets a contact, the leader included, so the "never itself" row passes through the
  // check against self and not through a missing contact.
  for (const auto& m : members) {
    bool answers = std::ranges::find(answering, m.id) != answering.end();
    v.contacts.push_back({.id = m.id, .answering = answers});
  }
  return v;
}

TEST(HandOverTargetsTest, PicksAnAnsweringVoterThatHasNotTurnedItDownLately) {
  const auto voter = engine::Suffrage::kVoter;
  const auto spare = engine::Suffrage::kNonvoter;
  const std::vector<engine::Server> three = {{"a", "", voter}, {"b", "", voter}, {"c", "", voter}};
  const HandOverTargets::Time t0{};
  struct Case {
    const char* name;
    std::vector<engine::Server> members;
    std::vector<std::string> answering;
    std::vector<std::pair<std::string, std::chrono::seconds>> turned_down;  // id, how long ago
    std::optional<std::string> want;
  };
  // With the 30 s window set below, a refusal 5 s old passes b over for c, while one 31 s old has
  // lapsed and b comes first again.
  const Case cases[] = {
      {"the first other voter", three, {"a", "b", "c"}, {}, "b"},
      {"one that answers", three, {"a", "c"}, {}, "c"},
      {"not one that turned it down lately", three, {"a", "b", "c"}, {{"b", 5s}}, "c"},
      {"one that turned it down long ago again", three, {"a", "b", "c"}, {{"b", 31s}}, "b"},
      {"none when every other voter turned it down",
       three,
       {"a", "b", "c"},
       {{"b", 1s}, {"c", 10s}},
       std::nullopt},
      {"none when no other voter answers", three, {"a"}, {}, std::nullopt},
      {"never a nonvoter", {{"a", "", voter}, {"b", "", spare}}, {"a", "b"}, {}, std::nullopt},
      {"never itself", {{"a", "", voter}}, {"a"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting 100 s after the zero time keeps the refusal times positive: the oldest, 31 s ago,
    // falls at 69 s.
    const auto now = t0 + 100s;
    HandOverTargets targets(30s);
    for (const auto& [id, ago] : c.turned_down) targets.TurnedDown(id, now - ago);
    EXPECT_EQ(targets.Next(ViewOf(c.members, c.answering), "a", now), c.want);
  }
}

}  // namespace
}  // namespace keldra::cluster::raft
