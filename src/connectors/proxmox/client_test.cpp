#include "connectors/proxmox/client.h"

#include <gtest/gtest.h>

#include "connectors/proxmox/prober.h"
#include "testing/fake_proxmox.h"

namespace keldra::connectors::proxmox {
namespace {

using namespace std::chrono_literals;
using keldra::testing::FakeProxmox;
using keldra::testing::FakePVEGuest;
using keldra::testing::FakePVENode;
using Json = nlohmann::json;

constexpr const char* kToken = "root@pam!keldra";
constexpr const char* kSecret = "fake-secret";

TEST(ParsersTest, MACsAddressesAndOSTypes) {
  EXPECT_EQ(NormalizeMAC(" AA:BB:CC:DD:EE:0F "), "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(NormalizeMAC("aa.bb.cc.dd.ee.ff"), "");
  EXPECT_EQ(NormalizeMAC("aa:bb:cc:dd:eeXff0"), "");

  EXPECT_EQ(ParseIPv4("10.0.0.5/24"), "10.0.0.5");
  EXPECT_EQ(ParseIPv4("::ffff:10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(ParseIPv4("dhcp"), "");
  EXPECT_EQ(ParseIPv4("fe80::1"), "");

  Json vm = {{"net0", "virtio=AA:BB:CC:00:00:01,bridge=vmbr0,firewall=1"},
             {"net1", "e1000=aa:bb:cc:00:00:02,bridge=vmbr1"},
             {"ipconfig0", "ip=10.0.0.9/24"},
             {"smbios1", "uuid=ABCDEF01-2345-6789-ABCD-EF0123456789,manufacturer=x"},
             {"ostype", "l26"},
             {"netx", 5}};
  auto macs = ConfigMACs(vm);
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<std::string>{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}));
  EXPECT_EQ(SMBIOSUUID(vm), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(ConfigIPv4(vm), "");  // "ip" is read from network definitions only

  Json ct = {{"net0", "name=eth0,hwaddr=BC:24:11:00:00:03,ip=127.0.0.2/8,bridge=vmbr0"}};
  EXPECT_EQ(ConfigMACs(ct), std::vector<std::string>{"bc:24:11:00:00:03"});
  EXPECT_EQ(ConfigIPv4(ct), "127.0.0.2");
  EXPECT_EQ(ConfigIPv4(Json{{"net0", "name=eth0,ip=dhcp"}}), "");

  EXPECT_EQ(FirstLXCIPv4({{"lo", "", "127.0.0.1/8", ""},
                          {"eth0", "", "127.0.0.5/8", ""},
                          {"eth1", "", "10.1.2.3/24", ""}}),
            "10.1.2.3");

  struct Case {
    const char* in;
    OSInfo want;
  };
  for (const auto& c : std::vector<Case>{{" L26 ", {"linux", "linux", "linux"}},
                                         {"win11", {"windows", "win11", "windows"}},
                                         {"wxp", {"windows", "wxp", "windows"}},
                                         {"other", {"other", "other", ""}},
                                         {"freebsd", {"linux", "freebsd", "linux"}},
                                         {"", {}}}) {
    EXPECT_EQ(OSTypeInfo(c.in), c.want) << c.in;
  }

  NodeStatus strings{.LoadAvg = Json::array({"0.5", "1.25", "2", "9"})};
  NodeStatus numbers{.LoadAvg = Json::array({0.5, 1.25, 2})};
  EXPECT_EQ(LoadAvgFloats(strings), LoadAvgFloats(numbers));
  EXPECT_EQ(LoadAvgFloats(NodeStatus{}), (std::array<double, 3>{0, 0, 0}));
}

TEST(ClientTest, RefusesEndpointsItMustNotTalkTo) {
  for (const char* bad : {"pve:8006", "ftp://pve/", "file:///etc/passwd", "", "https://"}) {
    auto c = Client::New(bad, kToken, kSecret, false);
    ASSERT_FALSE(c) << bad;
    EXPECT_NE(c.error().Message().find("proxmox: invalid endpoint"), std::string::npos) << bad;
  }
  auto with_password = Client::New("https://root:hunter2@pve:8006", kToken, kSecret, false);
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().Message().find("hunter2"), std::string::npos);
  EXPECT_EQ(Client::New(" https://pve:8006/ ", kToken, kSecret, false)->Base(), "https://pve:8006");
}

TEST(ClientTest, EscapesRemoteNamesBeforeTheyEnterAPath) {
  EXPECT_EQ(EscapeSegment("pve 1/x"), "pve%201%2Fx");
  EXPECT_EQ(EscapeSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapeSegment("."), "%2E");
  EXPECT_EQ(EscapeSegment("node.lan"), "node.lan");

  FakeProxmox fake;
  fake.SetNodes({{.name = "pve 1/x", .status_doc = Json{{"pveversion", "x"}}},
                 {.name = "..", .status_doc = Json{{"pveversion", "dots"}}}});
  auto c = Client::New(fake.HTTPURL(), kToken, kSecret, false);
  ASSERT_TRUE(c);
  auto st = c->GetNodeStatus(Context::Background(), "pve 1/x");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->PVEVersion, "x");
  auto dots = c->GetNodeStatus(Context::Background(), "..");
  ASSERT_TRUE(dots) << dots.error().Message();
  EXPECT_EQ(dots->PVEVersion, "dots");
  EXPECT_EQ(fake.Requests().back(), "/api2/json/nodes/%2E%2E/status");
}

// Each way a hypervisor can answer badly, and what the client makes of it.
TEST(ClientTest, FailedAnswers) {
  FakeProxmox fake;
  fake.SetNodes({{.name = "pve"}});
  struct Case {
    const char* name;
    FakeProxmox::Fault fault;
    std::string want;  // a piece of the error
    bool auth;
  };
  std::vector<Case> cases = {
      {"refused token", FakeProxmox::Fault::kUnauthorized,
       "proxmox: authentication failed (401 authentication failure)", true},
      {"no privileges", FakeProxmox::Fault::kNoPrivileges,
       "(403 Permission check failed (/, Sys.Audit))", true},
      {"server error", FakeProxmox::Fault::kServerError,
       "proxmox: GET /version: 500 Internal Server Error: <html><body>xxx", false},
      {"malformed", FakeProxmox::Fault::kMalformed, "proxmox: GET /version: decode:", false},
      {"html page", FakeProxmox::Fault::kHTML, "proxmox: GET /version: decode:", false},
      {"50 MB answer", FakeProxmox::Fault::kHuge, "larger than", false},
  };
  auto c = Client::New(fake.HTTPSURL(), kToken, kSecret, /*skip_tls_verify=*/true);
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    fake.SetFault(tc.fault);
    auto v = c->Version(Context::Background());
    ASSERT_FALSE(v) << tc.name;
    EXPECT_NE(v.error().Message().find(tc.want), std::string::npos)
        << tc.name << ": " << v.error().Message().substr(0, 300);
    EXPECT_EQ(v.error().Detail<AuthError>() != nullptr, tc.auth) << tc.name;
    EXPECT_LE(v.error().Message().size(), 700u) << tc.name;
  }

  fake.SetFault(FakeProxmox::Fault::kHang);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto hung = c->Version(ctx);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().Message().find("proxmox: GET /version:"), std::string::npos);
  fake.SetFault(FakeProxmox::Fault::kNone);
}

TEST(ClientTest, VerifiesCertificatesUnlessToldNotTo) {
  FakeProxmox fake;
  fake.SetNodes({{.name = "pve"}});
  auto strict = Client::New(fake.HTTPSURL(), kToken, kSecret, false);
  ASSERT_FALSE(strict->Version(Context::Background()));
  auto trusting = Client::New(fake.HTTPSURL(), kToken, kSecret, true);
  auto v = trusting->Version(Context::Background());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "8.2.4");
  auto wrong = Client::New(fake.HTTPSURL(), kToken, "other", true);
  EXPECT_NE(wrong->Version(Context::Background()).error().Detail<AuthError>(), nullptr);
}

TEST(ProberTest, NamesTheSystemAndCountsGuests) {
  FakeProxmox fake;
  fake.SetNodes({{.name = "pve2"}, {.name = "pve1"}});
  fake.SetGuests({
      {.node = "pve1",
       .vmid = 100,
       .name = "web",
       .config = {{"net0", "virtio=AA:00:00:00:00:01"},
                  {"net1", "virtio=AA:00:00:00:00:02"},
                  {"smbios1", "uuid=U-1"}}},
      {.node = "pve2",
       .kind = "lxc",
       .vmid = 101,
       .name = "db",
       .config = {{"net0", "name=eth0,hwaddr=AA:00:00:00:00:03"}}},
      {.node = "pve2",
       .vmid = 9000,
       .name = "tmpl",
       .template_flag = 1,
       .config = {{"net0", "virtio=AA:00:00:00:00:09"}}},
  });
  Prober prober;
  auto single = prober.Probe(Context::Background(), fake.HTTPURL() + "/", kToken, kSecret, false);
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(single->ClusterName, "node/pve2");
  EXPECT_EQ(single->Fingerprint, "node/pve2@127.0.0.1:" + std::to_string(fake.Port()));
  EXPECT_EQ(single->Nodes, (std::vector<std::string>{"pve1", "pve2"}));
  EXPECT_EQ(single->GuestCount, 2);
  EXPECT_EQ(single->GuestMACs.size(), 3u);
  EXPECT_EQ(single->GuestUUIDs, std::vector<std::string>{"u-1"});
  EXPECT_EQ(single->Version, "8.2.4");

  fake.SetClusterName("lab");
  auto cluster = prober.Probe(Context::Background(), fake.HTTPURL(), kToken, kSecret, false);
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->Fingerprint, "cluster/lab");
  EXPECT_EQ(cluster->ClusterName, "cluster/lab");

  fake.SetNodes({});
  fake.SetClusterName("");
  EXPECT_EQ(
      prober.Probe(Context::Background(), fake.HTTPURL(), kToken, kSecret, false).error().Message(),
      "proxmox: /cluster/status returned no node — token lacks Sys.Audit?");
}

TEST(ProberTest, RefusedTokensWrapTheSharedErrorWithTheRightHint) {
  FakeProxmox fake;
  fake.SetNodes({{.name = "pve"}});
  Prober prober;
  fake.SetFault(FakeProxmox::Fault::kUnauthorized);
  auto refused = prober.Probe(Context::Background(), fake.HTTPURL(), kToken, kSecret, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrAuthFailed));
  EXPECT_EQ(refused.error().Message(),
            "connector authentication failed: proxmox: authentication failed (401 authentication "
            "failure)");

  fake.SetFault(FakeProxmox::Fault::kNoPrivileges, "/cluster");
  auto bare = prober.Probe(Context::Background(), fake.HTTPURL(), kToken, kSecret, false);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Is(kErrAuthFailed));
  const std::string& m = bare.error().Message();
  EXPECT_NE(m.find("pveum acl modify / -token 'root@pam!keldra' -role PVEAuditor\n"),
            std::string::npos);
  EXPECT_NE(m.find("token root@pam!keldra, role PVEAuditor"), std::string::npos);
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 2);

  fake.SetFault(FakeProxmox::Fault::kNone);
  auto unreachable =
      prober.Probe(Context::Background(), "http://127.0.0.1:1", kToken, kSecret, false);
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().Is(kErrAuthFailed));
}

}  // namespace
}  // namespace keldra::connectors::proxmox
