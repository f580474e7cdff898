/*
 * Tests the path from NetBird's answers to the stored snapshot. The first tests feed the Convert
 * functions and BareIP hand-made records, without a server. FetchTest then runs the real client
 * against a fake server and checks the whole read, its failures and the fingerprint. The last
 * tests pin the stored JSON text and how older text reads back, so a change to a field table in
 * the header shows up there.
 */
#include "netbird/monitor/snapshot.h"

#include <gtest/gtest.h>

#include "testing/fake_netbird.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeNetBird;

TEST(BareIP, CanonicalAddressOrNothing) {
  // Covers a cut prefix length, surrounding blanks with IPv6, a mapped IPv4 address, zero
  // compression, and two inputs that give no address.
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
  // Three spellings of one MAC must leave a single entry. The entry without a MAC still
  // contributes its address, and the one with a junk address contributes none.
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
  std::vector<Resource> resources;
  for (int i = 0; i < 120; ++i) {
    resources.push_back({.ID = "r" + std::to_string(i), .Address = "10.0.0." + std::to_string(i)});
  }
  // Index 79 lies past the 50 kept resources, and the blanks check that the address is trimmed
  // before it is compared.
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
  // g1 has no name and falls back to its id, while g2 shows its name. The first range has equal
  // ends and must shrink to one port.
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
  // Each of the first two cases also enables the methods ranked below the expected one, so a
  // changed precedence fails here.
  for (auto c : {Case{true, true, true, "sso"}, Case{false, true, true, "password"},
                 Case{false, false, true, "pin"}, Case{false, false, false, "none"}}) {
    ServiceSpec s{.Auth = {.BearerAuth = {.Enabled = c.bearer},
                           .PasswordAuth = {.Enabled = c.password},
                           .PinAuth = {.Enabled = c.pin}}};
    ProxyService out = ConvertService(s);
    EXPECT_EQ(out.Auth, c.want);
    // The spec leaves Mode unset, so this is the default that ConvertService fills in.
    EXPECT_EQ(out.Mode, "http");
  }
}

// GoogleTest builds a new fixture object for each test, so answers and failures set on the fake
// server do not carry over to the next one.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetPeers({{.id = "p1", .name = "web", .hostname = "web01", .ip = "100.64.0.1"},
                   {.id = "p2", .name = "db", .ip = "100.64.0.2", .connected = false}});
    fake.Set("/groups", Json::array({{{"id", "g1"},
                                      {"name", "All"},
                                      {"peers_count", 2},
                                      {"peers", {{{"id", "p1"}}, {{"id", "p2"}}}}}}));
    // The quotes in the second name are there for the error text, where the name must appear
    // escaped.
    fake.Set("/networks", Json::array({{{"id", "n1"}, {"name", "lan"}},
                                       {{"id", "n2"}, {"name", "office \"west\""}}}));
    fake.Set("/networks/n1/routers", Json::array({{{"id", "ro1"}, {"peer", "p1"}}}));
    fake.Set("/networks/n1/resources",
             Json::array({{{"id", "r1"}, {"address", "10.1.0.0/16"}, {"type", "subnet"}}}));
    // The description has no member in Route and so does not reach the snapshot; network_id does,
    // as the route's name.
    fake.Set("/routes", Json::array({{{"id", "rt"},
                                      {"network_id", "home"},
                                      {"network", "::/0"},
                                      {"description", "dropped"}}}));
  }
  // No test here waits out an attempt: the budget only has to hold while a loaded machine builds
  // and reads the largest account.
  Result<Snapshot> Run() {
    // The short backoff keeps the tests that provoke failures quick, as waiting between attempts
    // adds only milliseconds.
    return Fetch(Context::Background(),
                 Client::New(fake.URL(), "nbp_fake_token", {.timeout = 60s, .backoff = 10ms}));
  }
  FakeNetBird fake;
};

TEST_F(FetchTest, ReadsTheWholeAccount) {
  auto s = Run();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Endpoint, fake.URL());
  ASSERT_EQ(s->Peers.size(), 2u);
  // The group's peers arrive as objects and are reduced to their ids, in the order served.
  EXPECT_EQ(s->Groups.at(0).PeerIDs, (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(s->Networks.size(), 2u);
  // The networks are read concurrently, so this also checks that they come back in the order they
  // were listed.
  EXPECT_EQ(s->Networks[0].Name, "lan");
  EXPECT_EQ(s->Networks[0].Resources.at(0).Address, "10.1.0.0/16");
  EXPECT_EQ(s->Networks[1].ResourcesTotal, 0);
  // Taken from network_id, which ConvertPeer's counterpart for routes inside Fetch stores as Name.
  EXPECT_EQ(s->Routes.at(0).Name, "home");
  EXPECT_EQ(s->LoginExpiration, 86400);
  EXPECT_TRUE(s->ServicesAvailable);

  // The stored form reads back to the same account.
  auto back = ParseSnapshot(Serialize(*s));
  ASSERT_TRUE(back) << back.error().Message();
  // The comparison is made on the text, since Snapshot declares no equality of its own.
  EXPECT_EQ(Serialize(*back), Serialize(*s));
}

TEST_F(FetchTest, FingerprintIgnoresOnlyTimes) {
  auto a = Run();
  // Only p1's last-seen time is changed; the two fetches also differ in UpdatedAt, and neither may
  // affect the fingerprint.
  fake.SetPeers({{.id = "p1",
                  .name = "web",
                  .hostname = "web01",
                  .ip = "100.64.0.1",
                  .last_seen = "2026-12-14T11:00:00Z"},
                 {.id = "p2", .name = "db", .ip = "100.64.0.2", .connected = false}});
  auto b = Run();
  ASSERT_TRUE(a && b);
  // Proves that the new time really arrived, without which the equal fingerprints would show
  // nothing.
  EXPECT_NE(a->Peers[0].LastSeen, b->Peers[0].LastSeen);
  EXPECT_EQ(Fingerprint(*a), Fingerprint(*b));
  // A SHA-256 digest has 32 bytes, two hex digits each.
  EXPECT_EQ(Fingerprint(*a).size(), 64u);
  // Connected is not a time and must count, so a peer coming online gives another fingerprint.
  b->Peers[1].Connected = true;
  EXPECT_NE(Fingerprint(*a), Fingerprint(*b));
}

TEST_F(FetchTest, AccountsFailingOnlyDropsTheLoginExpiration) {
  fake.FailNext("GET", "/accounts", 500, 2);
  auto s = Run();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->LoginExpiration, 0);
  // Zero is left out of the JSON altogether, so readers see a missing member and not a 0.
  EXPECT_FALSE(ToJson(*s).contains("login_expiration"));
}

TEST_F(FetchTest, ARequiredReadFailingFailsTheFetch) {
  // Fails in the second round, after the account-wide reads succeeded, which is where ReadNetworks
  // adds the network's name to the error.
  fake.FailNext("GET", "/networks/n2/routers", 500, 2, "boom");
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "network \"office \\\"west\\\"\" routers: netbird: GET /networks/n2/routers: 500 boom");

  // Here a first-round read fails. Its error is passed on without a prefix and must still be
  // recognised as an authentication error.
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
  // 7 is divisible by 7, so this peer was served without an IP and must be kept with an empty one.
  EXPECT_EQ(s->Peers[7].IP, "");
}

// The stored form is shared by every node and kept across releases: its text is pinned whole,
// once with every member set and once with the members that are left out while empty.
TEST(SnapshotJSON, StoredFormIsPinned) {
  // Counted from the epoch this is 2027-01-15T08:00:00Z, the text expected below. LastLogin is one
  // second later, so mixing it up with LastSeen would show.
  const TimePoint t = TimePoint{} + std::chrono::seconds(1800000000);
  // The nested records are filled by position, so changing the order of their members breaks this
  // initialiser or moves values to other keys.
  Snapshot full{
      .Connector = "fp",
      .Endpoint = "https://nb.example",
      .UpdatedAt = t,
      .Peers = {{"p1",
                 "web",
                 "web-1",
                 "100.64.0.1",
                 "web.netbird.cloud",
                 true,
                 t,
                 "0.30.1",
                 "linux",
                 true,
                 false,
                 t + 1s,
                 true,
                 {{"g1", "all"}},
                 {"aa:bb"},
                 {"10.0.0.1"}}},
      .Groups = {{"g1", "all", 1, {"p1"}}},
      .Networks = {{"n1",
                    "lan",
                    "office",
                    {{"r1", "p1", {"g1"}, 9999, true, true}},
                    1,
                    {{"res1", "db", "host", "10.0.0.2/32", true}},
                    true}},
      .Routes = {{"rt1", "net", "10.1.0.0/16", {"example.com"}, "p1", {"g1"}, 100, true, true}},
      .Policies = {{"pol1", "default", true, {{{"all"}, {"all"}, "tcp", {"22", "80-81"}}}}},
      .Services = {{"s1",
                    "app",
                    "app.example",
                    "http",
                    443,
                    true,
                    "sso",
                    "active",
                    {{"10.0.0.3", 8080, "http", true, "peer", "p1"}}}},
      .ServicesAvailable = true,
      .LoginExpiration = 86400,
  };
  // Compared as one exact string, so a renamed key, a changed order or a newly added member fails
  // the test.
  EXPECT_EQ(
      Serialize(full),
      R"({"connector":"fp","endpoint":"https://nb.example","updated_at":"2027-01-15T08:00:00Z",)"
      R"("peers":[{"id":"p1","name":"web","hostname":"web-1","ip":"100.64.0.1",)"
      R"("dns_label":"web.netbird.cloud","connected":true,"last_seen":"2027-01-15T08:00:00Z",)"
      R"("version":"0.30.1","os":"linux","ssh_enabled":true,"login_expired":false,)"
      R"("last_login":"2027-01-15T08:00:01Z","login_expiration_enabled":true,)"
      R"("groups":[{"id":"g1","name":"all"}],"macs":["aa:bb"],"addresses":["10.0.0.1"]}],)"
      R"("groups":[{"id":"g1","name":"all","peers_count":1,"peer_ids":["p1"]}],)"
      R"("networks":[{"id":"n1","name":"lan","description":"office","routers":[{"id":"r1",)"
      R"("peer_id":"p1","peer_groups":["g1"],"metric":9999,"masquerade":true,"enabled":true}],)"
      R"("resources_total":1,"resources":[{"id":"res1","name":"db","type":"host",)"
      R"("address":"10.0.0.2/32","enabled":true}],"exit":true}],)"
      R"("routes":[{"id":"rt1","name":"net","network":"10.1.0.0/16","domains":["example.com"],)"
      R"("peer_id":"p1","peer_groups":["g1"],"metric":100,"masquerade":true,"enabled":true}],)"
      R"("policies":[{"id":"pol1","name":"default","enabled":true,"rules":[{"sources":["all"],)"
      R"("destinations":["all"],"protocol":"tcp","ports":["22","80-81"]}]}],)"
      R"("services":[{"id":"s1","name":"app","domain":"app.example","mode":"http","port":443,)"
      R"("enabled":true,"auth":"sso","status":"active","targets":[{"host":"10.0.0.3",)"
      R"("port":8080,"protocol":"http","enabled":true,"target_type":"peer","target_id":"p1"}]}],)"
      R"("services_available":true,"login_expiration":86400})");
  auto back = ParseSnapshot(Serialize(full));
  ASSERT_TRUE(back);
  // Serializing again shows that no member is lost or altered on the way back in.
  EXPECT_EQ(Serialize(*back), Serialize(full));

  // Each list except Routes gets one nearly blank element, so the omissions inside nested records
  // become visible. Routes stays empty because the whole list is left out in that case.
  Snapshot empty{.Peers = {{.ID = "p2"}},
                 .Groups = {{.ID = "g2"}},
                 .Networks = {{.ID = "n2", .Routers = {{.ID = "r2"}}}},
                 .Policies = {{.ID = "pol2", .Rules = {{}}}},
                 .Services = {{.ID = "s2", .Targets = {{}}}}};
  // Shows both treatments side by side: "last_seen" is written as the zero time while "last_login"
  // is missing, and "groups" is written as [] while "macs" is missing.
  EXPECT_EQ(
      Serialize(empty),
      R"({"connector":"","endpoint":"","updated_at":"0001-01-01T00:00:00Z","peers":[{"id":"p2",)"
      R"("name":"","hostname":"","ip":"","dns_label":"","connected":false,)"
      R"("last_seen":"0001-01-01T00:00:00Z","version":"","os":"","ssh_enabled":false,)"
      R"("login_expired":false,"groups":[]}],"groups":[{"id":"g2","name":"","peers_count":0}],)"
      R"("networks":[{"id":"n2","name":"","description":"","routers":[{"id":"r2","metric":0,)"
      R"("masquerade":false,"enabled":false}],"resources_total":0,"resources":[],"exit":false}],)"
      R"("policies":[{"id":"pol2","name":"","enabled":false,"rules":[{"sources":[],)"
      R"("destinations":[],"protocol":"","ports":[]}]}],"services":[{"id":"s2","domain":"",)"
      R"("mode":"","port":0,"enabled":false,"auth":"","status":"","targets":[{"host":"",)"
      R"("port":0,"protocol":"","enabled":false}]}],"services_available":false})");
  back = ParseSnapshot(Serialize(empty));
  ASSERT_TRUE(back);
  // The omitted members must read back as their defaults, or this second text would differ.
  EXPECT_EQ(Serialize(*back), Serialize(empty));
}

// Snapshots stored by earlier releases read back; members of the wrong type fail the read.
TEST(SnapshotJSON, ReadsStoredText) {
  auto s = ParseSnapshot(
      R"({"updated_at":"0001-01-01T00:00:00.5Z","peers":[{"id":"p","last_seen":5,)"
      R"("last_login":"2027-01-15T08:00:00Z","groups":[{"id":"g"}]}],"routes":null})");
  ASSERT_TRUE(s);
  // The half second after the zero time is ignored, as only the text up to the seconds is
  // compared.
  EXPECT_EQ(s->UpdatedAt, TimePoint{});
  ASSERT_EQ(s->Peers.size(), 1u);
  // A number in place of a time is tolerated and reads as the zero time, unlike the numeric id
  // further down.
  EXPECT_EQ(s->Peers[0].LastSeen, TimePoint{});
  EXPECT_EQ(s->Peers[0].LastLogin, TimePoint{} + std::chrono::seconds(1800000000));
  EXPECT_EQ(s->Peers[0].Groups[0].ID, "g");
  // A null list reads as an empty one and does not fail the read.
  EXPECT_TRUE(s->Routes.empty());
  // Strings are strict: a numeric id makes the read of the whole snapshot fail.
  EXPECT_FALSE(ParseSnapshot(R"({"peers":[{"id":5}]})"));
  // Well-formed JSON, but the top level has to be an object.
  EXPECT_FALSE(ParseSnapshot("[]"));
}

}  // namespace
}  // namespace keldra::netbird
