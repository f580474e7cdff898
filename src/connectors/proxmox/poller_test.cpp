/*
 * Runs the poller against a fake Proxmox server and a test database, and checks the rows, samples,
 * live messages and connector statuses a cycle leaves behind. Most fixture tests set up the fake,
 * add a connector, call RunOnce on the test's own thread and read the database back; several then
 * advance the clock and run a second cycle to see what moves, stays or goes. One starts the loop
 * instead. The sample hand-off and the interface choice are tested apart, without fixture or
 * database.
 */
#include "connectors/proxmox/poller.h"

#include <gtest/gtest.h>

#include "cluster/hosts/entities.h"
#include "cluster/metricstream/batch.h"
#include "connectors/registry/repository.h"
#include "lib/db/database.h"
#include "metrics/registry/registry.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_proxmox.h"
#include "testing/log_lines.h"

namespace keldra::connectors::proxmox {
namespace {

using namespace std::chrono_literals;
using cluster::hosts::Host;
using keldra::testing::FakeProxmox;
using keldra::testing::FakePVEGuest;
using keldra::testing::FakePVENode;
using Json = nlohmann::json;

constexpr const char* kMAC1 = "aa:00:00:00:01:01";  // pve1's bridge
constexpr const char* kMAC2 = "aa:00:00:00:02:01";  // pve2's bridge

// The defaults exercise the poller's choices. The first interface is a bare Ethernet port, so the
// node's MAC must come from the bridge, which has the gateway. The version is padded to show that
// it gets trimmed. The newest history point lacks its counters, so the one before it counts: 1024
// bytes per second in is 1024 * 8 / 1024 = 8 kbps, and 2048 out is 16.
FakePVENode Node(std::string name, std::string mac, std::string ip) {
  return {
      .name = std::move(name),
      .network = Json::array({{{"iface", "eno1"}, {"type", "eth"}, {"hwaddr", "AA:00:00:00:00:99"}},
                              {{"iface", "vmbr0"},
                               {"type", "bridge"},
                               {"hwaddr", mac},
                               {"cidr", ip + "/24"},
                               {"gateway", "10.0.0.1"}}}),
      .status_doc = {{"pveversion", " pve-manager/8.2.4 "},
                     {"kversion", "Linux 6.8.12"},
                     {"uptime", 7200},
                     {"loadavg", {"0.10", "0.20", "0.30"}},
                     {"cpuinfo", {{"model", "EPYC"}, {"cpus", 16}}},
                     {"memory",
                      {{"total", 64ull << 30}, {"used", 16ull << 30}, {"free", 48ull << 30}}},
                     {"rootfs",
                      {{"total", 100ull << 30}, {"used", 20ull << 30}, {"free", 80ull << 30}}}},
      .rrd = Json::array({{{"time", 1}, {"netin", 1024.0}, {"netout", 2048.0}},
                          {{"time", 2}, {"netin", nullptr}}})};
}

// A running VM unless the test changes it. Zero disk use means no disk sample, and the guest agent
// lists loopback before the real address. Every VM made here reports the same address, so only
// node, id, name and MAC tell them apart.
FakePVEGuest VM(std::string node, std::int64_t vmid, std::string name, std::string mac) {
  return {.node = std::move(node),
          .vmid = vmid,
          .name = std::move(name),
          .disk = 0,
          .netin = 1000,
          .netout = 2000,
          .config = {{"net0", "virtio=" + mac + ",bridge=vmbr0"}, {"ostype", "l26"}},
          .agent_result = Json::array(
              {{{"name", "lo"},
                {"ip-addresses", {{{"ip-address-type", "ipv4"}, {"ip-address", "127.0.0.1"}}}}},
               {{"name", "eth0"},
                {"ip-addresses", {{{"ip-address-type", "ipv4"}, {"ip-address", "10.0.0.50"}}}}}})};
}

// A machine's samples are shown live and reach the other nodes as a metric batch, written on the
// wire as the stream writes every batch; names the hypervisor reports are outside text, so bytes
// that are not UTF-8 are replaced rather than stopping the poller.
TEST(SubmitSamplesTest, HandsTheSamplesOnAsAMetricBatch) {
  std::vector<std::string> sent;
  const BatchSink broadcast = [&sent](const Context&, cluster::metricstream::MetricBatchPayload b) {
    sent.push_back(cluster::metricstream::BatchFormat().Encode(b));
  };
  std::vector<std::string> shown;
  const std::function<void(std::string)> publish = [&shown](std::string m) {
    shown.push_back(std::move(m));
  };
  // The byte 0xff cannot occur in UTF-8. The literal is split because a hex escape takes in every
  // hex digit that follows, and the 1 would be read as part of it.
  Host row{.ID = 7,
           .Name =
               "vm\xff"
               "1",
           .MacAddress = "bc:24:11:00:00:01",
           .ExternalID = "proxmox:fp/qemu/100"};
  const Samples samples{.cpu = metrics::cpu::CPUMetric{.UsagePercent = 25, .Cores = 2}};
  const auto at = std::chrono::system_clock::time_point(1'700'000'000s);
  SubmitSamples(Context::Background(), {nullptr, publish, broadcast}, row, at, samples);
  ASSERT_EQ(sent.size(), 1u);
  // The bad byte comes out as the three bytes of U+FFFD, the replacement character. Only the start
  // is compared, since more cpu members follow the cores.
  EXPECT_TRUE(sent[0].starts_with(
      "{\"host_mac\":\"bc:24:11:00:00:01\",\"host_name\":\"vm\xEF\xBF\xBD"
      "1\",\"host_external_id\":\"proxmox:fp/qemu/100\",\"ts\":\"2023-11-14T22:13:20Z\","
      "\"cpu\":{\"usage_percent\":25.0,\"cores\":2,"))
      << sent[0];
  EXPECT_TRUE(nlohmann::json::accept(sent[0])) << sent[0];
  // Without a store nothing was kept, so the live message is its head alone.
  EXPECT_EQ(
      shown,
      (std::vector<std::string>{R"({"collecting_host_id":7,"timestamp":"2023-11-14T22:13:20Z"})"}));

  // A machine without a MAC address cannot be named in a batch.
  row.MacAddress.clear();
  SubmitSamples(Context::Background(), {nullptr, publish, broadcast}, row, at, samples);
  EXPECT_EQ(sent.size(), 1u);
}

class PollerTest : public keldra::testing::DatabaseTest {
 protected:
  // A skip in the base SetUp returns only from there, so it is checked before the database is
  // used. Tables come next, since the local host's row needs one, and the poller comes after the
  // repositories because it is given references to them.
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    for (const auto& t : metrics::registry::Tables()) ASSERT_TRUE(db::AutoMigrate(Db(), t));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::PendingChangesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), registry::ConnectorsTable()));
    connectors_ = registry::NewRepository(Db());
    hosts_ = cluster::hosts::NewRepository(Db(), {.clock = &clock_});
    samples_ = NewSampleStore(Db());
    // This server's own row, written before any from a connector. It is the leading 1u in the host
    // counts below.
    cluster::hosts::HostInfo self;
    self.Name = "this-server";
    self.MacAddress = "aa:ff:ff:ff:ff:01";
    ASSERT_TRUE(hosts_->UpsertLocalHost(ctx_, self));
    // Without raft the poller runs standalone, and without a detector there is no self-link. The
    // loop of this one is not started, so published_ is touched by the test's thread alone.
    poller_ = std::make_unique<Poller>(
        PollerDeps{.logger = keldra::testing::LoggerInto(lines_),
                   .connectors = *connectors_,
                   .cipher = cipher_,
                   .hosts = *hosts_,
                   .samples = samples_.get(),
                   .publish = [this](std::string m) { published_.push_back(std::move(m)); },
                   .clock = &clock_});
    fake_.SetClusterName("lab");
    fake_.SetNodes({Node("pve1", kMAC1, "10.0.0.11"), Node("pve2", kMAC2, "10.0.0.12")});
  }

  // The defaults point at the fake and carry the secret it accepts. The row is read back by its
  // fingerprint to learn the id it is stored under.
  std::uint64_t AddConnector(std::string fingerprint, std::string secret = "fake-secret",
                             std::string endpoint = "") {
    registry::Connector c{.Type = "proxmox",
                          .Endpoint = endpoint.empty() ? fake_.HTTPURL() : endpoint,
                          .TokenID = "root@pam!keldra",
                          .SecretEnc = *cipher_.Encrypt(secret),
                          .Fingerprint = fingerprint,
                          .Enabled = true};
    EXPECT_TRUE(connectors_->Upsert(ctx_, c));
    return connectors_->GetByFingerprint(ctx_, fingerprint)->ID;
  }
  std::vector<Host> Hosts() { return *hosts_->GetAllHosts(ctx_); }
  std::optional<Host> ByExternal(const std::string& id) {
    auto h = hosts_->GetHostByExternalID(ctx_, id);
    return h ? std::optional<Host>(*h) : std::nullopt;
  }
  long long Count(const std::string& table, std::uint64_t host_id) {
    long long n = 0, id = static_cast<long long>(host_id);
    (void)Db().With([&](db::Session& s) -> Status {
      s.Sql() << "SELECT COUNT(*) FROM " + table + " WHERE host_id = :id", soci::use(id, "id"),
          soci::into(n);
      return Ok();
    });
    return n;
  }
  registry::Connector Row(std::uint64_t id) { return *connectors_->GetByID(ctx_, id); }

  // Members are destroyed in reverse order, so poller_ stays below the clock, the cipher and the
  // repositories it refers to and goes before them.
  keldra::testing::FakeClock clock_;
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  registry::Cipher cipher_{[] { return std::string("cluster-secret"); }};
  FakeProxmox fake_;
  std::unique_ptr<registry::Repository> connectors_;
  std::unique_ptr<cluster::hosts::Repository> hosts_;
  std::unique_ptr<SampleStore> samples_;
  std::unique_ptr<Poller> poller_;
  std::vector<std::string> published_;
  Context ctx_ = Context::Background();
};

// The four guests take different paths through a sync: a running VM, a running container, a
// stopped VM, which gets a row but no samples, and a template, which gets neither.
TEST_P(PollerTest, TurnsNodesAndGuestsIntoHostRowsWithParentsAndSamples) {
  FakePVEGuest ct{
      .node = "pve2",
      .kind = "lxc",
      .vmid = 101,
      .name = "db",
      .disk = 1ull << 30,
      .maxdisk = 8ull << 30,
      .config = {{"net0", "name=eth0,hwaddr=BC:24:11:00:00:03,ip=dhcp"}, {"ostype", "debian"}},
      .lxc_interfaces = Json::array({{{"name", "eth0"}, {"inet", "10.0.0.60/24"}}})};
  FakePVEGuest stopped = VM("pve1", 102, "old", "AA:00:00:00:00:04");
  stopped.status = "stopped";
  FakePVEGuest tmpl = VM("pve1", 9000, "template", "AA:00:00:00:00:05");
  tmpl.template_flag = 1;
  fake_.SetGuests({VM("pve1", 100, "web", "AA:00:00:00:00:02"), ct, stopped, tmpl});
  auto id = AddConnector("cluster/lab");

  poller_->RunOnce(ctx_);
  EXPECT_EQ(Row(id).Status, "ok");
  EXPECT_NE(Row(id).LastSyncAt, registry::TimePoint{});

  auto pve1 = ByExternal("proxmox:cluster/lab/pve1");
  ASSERT_TRUE(pve1);
  EXPECT_EQ(pve1->MacAddress, kMAC1);
  EXPECT_EQ(pve1->IPv4, "10.0.0.11");
  EXPECT_EQ(pve1->HostType, "hypervisor");
  EXPECT_EQ(pve1->Platform, "proxmox");
  EXPECT_EQ(pve1->PlatformVersion, "pve-manager/8.2.4");
  EXPECT_EQ(pve1->Source, "connector");

  auto web = ByExternal("proxmox:cluster/lab/pve1/qemu/100");
  ASSERT_TRUE(web);
  // Stored in lower case, though the guest's config has it in capitals.
  EXPECT_EQ(web->MacAddress, "aa:00:00:00:00:02");
  EXPECT_EQ(web->ParentMAC, kMAC1);
  EXPECT_EQ(web->IPv4, "10.0.0.50");  // from the guest agent, loopback skipped
  EXPECT_EQ(web->HostType, "vm");
  EXPECT_EQ(web->OS, "linux");
  auto db_row = ByExternal("proxmox:cluster/lab/pve2/lxc/101");
  ASSERT_TRUE(db_row);
  EXPECT_EQ(db_row->ParentMAC, kMAC2);
  EXPECT_EQ(db_row->IPv4, "10.0.0.60");
  EXPECT_EQ(db_row->HostType, "lxc");
  EXPECT_EQ(db_row->Platform, "debian");
  EXPECT_FALSE(ByExternal("proxmox:cluster/lab/pve1/qemu/9000"));
  auto old = ByExternal("proxmox:cluster/lab/pve1/qemu/102");
  ASSERT_TRUE(old);

  // Samples: nodes and running guests; a stopped guest gets none, a VM without disk use no disk.
  EXPECT_EQ(Count("cpu_metrics", pve1->ID), 1);
  EXPECT_EQ(Count("network_metrics", pve1->ID), 1);
  EXPECT_EQ(Count("cpu_metrics", web->ID), 1);
  EXPECT_EQ(Count("disk_metrics", web->ID), 0);
  EXPECT_EQ(Count("disk_metrics", db_row->ID), 1);
  EXPECT_EQ(Count("cpu_metrics", old->ID), 0);
  EXPECT_EQ(Count("memory_metrics", old->ID), 0);
  // One message for each sampled machine: two nodes and two running guests. Nodes are synced
  // before guests, in the order listed, so the first message is pve1's.
  ASSERT_EQ(published_.size(), 4u);
  auto live = Json::parse(published_.front());
  EXPECT_EQ(live["collecting_host_id"], pve1->ID);
  EXPECT_EQ(live["cpu"]["cores"], 16);
  EXPECT_EQ(live["cpu"]["model_name"], "EPYC");
  EXPECT_DOUBLE_EQ(live["network"]["interfaces"][0]["speed_kbps_recv"].get<double>(), 8.0);

  // A second cycle writes no second row for anything.
  clock_.Advance(10s);
  poller_->RunOnce(ctx_);
  // The server itself, two nodes and three guests; the template is not among them.
  EXPECT_EQ(Hosts().size(), 1u + 2u + 3u);
}

TEST_P(PollerTest, VanishedGuestsGoAndOtherConnectorsRowsStay) {
  fake_.SetGuests({VM("pve1", 100, "web", "AA:00:00:00:00:02"),
                   VM("pve1", 103, "gone-soon", "AA:00:00:00:00:03")});
  AddConnector("cluster/lab");
  // Another connector's guest with a fingerprint that a careless prefix match would cover.
  cluster::hosts::ConnectorHostInfo other;
  other.Name = "foreign";
  other.MacAddress = "ab:00:00:00:00:01";
  // The prefix used for pruning ends in a slash, so "proxmox:cluster/lab/" does not match here;
  // without the slash this row would be removed as unseen.
  other.ExternalID = "proxmox:cluster/labX/n/qemu/1";
  ASSERT_TRUE(hosts_->UpsertConnectorHost(ctx_, other));

  poller_->RunOnce(ctx_);
  ASSERT_TRUE(ByExternal("proxmox:cluster/lab/pve1/qemu/103"));
  fake_.SetGuests(
      {VM("pve1", 100, "web", "AA:00:00:00:00:02"), VM("pve1", 104, "new", "AA:00:00:00:00:04")});
  clock_.Advance(10s);
  poller_->RunOnce(ctx_);
  EXPECT_FALSE(ByExternal("proxmox:cluster/lab/pve1/qemu/103"));
  EXPECT_TRUE(ByExternal("proxmox:cluster/lab/pve1/qemu/104"));
  EXPECT_TRUE(ByExternal("proxmox:cluster/labX/n/qemu/1"));
  EXPECT_TRUE(lines_->Has("removing host no longer present on the connector"));
}

// Renaming a node changes its external id and those of its guests, while the MACs stay. The rows
// must be found by what stayed and given the new ids, or the second cycle would write new rows and
// prune the old ones.
TEST_P(PollerTest, ARenamedNodeKeepsItsRowAndItsGuests) {
  fake_.SetNodes({Node("pve1", kMAC1, "10.0.0.11")});
  fake_.SetGuests({VM("pve1", 100, "web", "AA:00:00:00:00:02")});
  AddConnector("cluster/lab");
  poller_->RunOnce(ctx_);
  auto before = Hosts();

  fake_.SetNodes({Node("pve1-new", kMAC1, "10.0.0.11")});
  fake_.SetGuests({VM("pve1-new", 100, "web", "AA:00:00:00:00:02")});
  clock_.Advance(10s);
  poller_->RunOnce(ctx_);
  auto after = Hosts();
  ASSERT_EQ(after.size(), before.size());
  auto node = ByExternal("proxmox:cluster/lab/pve1-new");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Name, "pve1-new");
  // Relies on rows coming back in the order they were written: the local host first, then the
  // node, which is synced before its guest.
  EXPECT_EQ(node->ID, before[1].ID);
  auto web = ByExternal("proxmox:cluster/lab/pve1-new/qemu/100");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->ParentMAC, kMAC1);
  EXPECT_FALSE(ByExternal("proxmox:cluster/lab/pve1"));
}

// A node whose network cannot be read has no MAC of its own; whatever the registry stores for it,
// its row is found again by its external id, gets its samples, and its guests name it as parent.
TEST_P(PollerTest, ANodeWithoutAMACIsFoundByItsExternalID) {
  FakePVENode bare = Node("pve1", kMAC1, "10.0.0.11");
  bare.network = nullptr;  // the network read fails
  fake_.SetNodes({bare});
  fake_.SetGuests({VM("pve1", 100, "web", "AA:00:00:00:00:02")});
  AddConnector("cluster/lab");
  poller_->RunOnce(ctx_);
  auto node = ByExternal("proxmox:cluster/lab/pve1");
  ASSERT_TRUE(node);
  EXPECT_EQ(Count("cpu_metrics", node->ID), 1);
  auto web = ByExternal("proxmox:cluster/lab/pve1/qemu/100");
  ASSERT_TRUE(web);
  // Compared with the stored value, not a constant: SyncNode hands the guests the MAC of the row
  // it got back, whatever the registry put there.
  EXPECT_EQ(web->ParentMAC, node->MacAddress);
}

TEST_P(PollerTest, AClusterOfTwoHundredGuestsIsOneRowEach) {
  std::vector<FakePVEGuest> guests;
  for (int i = 0; i < 200; ++i) {
    // Room for seventeen characters and the closing zero. i stays under 256, so only the last byte
    // varies: guest 199 gets C7. Distinct MACs keep the guests from being taken for one another.
    char mac[18];
    std::snprintf(mac, sizeof mac, "AA:00:00:00:%02X:%02X", i / 256, i % 256);
    auto g = VM(i % 2 ? "pve1" : "pve2", 1000 + i, "guest-" + std::to_string(i), mac);
    g.agent_result = nullptr;  // no agent: no runtime address
    guests.push_back(std::move(g));
  }
  fake_.SetGuests(guests);
  auto id = AddConnector("cluster/lab");
  poller_->RunOnce(ctx_);
  EXPECT_EQ(Row(id).Status, "ok");
  EXPECT_EQ(Hosts().size(), 1u + 2u + 200u);
  clock_.Advance(10s);
  poller_->RunOnce(ctx_);
  EXPECT_EQ(Hosts().size(), 1u + 2u + 200u);
}

// One cycle meets five connectors, each in a different state, so the statuses also show that one
// failure does not keep the others from being synced.
TEST_P(PollerTest, FailuresSetTheConnectorStatus) {
  auto ok = AddConnector("cluster/lab");
  auto wrong_token = AddConnector("node/b@h", "not-the-secret");
  auto unreachable = AddConnector("node/c@h", "fake-secret", "http://127.0.0.1:1");
  auto sealed_elsewhere = AddConnector("node/d@h");
  {
    registry::Connector c = Row(sealed_elsewhere);
    // Sealed with another key, so the poller's cipher cannot open it and the sync ends before a
    // client is made.
    c.SecretEnc = *registry::Cipher([] { return std::string("another"); }).Encrypt("x");
    ASSERT_TRUE(connectors_->Upsert(ctx_, c));
  }
  auto disabled = AddConnector("node/e@h");
  {
    registry::Connector c = Row(disabled);
    c.Enabled = false;
    ASSERT_TRUE(connectors_->Upsert(ctx_, c));
  }
  poller_->RunOnce(ctx_);
  EXPECT_EQ(Row(ok).Status, "ok");
  EXPECT_EQ(Row(wrong_token).Status, "auth_failed");
  EXPECT_EQ(Row(wrong_token).LastError,
            "connector authentication failed: proxmox: authentication failed (401 authentication "
            "failure)");
  EXPECT_EQ(Row(unreachable).Status, "unreachable");
  EXPECT_EQ(Row(sealed_elsewhere).Status, "auth_failed");
  EXPECT_TRUE(
      Row(sealed_elsewhere).LastError.starts_with("cannot decrypt secret (JWT secret changed?): "));
  EXPECT_EQ(Row(disabled).Status, "disabled");
  EXPECT_FALSE(lines_->Has("fake-secret"));

  // Here the token is accepted but lacks the right to list resources. That ends as an
  // authentication failure too, and the error must name the PVEAuditor role.
  fake_.SetFault(FakeProxmox::Fault::kNoPrivileges, "/cluster/resources");
  auto last_sync = Row(ok).LastSyncAt;
  poller_->RunOnce(ctx_);
  EXPECT_EQ(Row(ok).Status, "auth_failed");
  EXPECT_NE(Row(ok).LastError.find("PVEAuditor"), std::string::npos);
  EXPECT_EQ(Row(ok).LastSyncAt, last_sync);
}

TEST_P(PollerTest, AgentRowsKeepTheirFactsAndOnlyGainTheLink) {
  cluster::hosts::HostInfo agent;
  agent.Name = "web";
  // The agent's row shares its MAC and its name with the VM below, so the guest lookup has
  // something to match it by even though it has no external id yet.
  agent.MacAddress = "aa:00:00:00:00:02";
  agent.HostID = "agent-web";
  agent.IPv4 = "192.168.9.9";
  ASSERT_TRUE(hosts_->UpsertHost(ctx_, agent));
  fake_.SetGuests({VM("pve1", 100, "web", "AA:00:00:00:00:02")});
  AddConnector("cluster/lab");
  poller_->RunOnce(ctx_);
  auto row = hosts_->GetHostByMacAddress(ctx_, "aa:00:00:00:00:02");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ExternalID, "proxmox:cluster/lab/pve1/qemu/100");
  EXPECT_EQ(row->ParentMAC, kMAC1);
  EXPECT_EQ(row->Source, "agent+connector");
  EXPECT_EQ(Count("cpu_metrics", row->ID), 0);  // its agent reports it
  EXPECT_EQ(Hosts().size(), 1u + 2u + 1u);
}

TEST_P(PollerTest, SyncRequestsWakeTheLoop) {
  fake_.SetNodes({Node("pve1", kMAC1, "10.0.0.11")});
  auto id = AddConnector("cluster/lab");
  // An hour's tick keeps the timer out of it: the first cycle would come after one tick, so a
  // status within seconds can only come from the sync request.
  Poller loop(PollerDeps{.logger = keldra::testing::LoggerInto(lines_),
                         .connectors = *connectors_,
                         .cipher = cipher_,
                         .hosts = *hosts_,
                         .tick = 1h});
  loop.Start();
  loop.TriggerSync();
  loop.TriggerSync();
  // The cycle runs on the loop's thread, so the test looks every 10 ms, 500 times at most, which
  // is about five seconds before it gives up.
  for (int i = 0; i < 500 && Row(id).Status != "ok"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Row(id).Status, "ok");
  loop.Stop();
}

// TEST_P bodies run only once their suite is instantiated; the plain TEST cases do without.
KELDRA_DB_TEST_SUITE(PollerTest);

TEST(PickNodeTest, GatewayBeatsAddressBeatsEthernet) {
  std::vector<NodeNetIface> ifaces = {
      {.Iface = "eno1", .Type = "eth", .HWAddr = "aa:00:00:00:00:01"},
      {.Iface = "vmbr0",
       .Type = "bridge",
       .HWAddr = "aa:00:00:00:00:02",
       .CIDR = "10.0.0.2/24",
       .Gateway = "10.0.0.1"}};
  EXPECT_EQ(PickNodeMAC(ifaces), "aa:00:00:00:00:02");
  EXPECT_EQ(PickNodeIPv4(ifaces), "10.0.0.2");
  // Without a gateway the bridge still wins, now through its address. Two bare Ethernet ports are
  // equals, so the first listed is taken.
  ifaces[1].Gateway.clear();
  ifaces.push_back({.Iface = "eno2", .Type = "eth", .HWAddr = "aa:00:00:00:00:03"});
  EXPECT_EQ(PickNodeMAC(ifaces), "aa:00:00:00:00:02");
  EXPECT_EQ(PickNodeMAC({ifaces[0], ifaces[2]}), "aa:00:00:00:00:01");
  EXPECT_EQ(PickNodeIPv4({{.Iface = "v6", .Address = "fe80::1"}}), "");

  // Scheme and port are cut off. A host name is not resolved and an IPv6 host does not count, so
  // both give an empty string.
  EXPECT_EQ(EndpointIPv4("https://10.1.1.1:8006"), "10.1.1.1");
  EXPECT_EQ(EndpointIPv4("https://pve.lan:8006"), "");
  EXPECT_EQ(EndpointIPv4("https://[fe80::1]:8006"), "");
}

}  // namespace
}  // namespace keldra::connectors::proxmox
