/*
 * Pins the naming and request rules of a mesh join as pairs of input and expected result: free
 * text turned into labels, long keys shortened, object names derived from one node key, and join
 * requests accepted, refused or recognised as repeats. The tests share no state and can run in any
 * order. Node key and host name come from small functions returning fixed text, so the results do
 * not depend on the machine.
 */
#include "netbird/mesh/naming.h"

#include <gtest/gtest.h>

#include "testing/hostile_text.h"

namespace keldra::netbird::mesh {
namespace {

// A run of unsupported characters becomes one dash and dashes at the ends go, so text without a
// usable character yields an empty string. The cut comes before the last trim: 62 letters plus "
// b" make 64 characters, the cut to 63 ends in a dash, and dropping it leaves 62.
TEST(MeshNaming, SanitizeName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Hello, Wörld!! ", "hello-w-rld"},
      {"---", ""},
      {"Web 01", "web-01"},
      {"日本語", ""},
      {"a\tb\nc", "a-b-c"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + " b", std::string(62, 'a')},
      {std::string(300, 'x') + " host", std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.out) << c.in;
  // No lower-casing here: "AB" counts as unsupported, turns into a leading dash and is trimmed
  // away.
  EXPECT_EQ(sanitizeFull("AB-c"), "c");
}

TEST(MeshNaming, ShortenKeyKeepsPrefixAndDigest) {
  std::string fifty(50, 'k');
  EXPECT_EQ(ShortenKey(fifty), fifty);
  // One character over the length that passes unchanged above.
  std::string long_key = std::string(40, 'a') + "-" + std::string(10, 'b');  // 51
  std::string short_key = ShortenKey(long_key);
  ASSERT_EQ(short_key.size(), 40u + 1 + 8);
  EXPECT_EQ(short_key.substr(0, 41), std::string(40, 'a') + "-");
  // The added character lies beyond the 40 kept ones, so only a digest over the whole key can tell
  // the two apart.
  EXPECT_NE(ShortenKey(long_key + "c"), short_key);
  EXPECT_LE(ShortenKey(std::string(300, 'z')).size(), kMaxKeyLength);
}

TEST(MeshNaming, KeyAndHostFallbacks) {
  Context ctx = Context::Background();
  TextFunc empty = [](const Context&) { return std::string(); };
  EXPECT_EQ(hostName(ctx, nullptr), "node");
  // A function returning nothing counts the same as a missing one; the order is key, then host,
  // then "node".
  EXPECT_EQ(nodeKey(ctx, empty, empty), "node");
  EXPECT_EQ(NamesForKey(nodeKey(ctx, nullptr, nullptr)).Group, "kd-node");
  TextFunc host = [](const Context&) { return std::string("Web 01"); };
  EXPECT_EQ(nodeKey(ctx, empty, host), "web-01");
  TextFunc key = [](const Context&) { return std::string("Cluster-A-node-2"); };
  Names n = NamesForKey(nodeKey(ctx, key, host));
  EXPECT_EQ(n.Group, "kd-cluster-a-node-2");
  EXPECT_EQ(n.SetupKey, "kd-cluster-a-node-2-join");
  EXPECT_EQ(n.Network, "kd-net-cluster-a-node-2");
  EXPECT_EQ(n.ExitNetwork, "kd-exit-cluster-a-node-2");
  EXPECT_EQ(n.LANResource, "kd-lan-cluster-a-node-2");
}

TEST(MeshNaming, DefaultPeerNameFitsOneLabel) {
  EXPECT_EQ(DefaultPeerName("Web 01", "router"), "web-01-router");
  EXPECT_EQ(DefaultPeerName("  ", "client"), "node-client");
  // The host part gives way, so the role suffix survives whole.
  std::string name = DefaultPeerName(std::string(300, 'h'), "router");
  EXPECT_EQ(name.size(), kMaxNameLength);
  EXPECT_TRUE(name.ends_with("-router"));
}

TEST(MeshNaming, Lan24AndVersions) {
  EXPECT_EQ(lan24("192.168.10.23"), "192.168.10.0/24");
  // An IPv4 address mapped into IPv6 is unwrapped first; a real IPv6 address yields an empty
  // string, which ensureRole reports as an unknown LAN.
  EXPECT_EQ(lan24(" ::ffff:10.0.0.9 "), "10.0.0.0/24");
  EXPECT_EQ(lan24("fd00::1"), "");
  EXPECT_EQ(lan24(""), "");
  EXPECT_TRUE(ValidVersion("0.82.0"));
  // Four digits per part are the limit, and a leading "v" must be stripped beforehand.
  EXPECT_TRUE(ValidVersion("1234.1234.1234"));
  for (const char* bad : {"v0.82.0", "0.82", "0.82.0-rc1", "12345.0.0", ""}) {
    EXPECT_FALSE(ValidVersion(bad)) << bad;
  }
  for (const auto& [name, text] : keldra::testing::HostileTexts()) {
    EXPECT_FALSE(ValidVersion(text)) << name;
  }
  std::string id = newID();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_NE(id, newID());
}

TEST(MeshNaming, NormalizeRequests) {
  struct Case {
    JoinRequest req;
    std::string error;  // empty: accepted
  } cases[] = {
      {{.Role = " Router "}, ""},
      {{.Role = "gateway"}, "role must be client, router or exit"},
      {{.Role = "client", .Resources = {.ThisLAN = true}},
       "network_id / resources only apply to the router role"},
      {{.Role = "exit", .NetworkID = "n1"}, "network_id / resources only apply to the router role"},
      {{.Role = "client"}, ""},
      {{.Role = "router", .Resources = {.IDs = {"r1"}}},
       "resources ids need network_id (without one a network for this node's LAN is created)"},
      {{.Role = "router", .NetworkID = "n1", .Resources = {.ThisLAN = true, .IDs = {"r1"}}},
       "resources is either a list of ids or \"this-lan\", not both"},
      {{.Role = "router", .NetworkID = " n1 ", .Resources = {.ThisLAN = true}}, ""},
  };
  // Not const, because normalize rewrites the request in place and the checks after the loop read
  // the result.
  for (auto& c : cases) {
    auto st = normalize(c.req);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(IsInvalid(st.error()));
    }
  }
  // These indexes point into the table above; a row inserted earlier shifts them.
  EXPECT_EQ(cases[0].req.Role, "router");
  EXPECT_EQ(cases[7].req.NetworkID, "n1");
  JoinRequest named{.Role = "client", .PeerName = " My Peer ✓ "};
  ASSERT_TRUE(normalize(named));
  EXPECT_EQ(named.PeerName, "my-peer");
}

TEST(MeshNaming, SameRequest) {
  JoinRequest stored{
      .Role = "client", .Groups = std::vector<std::string>{"g1"}, .PeerName = "web-client"};
  EXPECT_TRUE(sameRequest(stored, {.Role = "client"}));
  // Groups left unset match whatever is stored, while an empty list is an explicit wish for no
  // groups and differs from "g1".
  EXPECT_FALSE(sameRequest(stored, {.Role = "client", .Groups = std::vector<std::string>{}}));
  EXPECT_TRUE(sameRequest(stored, {.Role = "client", .Groups = std::vector<std::string>{"g1"}}));
  EXPECT_FALSE(sameRequest(stored, {.Role = "client", .PeerName = "other"}));
  EXPECT_FALSE(sameRequest(stored, {.Role = "exit"}));
}

}  // namespace
}  // namespace keldra::netbird::mesh
