/*
 * Checks how addresses and names are normalised, how MatchPeers settles ties between its rules,
 * and in what order HostPeers compares candidates. The tests walk tables of cases and print the
 * input or the case name on failure, so a new case is mostly one more row. Small builders fill
 * only the fields that the matching cases use.
 */
#include "netbird/monitor/matching.h"

#include <gtest/gtest.h>

namespace keldra::netbird {
namespace {

TEST(NormMAC, Forms) {
  // The rows cover accepted forms, well-formed addresses that are dropped for their value, and
  // malformed ones: five groups, or a digit that is not hex.
  const std::pair<const char*, const char*> cases[] = {
      {"AA-BB-CC-00-11-22", "aa:bb:cc:00:11:22"},
      {" aabb.cc00.1122 ", "aa:bb:cc:00:11:22"},
      {"02:42:ac:11:00:02", ""},
      {"00:00:00:00:00:00", ""},
      {"b2:00:00:00:00:01", ""},
      {"aa:bb:cc:00:11", ""},
      {"zz:bb:cc:00:11:22", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormMAC(in), want) << in;
  EXPECT_EQ(NormHostname(" Web01.lan "), "web01");
  EXPECT_EQ(NormHostname(".hidden"), ".hidden");
}

// Hostname stays empty, so the hostname rule falls back to the name given here.
HostFacts Host(std::uint64_t id, std::string name, std::vector<std::string> macs = {},
               std::vector<std::string> ips = {}) {
  return {.ID = id, .Name = std::move(name), .MACs = std::move(macs), .IPs = std::move(ips)};
}

// Connected and LastSeen keep their defaults, since MatchPeers reads neither.
Peer P(std::string id, std::string hostname, std::string ip = "",
       std::vector<std::string> macs = {}) {
  return {.ID = std::move(id),
          .Hostname = std::move(hostname),
          .IP = std::move(ip),
          .MACs = std::move(macs)};
}

TEST(MatchPeers, Rules) {
  struct Case {
    const char* name;
    std::vector<Peer> peers;
    std::vector<HostFacts> hosts;
    Matches want;
  };
  // Each expected map is complete, so an additional match fails a case as well. Where a MAC is on
  // hosts 1 and 2, the MAC pass claims neither, which leaves host 2 free for the mesh address
  // pass. The names "web01.lan" and "WEB01" both become "web01", so the count is 2 and neither
  // peer matches.
  const Case cases[] = {
      {"mac beats a container bridge address",
       {P("p", "x", "", {"02:42:ac:11:00:02", "aa:bb:cc:00:00:07"})},
       {Host(7, "h7", {"aa:bb:cc:00:00:07"})},
       {{"p", {7, "mac"}}}},
      {"bridge address alone matches nothing",
       {P("p", "", "", {"02:42:ac:11:00:02"})},
       {Host(7, "h7", {"02:42:ac:11:00:02"})},
       {}},
      {"two hosts with the address: no mac match, mesh address decides",
       {P("p", "", "100.64.0.9", {"aa:bb:cc:00:00:01"})},
       {Host(1, "a", {"aa:bb:cc:00:00:01"}), Host(2, "b", {"aa:bb:cc:00:00:01"}, {"100.64.0.9"})},
       {{"p", {2, "mesh_ip"}}}},
      {"two peers on one host by mac",
       {P("p1", "", "", {"aa:bb:cc:00:00:03"}), P("p2", "", "", {"aa:bb:cc:00:00:03"})},
       {Host(3, "h3", {"aa:bb:cc:00:00:03"})},
       {{"p1", {3, "mac"}}, {"p2", {3, "mac"}}}},
      {"mesh address on two hosts, one claimed by mac",
       {P("m", "", "", {"aa:bb:cc:00:00:04"}), P("p", "", "100.64.0.5")},
       {Host(4, "h4", {"aa:bb:cc:00:00:04"}, {"100.64.0.5"}), Host(5, "h5", {}, {"100.64.0.5"})},
       {{"m", {4, "mac"}}, {"p", {5, "mesh_ip"}}}},
      {"mesh address on two free hosts: a tie is not guessed",
       {P("p", "", "100.64.0.5")},
       {Host(4, "h4", {}, {"100.64.0.5"}), Host(5, "h5", {}, {"100.64.0.5"})},
       {}},
      {"two peers normalising to one name",
       {P("a", "web01.lan"), P("b", "WEB01")},
       {Host(1, "web01")},
       {}},
      {"one name on two hosts", {P("a", "db")}, {Host(1, "db"), Host(2, "DB")}, {}},
      {"unique name", {P("a", "db.example.com")}, {Host(1, "db")}, {{"a", {1, "hostname"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPeers(c.peers, c.hosts), c.want) << c.name;
}

TEST(HostPeers, PicksStrongestThenConnectedThenLastSeenThenId) {
  TimePoint t1 = TimePoint{} + std::chrono::hours(1), t2 = t1 + std::chrono::hours(1);
  // Peers a and c agree in everything but the id, which leaves the id to decide the full tie.
  std::vector<Peer> peers = {
      {.ID = "a", .Connected = false, .LastSeen = t2},
      {.ID = "b", .Connected = true, .LastSeen = t1},
      {.ID = "c", .Connected = false, .LastSeen = t2},
      {.ID = "d", .Connected = false, .LastSeen = t1},
  };
  struct Case {
    const char* name;
    Matches matches;
    std::string want;
  };
  // Peer b was seen earlier than a, so its win shows that being connected is compared before the
  // last-seen time. The id "zz" is in no peer entry and gets a zero last-seen time, so it loses to
  // d, which is offline too.
  const Case cases[] = {
      {"connected wins", {{"a", {3, "mac"}}, {"b", {3, "mac"}}}, "b"},
      {"rank beats connected", {{"a", {3, "mac"}}, {"b", {3, "mesh_ip"}}}, "a"},
      {"last seen", {{"a", {3, "mac"}}, {"d", {3, "mac"}}}, "a"},
      {"smaller id on a full tie", {{"c", {3, "mac"}}, {"a", {3, "mac"}}}, "a"},
      {"missing peer counts as offline", {{"zz", {3, "mac"}}, {"d", {3, "mac"}}}, "d"},
  };
  // All cases use host 3; at() throws if that host got no peer, which fails the test.
  for (const auto& c : cases) EXPECT_EQ(HostPeers(peers, c.matches).at(3), c.want) << c.name;
}

}  // namespace
}  // namespace keldra::netbird
