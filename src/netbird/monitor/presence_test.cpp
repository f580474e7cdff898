/*
 * Checks how MatchAll pairs peers with hosts and how Presence then places peers on machines, using
 * hand-built peers, hosts, agent reports and homes. Small builders keep the tables short. The
 * placement test writes its matches by hand instead of taking them from MatchAll, so a fault in
 * one does not show up as a failure of the other.
 */
#include "netbird/monitor/presence.h"

#include <gtest/gtest.h>

namespace keldra::netbird {
namespace {

// An unmanaged agent in a container; host_network decides whether it may claim its machine.
Agent Container(std::string name, std::string ip, bool host_network = false) {
  return {.Container = std::move(name), .HostNetwork = host_network, .IP = std::move(ip)};
}
Agent Managed(std::string ip) {
  return {.Container = "netbird", .Managed = true, .IP = std::move(ip)};
}
AgentReport Report(std::vector<Agent> agents) { return {.Agents = std::move(agents)}; }
// Without a mac, MACs holds one empty string instead of being empty; the cases expect such hosts
// to match by hostname alone.
HostFacts Host(std::uint64_t id, std::string name, std::string mac = "") {
  return {.ID = id, .Name = std::move(name), .MAC = mac, .MACs = {mac}};
}

TEST(MatchAll, AgentsContainersAndThePin) {
  // The last two peers have neither hostname nor MAC, so the facts alone never match them and a
  // match could only come from an agent or a pin.
  std::vector<Peer> peers = {
      {.ID = "web", .Hostname = "web", .IP = "100.64.0.2", .DNSLabel = "web.nb"},
      {.ID = "nb-c", .Hostname = "db", .IP = "100.64.0.3", .DNSLabel = "db.nb"},
      {.ID = "hw", .IP = "100.64.0.4", .MACs = {"aa:bb:cc:00:00:02"}},
      {.ID = "twice", .IP = "100.64.0.5"},
      {.ID = "self", .IP = "100.64.0.6"},
  };
  std::vector<HostFacts> hosts = {Host(1, "node", "aa:bb:cc:00:00:01"),
                                  Host(2, "hwbox", "aa:bb:cc:00:00:02"), Host(3, "db"),
                                  Host(4, "web")};
  struct Case {
    const char* name;
    Reports reports;
    std::map<std::string, std::uint64_t> managed;
    Matches want;
  };
  // In the second case host 1 reports managed agents at .2 and .4: "web" moves from host 4 to 1
  // because a hostname match is weaker than an agent, while "hw" keeps its mac match. In the
  // third, the container on host 3 shows that "nb-c" is not that machine, so its hostname match is
  // dropped. In the last, "gone" is not among the peers and the pin of "self" to 0 gives no match.
  const Case cases[] = {
      {"facts alone",
       {},
       {},
       {{"web", {4, "hostname"}}, {"nb-c", {3, "hostname"}}, {"hw", {2, "mac"}}}},
      {"an agent claim replaces a weaker match, not a mac match",
       {{1, Report({Managed("100.64.0.2"), Managed("100.64.0.4")})}},
       {},
       {{"web", {1, "agent"}}, {"nb-c", {3, "hostname"}}, {"hw", {2, "mac"}}}},
      {"an unmanaged container without host networking claims nothing and demotes its peer",
       {{3, Report({Container("nb-db", "100.64.0.3")})}},
       {},
       {{"web", {4, "hostname"}}, {"hw", {2, "mac"}}}},
      {"with host networking it claims",
       {{1, Report({Container("nb-db", "100.64.0.3", true)})}},
       {},
       {{"web", {4, "hostname"}}, {"nb-c", {1, "agent"}}, {"hw", {2, "mac"}}}},
      {"one address on two machines: no claim, no demotion",
       {{1, Report({Managed("100.64.0.5")})}, {3, Report({Managed("100.64.0.5")})}},
       {},
       {{"web", {4, "hostname"}}, {"nb-c", {3, "hostname"}}, {"hw", {2, "mac"}}}},
      {"the pin wins, but only for a peer of the snapshot",
       {},
       {{"hw", 1}, {"gone", 1}, {"self", 0}},
       {{"web", {4, "hostname"}}, {"nb-c", {3, "hostname"}}, {"hw", {1, "managed"}}}},
  };
  for (const auto& c : cases) {
    // The whole map is compared, so an unexpected extra match fails the case too.
    EXPECT_EQ(MatchAll(peers, hosts, c.reports, {}, c.managed), c.want) << c.name;
  }
}

// No agent reports here, so only the home can tell that the peer with hostname "db" lives in a
// container on that host and does not stand for the host itself.
TEST(MatchAll, AQuietContainerPeerIsDemotedThroughItsHome) {
  std::vector<Peer> peers = {{.ID = "c",
                              .Hostname = "db",
                              .IP = "100.64.0.3",
                              .DNSLabel = "nb-db.nb",
                              .Connected = false}};
  std::vector<HostFacts> hosts = {Host(3, "db", "aa:bb:cc:00:00:03")};
  // The MAC is in upper case on purpose: it must still fit the host's lower-case one.
  PeerHome home{.IP = "100.64.0.3",
                .HostID = 3,
                .HostMAC = "AA:BB:CC:00:00:03",
                .Container = "nb-db",
                .FQDN = "nb-db.nb"};
  EXPECT_TRUE(MatchAll(peers, hosts, {}, {{home.IP, home}}, {}).empty());
  home.HostMAC = "aa:bb:cc:00:00:99";  // the machine's address changed: the home no longer fits
  // With the home out of play, nothing contradicts the hostname and the match is back.
  EXPECT_EQ(MatchAll(peers, hosts, {}, {{home.IP, home}}, {}).size(), 1u);
}

TEST(Presence, PlacesEveryPeerOnOneMachine) {
  // Two of the three connections are relayed, which gives the "relayed":2 expected below.
  AgentStatus status{.Peers = {{.Conn = "relayed"}, {.Conn = "p2p"}, {.Conn = "relayed"}}};
  Agent managed = Managed("100.64.0.1");
  managed.Status = status;
  // "b-side" stands before "a-side" so that sorting by name is visible. "node" would sort after
  // both, yet comes first because it is the identity peer.
  std::vector<Peer> peers = {
      {.ID = "p1", .Name = "node", .IP = "100.64.0.1", .Connected = true, .Version = "0.30.1"},
      {.ID = "p3", .Name = "b-side", .IP = "100.64.0.3", .Version = "0.28.9"},
      {.ID = "p2", .Name = "a-side", .IP = "100.64.0.2", .Version = "0.29.0"},
      {.ID = "hw", .Name = "hw", .IP = "100.64.0.4"},
      {.ID = "quiet", .Name = "quiet", .IP = "100.64.0.5", .DNSLabel = "quiet.nb"},
      {.ID = "both", .Name = "both", .IP = "100.64.0.6"},
  };
  Matches matches = {{"p1", {1, "managed"}}, {"hw", {3, "mac"}}};
  // Address .6 is reported by machines 1 and 5 and is therefore contested. Address .4 is seen in a
  // container on 5, but its peer has a mac match to machine 3.
  Reports reports = {
      {1, Report({managed, Container("nb-a", "100.64.0.2"), Container("nb-b", "100.64.0.3", true),
                  Managed("100.64.0.6")})},
      {5, Report({Container("x", "100.64.0.4"), Container("y", "100.64.0.6")})},
  };
  Homes homes = {
      {"100.64.0.5", {.IP = "100.64.0.5", .HostID = 7, .Container = "nb-q", .FQDN = "quiet.nb"}}};
  auto placed = Presence(peers, matches, reports, homes, nullptr, "0.30.1");

  // Machines 1, 3 and 7; machine 5 gets no entry, as neither of its two agents places a peer
  // there.
  ASSERT_EQ(placed.size(), 3u);
  const auto& one = placed.at(1);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(
      ToJson(one[0]).dump(),
      R"({"id":"p1","name":"node","ip":"100.64.0.1","dns_name":"","where":"managed",)"
      R"("container":"netbird","identity":true,"matched_by":"managed","connected":true,)"
      R"("relayed":2,"version":"0.30.1","outdated":false,"last_seen":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(one[1].ID, "p2");
  EXPECT_EQ(one[1].Where, "container");
  EXPECT_FALSE(one[1].Identity);
  EXPECT_EQ(one[1].MatchedBy, "agent");
  // The agent reported no status, so the count is absent and not 0.
  EXPECT_FALSE(one[1].Relayed);
  // Version 0.29.0 passes against 0.30.1 while 0.28.9 below does not: one minor version behind is
  // tolerated.
  EXPECT_FALSE(one[1].Outdated);
  EXPECT_EQ(one[2].ID, "p3");
  EXPECT_EQ(one[2].Where, "machine") << "host networking makes it the machine's";
  EXPECT_TRUE(one[2].Outdated);

  ASSERT_EQ(placed.at(3).size(), 1u) << "a mac match outranks where the agent runs";
  EXPECT_EQ(placed.at(3)[0].ID, "hw");
  EXPECT_TRUE(placed.at(3)[0].Identity);
  EXPECT_FALSE(placed.contains(5)) << "the contested address is on neither machine";

  ASSERT_EQ(placed.at(7).size(), 1u) << "a quiet, offline peer stays home";
  EXPECT_EQ(placed.at(7)[0].Container, "nb-q");
  peers[4].Connected = true;
  EXPECT_FALSE(Presence(peers, matches, reports, homes, nullptr, "0.30.1").contains(7))
      << "once connected, only while its container is listed without a status";
  // This agent has no address, so it cannot be sighted at the peer's; the placement still comes
  // from the home, which the listed container now supports.
  reports[7] = Report({{.Container = "nb-q"}});
  EXPECT_TRUE(Presence(peers, matches, reports, homes, nullptr, "0.30.1").contains(7));
}

}  // namespace
}  // namespace keldra::netbird
