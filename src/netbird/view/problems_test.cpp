/*
 * Feeds DeriveProblemSet small hand-built inputs and compares the ids, severities, titles and
 * details it returns. The inputs are plain values with the clock passed in as `now`, so nothing is
 * mocked and no result depends on when the tests run. Tables of cases cover networks,
 * infrastructure probes and published services; single scenes cover logins, agent versions and
 * relayed agents. Ids are mostly compared as whole lists, so a missing problem, an extra one or a
 * changed order fails the test.
 */
#include "netbird/view/problems.h"

#include <gtest/gtest.h>

namespace keldra::netbird::view {
namespace {

using namespace std::chrono_literals;

// This is 2027-01-15 08:00 UTC; the dates expected in titles below are counted from it, so
// changing it means changing them too.
const Time kNow = std::chrono::system_clock::from_time_t(1'800'000'000);

std::vector<std::string> Ids(const std::vector<Problem>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.ID);
  return out;
}

const Problem* Find(const std::vector<Problem>& list, const std::string& id) {
  for (const auto& p : list) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

Peer MakePeer(std::string id, bool connected, std::string version = "0.30.0") {
  return Peer{.ID = id,
              .Name = "peer-" + id,
              .IP = "",
              .Connected = connected,
              .LastSeen = kNow - 1h,
              .Version = std::move(version)};
}

TEST(ProblemsTest, RoutersDecideWhetherANetworkIsDownOrDegraded) {
  struct Case {
    std::vector<bool> routers;  // connected flag of each router peer
    std::vector<std::string> want;
  };
  // What counts is how many routers are left online. With none the network is down, with one left
  // out of two it is degraded, and with two left out of three only the lost router is reported. A
  // single healthy router gives nothing, so having just one is no problem by itself.
  const std::vector<Case> cases = {
      {{false}, {"network_down:net:n1", "router_offline:net:n1:r0"}},
      {{true, false}, {"network_degraded:net:n1", "router_offline:net:n1:r1"}},
      {{true, true, false}, {"router_offline:net:n1:r2"}},
      {{true}, {}},
  };
  for (const auto& c : cases) {
    Snapshot s;
    Network n{.ID = "n1", .Name = "office", .ResourcesTotal = 3};
    for (std::size_t i = 0; i < c.routers.size(); ++i) {
      s.Peers.push_back(MakePeer("r" + std::to_string(i), c.routers[i]));
      n.Routers.push_back({.ID = "x", .PeerID = "r" + std::to_string(i), .Enabled = true});
    }
    s.Networks.push_back(n);
    auto got = DeriveProblemSet({.snapshot = &s, .now = kNow});
    EXPECT_EQ(Ids(got.account), c.want) << c.routers.size();
  }
  // A disabled router, or one naming nobody, routes nothing.
  Snapshot s;
  s.Peers.push_back(MakePeer("r0", false));
  s.Networks.push_back(
      {.ID = "n1",
       .Name = "office",
       .Routers = {{.PeerID = "r0", .Enabled = false}, {.PeerID = "ghost", .Enabled = true}}});
  EXPECT_TRUE(DeriveProblemSet({.snapshot = &s, .now = kNow}).account.empty());
  // A router group names its members, and a down network says which routers it lost.
  s.Groups.push_back({.ID = "g1", .Name = "routers", .PeerIDs = {"r0"}});
  s.Networks[0].Routers = {{.PeerGroups = {"g1"}, .Enabled = true}};
  auto got = DeriveProblemSet({.snapshot = &s, .now = kNow});
  const Problem* down = Find(got.account, "network_down:net:n1");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->Title, "office is unreachable: no router online");
  // The group has one member, so one router is counted, and this network sets no ResourcesTotal,
  // hence the 0 resources.
  EXPECT_EQ(down->Detail, "All 1 router offline (peer-r0); 0 resources unreachable.");
  EXPECT_EQ(down->Severity, "critical");
}

// A passing result drops the error text, so a case cannot carry a reason without having failed.
// The cases below treat one failure as a failed last check and two or more as confirmed.
probe::Result Probe(bool ok, std::int64_t failures, Time at, std::string error = "refused") {
  return {.OK = ok, .Error = ok ? "" : error, .CheckedAt = at, .Failures = failures};
}

TEST(ProblemsTest, InfrastructureFailuresNeedEveryNodeAndTwoRoundsToBeDown) {
  struct Case {
    std::string name;
    std::vector<probe::Result> results;  // one per node, a1@s, a2@s, ...
    std::string id, severity, title;
    std::optional<std::uint64_t> host;
  };
  const std::string label = "relay (rels://r)";
  // Down needs both a second failure and a failure on every node that has a result: one failing
  // node beside a passing one stays a warning even after three rounds. The stale case shows that a
  // result six minutes old is ignored however many failures it counts.
  const std::vector<Case> cases = {
      {"one node once",
       {Probe(false, 1, kNow)},
       "infra_degraded:relay:rels://r",
       "warning",
       "NetBird " + label + " failed its last check",
       7},
      {"one node twice",
       {Probe(false, 2, kNow)},
       "infra_down:relay:rels://r",
       "critical",
       "NetBird " + label + " is unreachable",
       7},
      {"all nodes twice",
       {Probe(false, 2, kNow), Probe(false, 3, kNow)},
       "infra_down:relay:rels://r",
       "critical",
       "NetBird " + label + " is unreachable",
       std::nullopt},
      {"one of two",
       {Probe(false, 3, kNow), Probe(true, 0, kNow)},
       "infra_degraded:relay:rels://r",
       "warning",
       "NetBird " + label + " fails from 1 of 2 nodes",
       7},
      {"stale failure", {Probe(false, 5, kNow - 6min)}, "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemInputs in{.now = kNow};
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      in.infra.push_back({.Node = "a" + std::to_string(i + 1),
                          .Site = "s",
                          .Checks = {{"relay", "rels://r", c.results[i]}}});
    }
    // Only a1 has a known host. A problem seen from a1 alone therefore carries host 7, while one
    // seen from a1 and a2 belongs to no single machine and has no host.
    in.infra_hosts[{"s", "a1"}] = 7;
    auto got = DeriveProblemSet(in);
    if (c.id.empty()) {
      EXPECT_TRUE(got.account.empty());
      continue;
    }
    ASSERT_EQ(got.account.size(), 1u);
    EXPECT_EQ(got.account[0].ID, c.id);
    EXPECT_EQ(got.account[0].Severity, c.severity);
    EXPECT_EQ(got.account[0].Title, c.title);
    EXPECT_EQ(got.account[0].HostID, c.host);
  }
  // The poller's own targets stay fresh longer.
  ProblemInputs in{.now = kNow};
  in.infra.push_back({.Node = "a1", .Checks = {{"management", "", Probe(false, 1, kNow - 10min)}}});
  auto got = DeriveProblemSet(in);
  ASSERT_EQ(got.account.size(), 1u);
  EXPECT_EQ(got.account[0].Detail, "a1: refused");
}

TEST(ProblemsTest, PublishedServicesByProbeAndCertificate) {
  struct Case {
    std::string name;
    std::vector<probe::Result> results;
    std::vector<std::string> want;
    std::string title;
  };
  // The probe itself passes, so a problem in these cases can come from the certificate alone.
  auto expiring = [](Time checked, Time expiry) {
    probe::Result r = Probe(true, 0, checked);
    r.TLSExpiresAt = expiry;
    return r;
  };
  // A service that fails keeps the same id whether the failure is new, confirmed or partial; only
  // the title tells them apart. The certificate window leaves out its edge: 14 days exactly gives
  // nothing, while 13 days gives a problem dated 2027-01-28, which is 13 days after kNow.
  const std::vector<Case> cases = {
      {"once everywhere",
       {Probe(false, 1, kNow), Probe(false, 1, kNow)},
       {"service_down:s1"},
       "app.example failed its last check"},
      {"confirmed everywhere",
       {Probe(false, 2, kNow), Probe(false, 4, kNow)},
       {"service_down:s1"},
       "app.example is down"},
      {"one of two",
       {Probe(false, 2, kNow), Probe(true, 0, kNow)},
       {"service_down:s1"},
       "app.example fails from 1 of 2 nodes"},
      {"all stale", {Probe(false, 9, kNow - 21min)}, {}, ""},
      {"no check time is never stale",
       {Probe(false, 2, Time{})},
       {"service_down:s1"},
       "app.example is down"},
      {"certificate in exactly 14 days", {expiring(kNow, kNow + 14 * 24h)}, {}, ""},
      {"certificate within 14 days",
       {expiring(kNow, kNow + 13 * 24h)},
       {"service_cert_expiring:s1"},
       "app.example: TLS certificate expires 2027-01-28"},
      {"certificate expired",
       {expiring(kNow, kNow - 1h)},
       {"service_cert_expiring:s1"},
       "app.example: TLS certificate expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    s.Services.push_back({.ID = "s1", .Domain = "app.example", .Mode = "http", .Enabled = true});
    // The domain is in a different case from the service's, so these cases pass only if the two
    // are matched without regard to case.
    probe::ServiceProbes probes{.Domain = "APP.example", .URL = "https://app.example"};
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      probes.Results.push_back({"n" + std::to_string(i), "s", c.results[i]});
    }
    auto got = DeriveProblemSet({.snapshot = &s, .services = {probes}, .now = kNow});
    ASSERT_EQ(Ids(got.account), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(got.account[0].Title, c.title);
    }
  }
}

TEST(ProblemsTest, PeerLoginsAndAgentVersions) {
  // Logins last 86400 seconds, which is 24 hours. The login of a from 48 hours ago has run out,
  // and that of b from 20 hours ago runs out in 4 hours, at 12:00 UTC.
  Snapshot s{.LoginExpiration = 86400};
  Peer expired = MakePeer("a", true, "0.31.5");
  expired.LoginExpired = true;
  expired.LoginExpirationEnabled = true;
  expired.LastLogin = kNow - 48h;
  Peer soon = MakePeer("b", true, "0.29.9");
  soon.LoginExpirationEnabled = true;
  soon.LastLogin = kNow - 20h;
  Peer week = MakePeer("c", true, "0.30.9");
  week.LoginExpirationEnabled = true;
  week.LastLogin = kNow + 7 * 24h - 24h;  // expires exactly 7 days from now
  s.Peers = {expired, soon, week, MakePeer("d", true, "not a version")};
  auto got = DeriveProblemSet({.snapshot = &s, .now = kNow});
  // c is absent because exactly 7 days lies outside the warning window, and its 0.30.9 is not
  // counted as behind 0.31.5, while 0.29.9 is. The version of d cannot be read, so it is neither
  // the newest nor outdated.
  EXPECT_EQ(Ids(got.account),
            (std::vector<std::string>{"peer_login_expired:a", "peer_agent_outdated:account",
                                      "peer_login_expiring:b"}));
  const Problem* summary = Find(got.account, "peer_agent_outdated:account");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->Title, "1 NetBird agent behind 0.31.5");
  EXPECT_EQ(summary->Detail, "peer-b (0.29.9)");
  EXPECT_EQ(Find(got.account, "peer_login_expiring:b")->Title,
            "peer-b: login expires 2027-01-15 12:00 UTC");
  EXPECT_TRUE(got.per_peer.empty()) << "no peer is placed on a machine";
}

TEST(ProblemsTest, RelayedAgentsAndOrdering) {
  AgentStatus status;
  // The names and relays are out of order here and sorted in the expected detail; beta has a
  // direct connection and is not counted.
  status.Peers = {{.Name = "zeta", .Conn = "relayed", .Relay = "rels://r2"},
                  {.Name = "alpha", .Conn = "relayed", .Relay = "rels://r1"},
                  {.Name = "beta", .Conn = "p2p"}};
  Reports agents{{3, AgentReport{.At = kNow,
                                 .Agents = {{.Container = "nb",
                                             .Runtime = "docker",
                                             .IP = "100.64.0.9",
                                             .FQDN = "edge.netbird.cloud",
                                             .Status = status}}}}};
  ProblemInputs in{.agents = &agents, .now = kNow};
  in.infra.push_back({.Node = "a1",
                      .Checks = {{"stun", "s:3478", Probe(false, 2, kNow)},
                                 {"relay", "r", Probe(false, 1, kNow)}}});
  auto got = DeriveProblemSet(in);
  EXPECT_EQ(Ids(got.account),
            (std::vector<std::string>{"infra_down:stun:s:3478", "infra_degraded:relay:r",
                                      "peer_relayed:3:nb"}));
  const Problem* relayed = Find(got.account, "peer_relayed:3:nb");
  EXPECT_EQ(relayed->Title, "edge reaches 2 peers through a relay");
  EXPECT_EQ(relayed->Detail, "Relayed: alpha, zeta (via rels://r1, rels://r2)");
  EXPECT_FALSE(relayed->PeerID.has_value()) << "no snapshot names the agent's peer";
  EXPECT_EQ(relayed->HostID, 3u);
}

TEST(ProblemsTest, JSONWritesEveryMember) {
  Problem p{.ID = "x:1", .Severity = "info", .Kind = "x", .Title = "t", .Detail = "d"};
  // Optional members without a value are written as null, so a reader finds the same keys in every
  // problem, in the order Fields lists them.
  EXPECT_EQ(ToJSON(p).dump(),
            R"({"id":"x:1","severity":"info","kind":"x","title":"t","detail":"d","host_id":null,)"
            R"("peer":null,"peer_id":null,"network":null,"service":null,"since":null})");
}

}  // namespace
}  // namespace keldra::netbird::view
