#include "connectors/proxmox/client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "connectors/proxmox/prober.h"
#include "lib/httpclient/httpclient.h"
#include "testing/fake_proxmox.h"
#include "testing/loopback_server.h"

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
       "proxmox: GET /version: the server answered HTTP 500", false},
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
    EXPECT_EQ(v.error().Message().find("<html>"), std::string::npos)
        << tc.name << ": the remote body is never quoted";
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

// A hypervisor that answers each path with the "data" it is given.
class CannedAPI {
 public:
  CannedAPI()
      : server_([this](http::Request& req, http::Response& resp) {
          std::lock_guard lock(mu_);
          auto it = answers_.find(req.path);
          if (it == answers_.end()) return resp.SetText(404, "");
          resp.SetJSON(200, Json{{"data", it->second}}.dump());
        }) {}
  void Answer(const std::string& path, Json data) {
    std::lock_guard lock(mu_);
    answers_["/api2/json" + path] = std::move(data);
  }
  Client Connect() const {
    return *Client::New("http://127.0.0.1:" + std::to_string(server_.Port()), kToken, kSecret,
                        false);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Json> answers_;
  keldra::testing::LoopbackServer server_;
};

// The API sends numbers as text and booleans as 0/1, and not always the same way between
// versions: what each answer's reader makes of the awkward values it has been seen to send.
TEST(ClientTest, ReadsNumbersAsTextAndTakesWhatItCanOfOddAnswers) {
  CannedAPI api;
  const Context ctx = Context::Background();
  const Client c = api.Connect();

  api.Answer("/cluster/resources", Json::parse(R"([
      {"type": "qemu", "node": "n1", "vmid": "101", "name": "web", "status": "running",
       "template": 0, "cpu": "0.25", "maxcpu": 4, "mem": "1024", "maxmem": " 2048",
       "disk": 1.9e3, "maxdisk": "-3", "uptime": "12abc", "netin": 18446744073709551615,
       "netout": -5},
      {"type": 7, "vmid": 102.7, "name": null, "template": true, "cpu": "abc", "maxcpu": "0x10",
       "mem": "1e3", "uptime": 12.9, "netin": "7.9", "netout": false},
      "not an object",
      {"vmid": -4, "mem": 3.5, "uptime": "  -8", "cpu": [1]}])"));
  auto res = c.ClusterResources(ctx);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->size(), 3u);
  const Resource& a = (*res)[0];
  EXPECT_EQ(a.Type, "qemu");
  EXPECT_EQ(a.Node, "n1");
  EXPECT_EQ(a.VMID, 101);
  EXPECT_EQ(a.Name, "web");
  EXPECT_EQ(a.Status, "running");
  EXPECT_EQ(a.Template, 0);
  EXPECT_EQ(a.CPU, 0.25);
  EXPECT_EQ(a.MaxCPU, 4);
  EXPECT_EQ(a.Mem, 1024u);
  EXPECT_EQ(a.MaxMem, 2048u);
  EXPECT_EQ(a.Disk, 1900u);
  EXPECT_EQ(a.MaxDisk, 0u);
  EXPECT_EQ(a.Uptime, 12);
  EXPECT_EQ(a.NetIn, 18446744073709551615u);
  EXPECT_EQ(a.NetOut, 0u);
  const Resource& b = (*res)[1];
  EXPECT_EQ(b.Type, "");
  EXPECT_EQ(b.VMID, 102);
  EXPECT_EQ(b.Name, "");
  EXPECT_EQ(b.Template, 0);
  EXPECT_EQ(b.CPU, 0);
  EXPECT_EQ(b.MaxCPU, 16);
  EXPECT_EQ(b.Mem, 1000u);
  EXPECT_EQ(b.Uptime, 12);
  EXPECT_EQ(b.NetIn, 7u);
  EXPECT_EQ(b.NetOut, 0u);
  const Resource& d = (*res)[2];
  EXPECT_EQ(d.VMID, -4);
  EXPECT_EQ(d.Mem, 3u);
  EXPECT_EQ(d.Uptime, -8);
  EXPECT_EQ(d.CPU, 0);

  api.Answer("/cluster/status", Json::parse(R"([
      {"type": "cluster", "name": "lab", "nodeid": 0, "online": 1},
      {"type": "node", "name": "n1", "nodeid": "2", "ip": "10.0.0.1", "online": "1",
       "local": true},
      null])"));
  auto status = c.ClusterStatus(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].Name, "lab");
  EXPECT_EQ((*status)[0].Online, 1);
  EXPECT_EQ((*status)[1].NodeID, 2);
  EXPECT_EQ((*status)[1].IP, "10.0.0.1");
  EXPECT_EQ((*status)[1].Online, 1);
  EXPECT_EQ((*status)[1].Local, 0);

  api.Answer("/nodes/n1/status", Json::parse(R"({
      "pveversion": "pve-manager/8.2.4", "kversion": 6, "uptime": "3600",
      "loadavg": ["0.5", "1.25", "2"], "cpuinfo": {"model": "Xeon", "cpus": "8"},
      "memory": {"total": "100", "used": 40.5, "free": "x"}, "rootfs": "not an object"})"));
  auto node = c.GetNodeStatus(ctx, "n1");
  ASSERT_TRUE(node) << node.error().Message();
  EXPECT_EQ(node->PVEVersion, "pve-manager/8.2.4");
  EXPECT_EQ(node->KVersion, "");
  EXPECT_EQ(node->Uptime, 3600);
  EXPECT_EQ(LoadAvgFloats(*node), (std::array<double, 3>{0.5, 1.25, 2}));
  EXPECT_EQ(node->Processors.Model, "Xeon");
  EXPECT_EQ(node->Processors.CPUs, 8);
  EXPECT_EQ(node->Memory.Total, 100u);
  EXPECT_EQ(node->Memory.Used, 40u);
  EXPECT_EQ(node->Memory.Free, 0u);
  EXPECT_EQ(node->RootFS.Total, 0u);

  api.Answer("/nodes/n2/status", Json::parse(R"({"loadavg": "1.0", "cpuinfo": [1]})"));
  auto odd = c.GetNodeStatus(ctx, "n2");
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_EQ(odd->LoadAvg, Json::array());
  EXPECT_EQ(odd->Processors.Model, "");
  api.Answer("/nodes/n3/status", Json::array({1}));
  auto list = c.GetNodeStatus(ctx, "n3");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->PVEVersion, "");

  api.Answer("/nodes/n1/network", Json::parse(R"([
      {"iface": "vmbr0", "type": "bridge", "address": "10.0.0.1", "cidr": "10.0.0.1/24",
       "gateway": "10.0.0.254", "active": "1", "hwaddr": 5}])"));
  auto net = c.NodeNetwork(ctx, "n1");
  ASSERT_TRUE(net) << net.error().Message();
  ASSERT_EQ(net->size(), 1u);
  EXPECT_EQ((*net)[0].Iface, "vmbr0");
  EXPECT_EQ((*net)[0].CIDR, "10.0.0.1/24");
  EXPECT_EQ((*net)[0].Gateway, "10.0.0.254");
  EXPECT_EQ((*net)[0].Active, 1);
  EXPECT_EQ((*net)[0].HWAddr, "");

  api.Answer("/nodes/n1/rrddata", Json::parse(R"([
      {"time": 60, "netin": 10.5, "netout": "20"},
      {"time": "120", "netin": null, "netout": "x"},
      {"time": 180.5, "netin": "3abc"}])"));
  auto rrd = c.NodeRRDData(ctx, "n1");
  ASSERT_TRUE(rrd) << rrd.error().Message();
  ASSERT_EQ(rrd->size(), 3u);
  EXPECT_EQ((*rrd)[0].Time, 60);
  EXPECT_EQ((*rrd)[0].NetIn, 10.5);
  EXPECT_EQ((*rrd)[0].NetOut, 20);
  EXPECT_EQ((*rrd)[1].Time, 120);
  EXPECT_EQ((*rrd)[1].NetIn, std::nullopt);
  EXPECT_EQ((*rrd)[1].NetOut, std::nullopt);
  EXPECT_EQ((*rrd)[2].Time, 180);
  EXPECT_EQ((*rrd)[2].NetIn, 3);
  EXPECT_EQ((*rrd)[2].NetOut, std::nullopt);

  api.Answer("/nodes/n1/lxc/101/interfaces", Json::parse(R"([
      {"name": "eth0", "hwaddr": "AA:BB:CC:00:00:01", "inet": "10.0.0.5/24", "inet6": 6}])"));
  auto lxc = c.LXCInterfaces(ctx, "n1", 101);
  ASSERT_TRUE(lxc) << lxc.error().Message();
  ASSERT_EQ(lxc->size(), 1u);
  EXPECT_EQ((*lxc)[0].Name, "eth0");
  EXPECT_EQ((*lxc)[0].HWAddr, "AA:BB:CC:00:00:01");
  EXPECT_EQ((*lxc)[0].Inet, "10.0.0.5/24");
  EXPECT_EQ((*lxc)[0].Inet6, "");

  api.Answer("/nodes/n1/qemu/101/agent/network-get-interfaces", Json::parse(R"({"result": [
      {"name": "lo", "ip-addresses": [{"ip-address-type": "ipv4", "ip-address": "10.9.9.9"}]},
      {"name": "eth0", "ip-addresses": [
          {"ip-address-type": "IPv4", "ip-address": "10.0.0.7"},
          {"ip-address-type": "ipv6", "ip-address": "fe80::1"},
          {"ip-address-type": "ipv4", "ip-address": "127.0.0.1"},
          "x",
          {"ip-address-type": "ipv4", "ip-address": 5},
          {"ip-address-type": "ipv4", "ip-address": "::ffff:10.0.0.8"}]},
      {"name": 3, "ip-addresses": [{"ip-address-type": "ipv4", "ip-address": "10.0.0.9"}]},
      {"name": "eth1", "ip-addresses": {"ip-address-type": "ipv4"}},
      7]})"));
  auto agent = c.GuestAgentInterfaces(ctx, "n1", 101);
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ(*agent, (std::vector<std::string>{"10.0.0.7", "10.0.0.8", "10.0.0.9"}));
  api.Answer("/nodes/n1/qemu/102/agent/network-get-interfaces", Json{{"result", "none"}});
  EXPECT_EQ(c.GuestAgentInterfaces(ctx, "n1", 102).value(), std::vector<std::string>{});

  api.Answer("/version", Json{{"version", 8}});
  EXPECT_EQ(c.Version(ctx).value(), "");
  api.Answer("/version", Json{{"version", "8.2.4"}, {"release", "8.2"}});
  EXPECT_EQ(c.Version(ctx).value(), "8.2.4");
  api.Answer("/version", Json::array({"8.2.4"}));
  EXPECT_EQ(c.Version(ctx).value(), "");

  api.Answer("/cluster/resources", nullptr);
  EXPECT_EQ(c.ClusterResources(ctx).value().size(), 0u);
  api.Answer("/cluster/resources", Json::object());
  EXPECT_EQ(c.ClusterResources(ctx).error().Message(),
            "proxmox: GET /cluster/resources: decode: data is not a list");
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
  EXPECT_TRUE(refused.error().Is(registry::kErrAuthFailed));
  EXPECT_EQ(refused.error().Message(),
            "connector authentication failed: proxmox: authentication failed (401 authentication "
            "failure)");

  fake.SetFault(FakeProxmox::Fault::kNoPrivileges, "/cluster");
  auto bare = prober.Probe(Context::Background(), fake.HTTPURL(), kToken, kSecret, false);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Is(registry::kErrAuthFailed));
  const std::string& m = bare.error().Message();
  EXPECT_NE(m.find("pveum acl modify / -token 'root@pam!keldra' -role PVEAuditor\n"),
            std::string::npos);
  EXPECT_NE(m.find("token root@pam!keldra, role PVEAuditor"), std::string::npos);
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 2);

  fake.SetFault(FakeProxmox::Fault::kNone);
  auto unreachable =
      prober.Probe(Context::Background(), "http://127.0.0.1:1", kToken, kSecret, false);
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().Is(registry::kErrAuthFailed));
  EXPECT_TRUE(unreachable.error().Is(registry::kErrUnreachable));

  // The metadata service, in any spelling, is refused before a byte is sent.
  for (const char* endpoint :
       {"http://169.254.169.254", "https://2852039166:8006", "https://[fd00:ec2::254]:8006"}) {
    auto refused = prober.Probe(Context::Background(), endpoint, kToken, kSecret, false);
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_TRUE(refused.error().Is(httpclient::kErrAddressRefused))
        << endpoint << ": " << refused.error().Message();
  }
}

}  // namespace
}  // namespace keldra::connectors::proxmox
