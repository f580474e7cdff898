/*
 * Checks which routing roles a peer gets from a hand-built snapshot. Account() holds direct
 * assignments, group assignments and near misses, and the test asks for p1, then changes the
 * groups and asks again.
 */
#include "netbird/monitor/roles.h"

#include <gtest/gtest.h>

namespace keldra::netbird {
namespace {

Snapshot Account() {
  Snapshot s;
  // p1 lists g-routers itself, while g-exit names p1 only from the group's side, so both
  // directions of membership are exercised.
  s.Peers = {{.ID = "p1", .Groups = {{"g-routers", "routers"}}}, {.ID = "p2"}};
  s.Groups = {{.ID = "g-routers", .Name = "routers"},
              {.ID = "g-exit", .Name = "exits", .PeerIDs = {"p1"}}};
  Network lan{.ID = "n1", .Name = "lan", .ResourcesTotal = 12};
  for (int i = 0; i < 12; ++i)
    lan.Resources.push_back({.Address = "10.0." + std::to_string(i) + ".0/24"});
  // Both routers reach p1, yet lan yields one role: the direct r1 with metric 10, not r2 through
  // its group.
  lan.Routers = {{.ID = "r1", .PeerID = "p1", .Metric = 10},
                 {.ID = "r2", .PeerGroups = {"g-routers"}}};
  Network office{.ID = "n2", .Name = "office"};
  office.Routers = {{.ID = "r3", .PeerGroups = {"g-unknown", "g-routers"}, .Enabled = true}};
  Network other{.ID = "n3", .Name = "other", .Exit = true};
  other.Routers = {{.ID = "r4", .PeerGroups = {"g-missing-id"}}};
  s.Networks = {lan, office, other};
  s.Routes = {{.ID = "rt1", .Network = " 0.0.0.0/0 ", .PeerGroups = {"g-exit"}},
              {.ID = "rt2",
               .Name = "sites",
               .Domains = {"a", "b", "c", "d", "e", "f", "g"},
               .PeerID = "p1"},
              {.ID = "rt3", .Network = "10.9.0.0/16", .PeerID = "p2"}};
  return s;
}

TEST(PeerRoles, NetworksThenRoutes) {
  Snapshot s = Account();
  auto roles = PeerRoles(&s, "p1");
  // Four are lan, office, rt1 and rt2; the network other has an unmatched group and rt3 belongs to
  // p2.
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(ToJson(roles[0]).dump(),
            R"({"kind":"router","network":"lan","network_id":"n1","metric":10,"masquerade":false,)"
            R"("enabled":false,"via_group":null,"resources":12,"sample":["10.0.0.0/24",)"
            R"("10.0.1.0/24","10.0.2.0/24","10.0.3.0/24","10.0.4.0/24"]})");
  EXPECT_EQ(roles[1].ViaGroup, "routers");
  EXPECT_EQ(roles[1].NetworkID, "n2");
  EXPECT_EQ(roles[2].Kind, "exit");
  EXPECT_EQ(roles[2].Network, " 0.0.0.0/0 ");
  EXPECT_EQ(roles[2].ViaGroup, "exits");
  EXPECT_EQ(roles[2].Sample, std::vector<std::string>{" 0.0.0.0/0 "});
  EXPECT_EQ(roles[2].Resources, 1);
  EXPECT_EQ(roles[3].Sample, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(roles[3].Resources, 5);

  s.Groups.clear();  // a group named by id only
  // With the groups gone, g-routers no longer links office to p1, so other moves up to index 1 and
  // its group id stands in for the name.
  s.Peers[0].Groups = {{"g-missing-id", ""}};
  roles = PeerRoles(&s, "p1");
  ASSERT_GE(roles.size(), 2u);
  EXPECT_EQ(roles[1].NetworkID, "n3");
  EXPECT_EQ(roles[1].ViaGroup, "g-missing-id");

  EXPECT_TRUE(PeerRoles(&s, "nobody").empty());
  EXPECT_TRUE(PeerRoles(nullptr, "p1").empty());
  EXPECT_EQ(ToJson(Role{}).at("sample"), nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace keldra::netbird
