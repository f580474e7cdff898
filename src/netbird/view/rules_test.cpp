/*
 * Pins down the shared lookup rules with small fixed inputs: address ownership, service URLs, the
 * choice of a probe result and the dashboard link. The first three use the functions of the rules
 * header directly; the last calls DashboardBase, which comes from the service header.
 */
#include "netbird/view/rules.h"

#include <gtest/gtest.h>

#include "netbird/view/service.h"

namespace keldra::netbird::view {
namespace {

TEST(RulesTest, AddressesClaimedByTwoHostsResolveNothing) {
  std::vector<HostFacts> facts = {
      {.ID = 1, .IPs = {"10.0.0.1/24", " 10.0.0.9 ", "10.0.0.1"}},
      {.ID = 2, .IPs = {"10.0.0.9", "fd00:0::1", "not an address"}},
  };
  auto by_ip = HostsByIP(facts);
  EXPECT_EQ(by_ip, (std::map<std::string, std::uint64_t>{{"10.0.0.1", 1}, {"fd00::1", 2}}));

  std::map<std::string, std::uint64_t> peer_host{{"p7", 2}};
  struct Case {
    ServiceTarget target;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{.Host = "10.0.0.1"}, 1},
      {{.Host = "10.0.0.9"}, std::nullopt},
      {{.Host = "10.0.0.1", .TargetType = "peer", .TargetID = "p7"}, 2},
      {{.Host = "", .TargetType = "peer", .TargetID = "p7"}, 2},
      {{.Host = "", .TargetType = "peer", .TargetID = "unknown"}, std::nullopt},
      {{.Host = "10.0.0.1", .TargetType = "resource", .TargetID = "p7"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetHost(c.target, by_ip, peer_host), c.want)
        << c.target.Host << "/" << c.target.TargetID;
  }
}

TEST(RulesTest, ServiceURLsByMode) {
  struct Case {
    std::string mode;
    std::int64_t port;
    std::string want;
  };
  for (const auto& c :
       {Case{"", 443, "https://app.example"}, Case{"http", 8080, "https://app.example"},
        Case{"tcp", 0, "app.example"}, Case{"tls", 8443, "app.example:8443"}}) {
    EXPECT_EQ(ServiceURL({.Domain = "app.example", .Mode = c.mode, .Port = c.port}), c.want);
  }
}

TEST(RulesTest, ALocalResultSpeaksForAServiceBeforeANewerRemoteOne) {
  using namespace std::chrono_literals;
  Time t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  std::vector<probe::NodeResult> results = {
      {"a", "s1", {.OK = true, .CheckedAt = t0}},
      {"b", "s2", {.OK = false, .CheckedAt = t0 + 1min}},
      {"c", "s1", {.OK = true, .CheckedAt = t0 - 1min}},
  };
  // For s1 the result at t0 beats the newer one from s2 and the older one from c. An empty site
  // makes all three equal, so the newest wins.
  EXPECT_EQ(LatestServiceProbe(results, "s1")->CheckedAt, t0);
  EXPECT_EQ(LatestServiceProbe(results, "")->CheckedAt, t0 + 1min);
  EXPECT_FALSE(LatestServiceProbe({}, "s1").has_value());
}

TEST(RulesTest, OnlyTheHostedManagementAPILinksToTheHostedDashboard) {
  ViewDeps deps;
  // The host is compared without case, port or path. The last endpoint has the right host name but
  // no scheme, and gives no link.
  for (auto [endpoint, want] :
       {std::pair{"https://API.netbird.io:443/api", "https://app.netbird.io"},
        std::pair{"https://nb.example", ""}, std::pair{"api.netbird.io", ""}}) {
    EXPECT_EQ(DashboardBase(endpoint, deps), want) << endpoint;
  }
}

}  // namespace
}  // namespace keldra::netbird::view
