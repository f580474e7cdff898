/*
 * Probes a fake NetBird server and checks the counts, the order of the matched hosts and the kind
 * and text of the errors. Each call builds a new Prober, so nothing carries over between probes
 * but the state of the fake. No match function is passed, which leaves the matching to MatchPeers.
 */
#include "netbird/monitor/prober.h"

#include <gtest/gtest.h>

#include "testing/fake_netbird.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetBirdPeer;

class ProberTest : public ::testing::Test {
 protected:
  Result<connectors::registry::NetBirdPreview> Probe(Prober::FactsFunc facts = nullptr,
                                                     std::string token = "nbp_fake_token") {
    Prober p(std::move(facts), nullptr, {.timeout = 30s, .backoff = 10ms});
    return p.ProbeNetBird(Context::Background(), fake.URL(), token);
  }
  testing::FakeNetBird fake;
};

TEST_F(ProberTest, CountsAndSortsMatches) {
  std::vector<FakeNetBirdPeer> peers;
  // The first three of the ten peers are connected, hence three online.
  for (int i = 0; i < 10; ++i) {
    peers.push_back({.id = "p" + std::to_string(i),
                     .name = "peer" + std::to_string(i),
                     .ip = "100.64.0." + std::to_string(i + 1),
                     .connected = i < 3});
  }
  // The names run against the ids, p5 being "zeta" and p6 "alpha", so the expected list shows a
  // sort by name.
  peers[5].name = "zeta";
  peers[6].name = "alpha";
  peers[5].network_addresses = {{{"mac", "aa:bb:cc:00:00:07"}, {"net_ip", "10.0.0.7/24"}}};
  peers[6].network_addresses = {{{"mac", "aa:bb:cc:00:00:07"}}};
  // Host 3 has no MAC, so this peer can match it only by hostname.
  peers[2].hostname = "three";
  fake.SetPeers(peers);
  // An account without the reverse proxy counts zero services and does not fail the probe.
  fake.SetNoReverseProxy(true);
  // Host 7 is given before host 3, so the result must have been sorted by host id.
  auto preview = Probe([](const Context&) -> Result<std::vector<HostFacts>> {
    return std::vector<HostFacts>{{.ID = 7, .Name = "seven", .MACs = {"aa:bb:cc:00:00:07"}},
                                  {.ID = 3, .Name = "three"}};
  });
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Peers, 10);
  EXPECT_EQ(preview->PeersOnline, 3);
  EXPECT_EQ(preview->ReverseProxyServices, 0);
  auto j = connectors::registry::ToJson(*preview);
  EXPECT_EQ(j.at("matched_hosts").dump(),
            R"([{"host_id":3,"host_name":"three","peer_name":"peer2","by":"hostname"},)"
            R"({"host_id":7,"host_name":"seven","peer_name":"alpha","by":"mac"},)"
            R"({"host_id":7,"host_name":"seven","peer_name":"zeta","by":"mac"}])");
}

TEST_F(ProberTest, NoMatchesIsAnEmptyList) {
  auto preview = Probe();
  ASSERT_TRUE(preview) << preview.error().Message();
  // The member must be there as an empty array: at() throws when the key is missing, and null
  // would not compare equal.
  EXPECT_EQ(connectors::registry::ToJson(*preview).at("matched_hosts"),
            nlohmann::ordered_json::array());
  preview =
      Probe([](const Context&) -> Result<std::vector<HostFacts>> { return Failf("db down"); });
  ASSERT_TRUE(preview) << "unreadable hosts only cost the matches";
}

TEST_F(ProberTest, Failures) {
  fake.FailNext("GET", "/peers", 403, 1, "forbidden");
  auto preview = Probe();
  ASSERT_FALSE(preview);
  EXPECT_TRUE(preview.error().Is(connectors::registry::kErrAuthFailed));
  EXPECT_EQ(preview.error().Message(),
            "connector authentication failed: netbird: authentication failed (403): forbidden");

  // Two failures are queued so that one retry would not hide the error; it must keep its own text
  // and not turn into an authentication failure.
  fake.FailNext("GET", "/groups", 500, 2);
  preview = Probe();
  ASSERT_FALSE(preview);
  EXPECT_FALSE(preview.error().Is(connectors::registry::kErrAuthFailed));
  EXPECT_EQ(preview.error().Message(), "netbird: GET /groups: 500 Internal Server Error");
}

}  // namespace
}  // namespace keldra::netbird
