/*
 * Checks the account snapshot from both ends. The first tests hand small API structs to the
 * converters and compare the results. The FetchTest cases then load FakeNetBird with a small
 * account, run the real client and Fetch against it through Run, and look at the snapshot, its
 * stored form, its fingerprint or the error. SetUp fills the fake before each of these cases, so a
 * test changes only what it is about and must do so before the Run it should affect.
 */
#include "netbird/account/snapshot.h"

#include <gtest/gtest.h>

#include "testing/fake_netbird.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeNetBird;

TEST(BareIP, CanonicalAddressOrNothing) {
  // Each pair is input and expected text: the prefix length and outer blanks go, an IPv4-mapped
  // IPv6 address becomes plain IPv4, runs of zeros are shortened, and text that holds no address
  // gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.10/24", "192.168.1.10"},
      {" fe80::1/64 ", "fe80::1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:0:0::1", "2001:db8::1"},
      {"not an address", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(BareIP(in), want) << in;
}

TEST(Convert, PeerAddressesAndMACs) {
  APIPeer p{.ID = "p1"};
  // Three spellings of one MAC must merge after trimming and lower-casing, and the empty one must
  // add nothing. The addresses are judged separately: "junk" is dropped, the other three keep
  // their input order.
  p.NetworkAddresses = {{"AA:BB:CC:00:11:22", "192.168.1.10/24"},
                        {"aa:bb:cc:00:11:22", "fe80::1/64"},
                        {"", "10.0.0.5"},
                        {" AA:BB:CC:00:11:22 ", "junk"}};
  Peer out = ConvertPeer(p);
  EXPECT_EQ(out.MACs, std::vector<std::string>{"aa:bb:cc:00:11:22"});
  EXPECT_EQ(out.Addresses, (std::vector<std::string>{"192.168.1.10", "fe80::1", "10.0.0.5"}));
  EXPECT_TRUE(out.Groups.empty());
}

TEST(Convert, NetworkKeepsFiftyResourcesAndSeesEveryExit) {
  std::vector<APIResource> resources;
  for (int i = 0; i < 120; ++i) {
    resources.push_back({.ID = "r" + std::to_string(i), .Address = "10.0.0." + std::to_string(i)});
  }
  // Index 79 lies beyond the 50 resources that are kept, so Exit comes out true only if the full
  // list is searched before it is cut. The blanks check that the address is trimmed first.
  resources[79].Address = " 0.0.0.0/0 ";
  Network n = ConvertNetwork({.ID = "n1", .Name = "lan"}, {{.ID = "ro", .Peer = "p1"}}, resources);
  EXPECT_EQ(n.ResourcesTotal, 120);
  EXPECT_EQ(n.Resources.size(), kMaxResources);
  EXPECT_TRUE(n.Exit);
  EXPECT_EQ(n.Routers.at(0).PeerID, "p1");

  for (auto [address, exit] : {std::pair{" ::/0 ", true}, {"0.0.0.0/1", false}}) {
    EXPECT_EQ(ConvertNetwork({}, {}, {{.Address = address}}).Exit, exit) << address;
  }
}

TEST(Convert, PolicyPortsAndGroupNames) {
  APIPolicy p{.ID = "pol", .Name = "ssh", .Enabled = true};
  // Group g1 has no name and falls back to its id. Single ports come before ranges, and a range
  // with equal ends such as 1000 to 1000 is written as one port.
  p.Rules.push_back({.Sources = {{"g1", ""}, {"g2", "admins"}},
                     .Destinations = {{"g3", "servers"}},
                     .Protocol = "tcp",
                     .Ports = {"22"},
                     .PortRanges = {{1000, 1000}, {8000, 8080}}});
  Policy out = ConvertPolicy(p);
  EXPECT_EQ(out.Rules.at(0).Ports, (std::vector<std::string>{"22", "1000", "8000-8080"}));
  EXPECT_EQ(out.Rules.at(0).Sources, (std::vector<std::string>{"g1", "admins"}));
}

TEST(Convert, ServiceAuthAndMode) {
  struct Case {
    bool bearer, password, pin;
    const char* want;
  };
  // Several methods may be switched on at once, but Auth holds one word, so the order matters:
  // bearer wins over password, password over pin. The input sets no mode, which must come out as
  // "http".
  for (auto c : {Case{true, true, true, "sso"}, Case{false, true, true, "password"},
                 Case{false, false, true, "pin"}, Case{false, false, false, "none"}}) {
    APIService s{.BearerAuth = c.bearer, .PasswordAuth = c.password, .PinAuth = c.pin};
    ProxyService out = ConvertService(s);
    EXPECT_EQ(out.Auth, c.want);
    EXPECT_EQ(out.Mode, "http");
  }
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetPeers({{.id = "p1", .name = "web", .hostname = "web01", .ip = "100.64.0.1"},
                   {.id = "p2", .name = "db", .ip = "100.64.0.2", .connected = false}});
    // Json::array is spelled out because nlohmann reads a braced list of pairs that start with a
    // string as an object. That is wanted for the elements but not for the list around them.
    fake.Set("/groups", Json::array({{{"id", "g1"},
                                      {"name", "All"},
                                      {"peers_count", 2},
                                      {"peers", {{{"id", "p1"}}, {{"id", "p2"}}}}}}));
    // The quotes in the second name are there for the error text test, which expects them escaped.
    // This network gets no routers or resources here, so it also covers the empty case.
    fake.Set("/networks", Json::array({{{"id", "n1"}, {"name", "lan"}},
                                       {{"id", "n2"}, {"name", "office \"west\""}}}));
    fake.Set("/networks/n1/routers", Json::array({{{"id", "ro1"}, {"peer", "p1"}}}));
    fake.Set("/networks/n1/resources",
             Json::array({{{"id", "r1"}, {"address", "10.1.0.0/16"}, {"type", "subnet"}}}));
    // The route carries no name, only a network_id, which is what ends up as its Name.
    fake.Set("/routes", Json::array({{{"id", "rt"},
                                      {"network_id", "home"},
                                      {"network", "::/0"},
                                      {"description", "dropped"}}}));
  }
  Result<Snapshot> Run() {
    // The short backoff keeps the tests that provoke failures from waiting long between tries.
    return Fetch(Context::Background(),
                 Client::New(fake.URL(), "nbp_fake_token", {.timeout = 2s, .backoff = 10ms}));
  }
  FakeNetBird fake;
};

TEST_F(FetchTest, ReadsTheWholeAccount) {
  auto s = Run();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Endpoint, fake.URL());
  ASSERT_EQ(s->Peers.size(), 2u);
  EXPECT_EQ(s->Groups.at(0).PeerIDs, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(s->Networks.size(), 2u);
  // Networks are read several at a time, so this also checks that the result keeps the order of
  // the list and not the order in which the reads finish.
  EXPECT_EQ(s->Networks[0].Name, "lan");
  EXPECT_EQ(s->Networks[0].Resources.at(0).Address, "10.1.0.0/16");
  EXPECT_EQ(s->Networks[1].ResourcesTotal, 0);
  EXPECT_EQ(s->Routes.at(0).Name, "home");
  EXPECT_EQ(s->LoginExpiration, 86400);
  EXPECT_TRUE(s->ServicesAvailable);

  // The stored form reads back to the same account.
  auto back = ParseSnapshot(Serialize(*s));
  // Snapshot has no equality operator, so the two are compared through their serialized text.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Serialize(*back), Serialize(*s));
}

TEST_F(FetchTest, FingerprintIgnoresOnlyTimes) {
  auto a = Run();
  // Replaces both peers with the same data except for p1's last-seen time. The inequality check
  // below proves that the time really changed, without which equal fingerprints would show
  // nothing.
  fake.SetPeers({{.id = "p1",
                  .name = "web",
                  .hostname = "web01",
                  .ip = "100.64.0.1",
                  .last_seen = "2026-12-14T11:00:00Z"},
                 {.id = "p2", .name = "db", .ip = "100.64.0.2", .connected = false}});
  auto b = Run();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Peers[0].LastSeen, b->Peers[0].LastSeen);
  EXPECT_EQ(Fingerprint(*a), Fingerprint(*b));
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  EXPECT_EQ(Fingerprint(*a).size(), 64u);
  b->Peers[1].Connected = true;
  EXPECT_NE(Fingerprint(*a), Fingerprint(*b));
}

TEST_F(FetchTest, AccountsFailingOnlyDropsTheLoginExpiration) {
  // The login expiration is the one optional value here: without it the fetch still succeeds, the
  // field stays 0 and the JSON leaves the key out.
  fake.FailNext("GET", "/accounts", 500, 2);
  auto s = Run();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->LoginExpiration, 0);
  EXPECT_FALSE(ToJson(*s).contains("login_expiration"));
}

TEST_F(FetchTest, ARequiredReadFailingFailsTheFetch) {
  // The failure is set for two requests so that a retry meets it as well. The expected message
  // names the network and the step before the client's own error.
  fake.FailNext("GET", "/networks/n2/routers", 500, 2, "boom");
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "network \"office \\\"west\\\"\" routers: netbird: GET /networks/n2/routers: 500 boom");

  // A single 401 is enough to fail the fetch, and the error must still be recognisable as an
  // authentication error.
  fake.FailNext("GET", "/peers", 401, 1);
  s = Run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsAuthError(s.error())) << s.error().Message();
}

TEST_F(FetchTest, HandlesLargeAccounts) {
  std::vector<testing::FakeNetBirdPeer> peers;
  for (int i = 0; i < 10000; ++i) {
    peers.push_back(
        {.id = "p" + std::to_string(i),
         .name = "peer" + std::to_string(i),
         .ip = i % 7 == 0 ? ""
                          : "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
  }
  fake.SetPeers(peers);
  auto s = Run();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Peers.size(), 10000u);
  // Index 7 is a multiple of 7, so this peer has no address. It must stay in the list, at its
  // place, with an empty IP.
  EXPECT_EQ(s->Peers[7].IP, "");
}

}  // namespace
}  // namespace keldra::netbird
