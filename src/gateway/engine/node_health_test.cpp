/*
 * Tests the gateway node report and the removal of a departed node against one fixed clock and a
 * cluster of four hosts whose last contact differs. The first test goes through configurations and
 * compares state and message. The second runs the removal on stored configurations, then feeds the
 * rewritten one back into the check to show that the two fit together.
 */
#include <gtest/gtest.h>

#include "gateway/engine/node_health.h"
#include "gateway/engine/testing_fakes.h"
#include "testing/log_lines.h"

namespace keldra::gateway::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A fixed time far from the epoch, so ages are exact and no host row looks like one that was never
// seen.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(500000));

// Against the 120-second window, 30 seconds is alive and 10 minutes is too old. "never" has no
// LastSeen, so it keeps the zero time that stands for no contact.
void FillCluster(FakeHosts& hosts) {
  hosts.hosts = {
      {.ID = 1, .Name = "here", .MacAddress = "aa:00:00:00:00:01", .LastSeen = kNow},
      {.ID = 2, .Name = "fresh", .MacAddress = "aa:00:00:00:00:02", .LastSeen = kNow - 30s},
      {.ID = 3, .Name = "quiet", .MacAddress = "aa:00:00:00:00:03", .LastSeen = kNow - 10min},
      {.ID = 4, .Name = "never", .MacAddress = "aa:00:00:00:00:04"}};
}

// Every node tells the same about the named gateway node, and says what to do when it is not
// there to serve.
TEST(GatewayNodeHealthTest, TheNamedNodeIsReportedGoneOrUnseenWithTheWayOut) {
  FakeHosts hosts;
  FillCluster(hosts);
  // Between them the cases cover gateway off, alive, too old, never seen, unknown machine, name
  // without MAC and nothing named.
  struct Case {
    Config cfg;
    const char* state;    // nullptr: no report at all
    const char* message;  // a part of it
  } cases[] = {
      {{.Enabled = false, .NodeMAC = "aa:00:00:00:00:09"}, nullptr, ""},
      {{.Enabled = true, .NodeMAC = "aa:00:00:00:00:01"}, "ok", ""},
      {{.Enabled = true, .NodeMAC = "aa:00:00:00:00:02"}, "ok", ""},
      {{.Enabled = true, .NodeMAC = "aa:00:00:00:00:03"},
       "unseen",
       "The gateway node quiet (aa:00:00:00:00:03) has not been seen for 10 minutes (last seen "},
      {{.Enabled = true, .NodeMAC = "aa:00:00:00:00:04"},
       "unseen",
       "The gateway node never (aa:00:00:00:00:04) has not been seen by this node: routes and "
       "blocks changed since then are not served. Bring that machine back, or pick another "
       "gateway node in the gateway settings and save"},
      {{.Enabled = true, .NodeMAC = "aa:00:00:00:00:09", .NodeName = "gw-old"},
       "gone",
       "The gateway node gw-old (aa:00:00:00:00:09) is not a machine of this cluster, so no node "
       "serves the routes. Pick another gateway node in the gateway settings and save"},
      {{.Enabled = true, .NodeName = "gw-b"},
       "gone",
       "The gateway node gw-b left the cluster, so no node serves the routes. Pick another"},
      {{.Enabled = true}, "gone", "No gateway node is picked"},
  };
  for (const Case& c : cases) {
    auto got = CheckGatewayNode(Context::Background(), c.cfg, &hosts, kNow);
    if (c.state == nullptr) {
      EXPECT_FALSE(got) << c.cfg.NodeMAC;
      continue;
    }
    ASSERT_TRUE(got) << c.cfg.NodeMAC;
    EXPECT_EQ(got->State, c.state) << c.cfg.NodeMAC;
    // An empty expectation is compared exactly, because searching for an empty string would
    // succeed in any message.
    if (std::string_view(c.message).empty()) {
      EXPECT_EQ(got->Message, "") << c.cfg.NodeMAC;
    } else {
      EXPECT_NE(got->Message.find(c.message), std::string::npos) << got->Message;
    }
  }
  // Without a host source there is no report, even for an enabled gateway with no node.
  EXPECT_FALSE(CheckGatewayNode(Context::Background(), {.Enabled = true}, nullptr, kNow));
}

// The leader drops the named node once its machine is no member; a machine it cannot find, or
// one still a member, keeps the configuration as it is.
TEST(GatewayNodeHealthTest, TheLeaderDropsANodeThatLeftAndKeepsTheRest) {
  FakeHosts hosts;
  FillCluster(hosts);
  // One sink collects the log of all cases, so the count at the end also proves that the cases
  // without a drop log no such warning.
  auto lines = std::make_shared<keldra::testing::LogLines>();
  // Names host 3 and carries members that have nothing to do with the node, to show that they
  // survive the rewrite.
  const std::string named =
      R"({"enabled":true,"mode":"external","node_mac":"aa:00:00:00:00:03","node_name":"quiet",)"
      R"("node_system_id":"sys-3","dynamic_dir":"/srv/traefik"})";
  // In order: the host is still a member; no host row has the MAC, so it is kept although no
  // member matches; nothing is stored; and host 3 is known but missing from {1, 2}, so it is
  // dropped.
  struct Case {
    std::string stored;
    std::vector<std::uint64_t> members;
    bool dropped;
  } cases[] = {
      {named, {1, 2, 3}, false},
      {R"({"enabled":true,"node_mac":"aa:00:00:00:00:09"})", {1}, false},
      {"", {1}, false},
      {named, {1, 2}, true},
  };
  for (const Case& c : cases) {
    MemoryConfig store;
    store.value = c.stored;
    auto got = DropDepartedGatewayNode(Context::Background(), store, hosts, c.members,
                                       keldra::testing::LoggerInto(lines));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.dropped) << c.stored;
    if (!c.dropped) {
      // The stored text must stay byte for byte the same, not merely equal as JSON.
      EXPECT_EQ(store.value, c.stored);
      continue;
    }
    // Compared as parsed JSON, so member order does not matter. The MAC and the system id are gone
    // while the name stays.
    EXPECT_EQ(json::parse(store.value),
              json::parse(R"({"enabled":true,"mode":"external","node_name":"quiet",)"
                          R"("dynamic_dir":"/srv/traefik"})"));
    // The kept name is what lets the check say "quiet left the cluster" rather than that no node
    // was picked.
    auto health = CheckGatewayNode(Context::Background(), *ParseConfig(store.value), &hosts, kNow);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->State, "gone");
    EXPECT_NE(health->Message.find("quiet left the cluster"), std::string::npos);
  }
  EXPECT_EQ(lines->Count(log::Level::kWarn, "gateway: the gateway node left the cluster"), 1);
}

}  // namespace
}  // namespace keldra::gateway::engine
