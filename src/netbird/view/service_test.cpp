/*
 * Runs the NetBird views against real database tables and checks the JSON they answer. Each test
 * writes connector, host, snapshot and probe rows through the stores that the service reads, then
 * asks the service. Because the service keeps no state between calls, a test can change rows or
 * the network details and ask the same instance again. The clock, site and node id are constants,
 * so ages, verdicts and even whole answers can be compared exactly.
 */
#include "netbird/view/service.h"

#include <gtest/gtest.h>

#include "cluster/hosts/entities.h"
#include "lib/base/timefmt.h"
#include "testing/db_fixture.h"

namespace keldra::netbird::view {
namespace {

using namespace std::chrono_literals;

// Both the probe store and the service get this instant as their clock, and the tests date their
// rows relative to it, so an answer never depends on when the test runs.
const Time kServiceNow = std::chrono::system_clock::from_time_t(1'800'000'000);

#include "netbird/view/service_test_answers.inc"

// Owns the stores and the service built on them. The helpers check with ASSERT, which only leaves
// the helper itself, so a test that must stop on a failed setup wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class ViewServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before the database is touched.
    if (IsSkipped()) return;
    // The tables must exist before the first test writes a row, since the helpers and the service
    // work on them directly.
    for (const auto& t : {connectors::registry::ConnectorsTable(), cluster::hosts::HostsTable(),
                          SnapshotsTable(), probe::ProbesTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    connectors_ = connectors::registry::NewRepository(Db());
    hosts_ = cluster::hosts::NewRepository(Db());
    snapshots_ = std::make_unique<netbird::Store>(&Db());
    probes_ = std::make_unique<probe::Store>(&Db(), [] { return kServiceNow; });
    // The service gets raw pointers to the stores, which the fixture keeps alive. Dependencies not
    // named here, such as PollerInfo, NodeHost, LocalPeer and Agents, stay empty, so the views
    // also run with parts missing. Designated initializers must follow the declaration order of
    // ViewDeps.
    service_ = NewService({.NetworkDetails =
                               [this](const Context&)
                                   -> Result<std::map<std::uint64_t, std::string>> {
                                 // An unset details_ plays the failing source. The lambda looks at
                                 // details_ on each call, so a test can go from failure to
                                 // documents without building a new service.
                                 if (!details_) return Fail(Error("no details table"));
                                 return *details_;
                               },
                           .Connectors = connectors_.get(),
                           .HostRepo = hosts_.get(),
                           .Store = snapshots_.get(),
                           .Probes = probes_.get(),
                           .Site = [] { return std::string("s1"); },
                           .NodeID = [] { return std::string("a"); },
                           .Now = [] { return kServiceNow; }});
  }
  // Leaves exactly one connector. An empty status skips the status update, which stands for a
  // connector that has not synced yet; any other status is stored as of one minute before the test
  // clock.
  void AddConnector(bool enabled, std::string status = "") {
    ASSERT_TRUE(connectors_->Upsert(ctx_, {.Type = std::string(connectors::registry::kTypeNetBird),
                                           .Endpoint = "https://nb.example",
                                           .Fingerprint = "netbird/nb.example",
                                           .Enabled = enabled}));
    auto rows = connectors_->List(ctx_);
    // The row is listed again to learn its ID for the status update. A test that adds connectors
    // repeatedly must delete the earlier one first.
    ASSERT_TRUE(rows && rows->size() == 1);
    if (!status.empty()) {
      ASSERT_TRUE(
          connectors_->UpdateLocalStatus(ctx_, rows->front().ID, status, "", kServiceNow - 1min));
    }
  }
  // A guest or hypervisor row as a connector writes it; its id.
  std::uint64_t AddHost(std::string name, std::string mac, std::string parent) {
    cluster::hosts::ConnectorHostInfo info;
    info.Name = std::move(name);
    info.MacAddress = std::move(mac);
    info.ParentMAC = std::move(parent);
    // Reads info.Name because the name parameter has already been moved from.
    info.ExternalID = "proxmox:x/" + info.Name;
    auto row = hosts_->UpsertConnectorHost(ctx_, info);
    EXPECT_TRUE(row.has_value());
    // A function that returns a value cannot use ASSERT, so a failed write is recorded above and
    // answered with 0.
    return row ? row->ID : 0;
  }
  // Stores the same result several times for one target as node "a" of site "s1". Repeating a
  // failure is how a test gets from a single failure to a confirmed one.
  void PutInfra(const std::string& target, bool ok, int times) {
    for (int i = 0; i < times; ++i) {
      auto [changed, st] =
          probes_->PutLocal(ctx_, "a", "s1", probe::kKindInfra, target, "e", std::nullopt,
                            {.OK = ok, .CheckedAt = kServiceNow}, kServiceNow);
      ASSERT_TRUE(st.has_value());
    }
  }

  std::unique_ptr<connectors::registry::Repository> connectors_;
  std::unique_ptr<cluster::hosts::Repository> hosts_;
  std::unique_ptr<netbird::Store> snapshots_;
  std::unique_ptr<probe::Store> probes_;
  // Declared after the stores, so it is destroyed before them and its pointers never outlive what
  // they point to.
  std::unique_ptr<Service> service_;
  // The hosts' network detail documents as their owner hands them; unreadable while unset.
  std::optional<std::map<std::uint64_t, std::string>> details_;
  Context ctx_ = Context::Background();
};

TEST_P(ViewServiceTest, HostsAreKnownByTheInterfacesOfTheirNetworkDetails) {
  const std::uint64_t a = AddHost("a", "aa:00:00:00:00:01", "");
  const std::uint64_t b = AddHost("b", "bb:00:00:00:00:01", "");
  const std::uint64_t c = AddHost("c", "cc:00:00:00:00:03", "");
  // Asks the service anew on each call, so the facts reflect the details_ set at that moment.
  auto facts_of = [&](std::uint64_t id) {
    auto all = service_->HostFactsOf(ctx_);
    EXPECT_TRUE(all) << all.error().Message();
    for (const HostFacts& f : all.value_or(std::vector<HostFacts>{})) {
      if (f.ID == id) return f;
    }
    ADD_FAILURE() << "no facts for host " << id;
    // Empty facts let the remaining comparisons run and fail instead of ending the test here.
    return HostFacts{};
  };
  using Strings = std::vector<std::string>;
  // A failing details source must not fail HostFactsOf; the host keeps the address from its own
  // row.
  EXPECT_EQ(facts_of(a).MACs, Strings{"aa:00:00:00:00:01"}) << "details unreadable: own address";

  details_ = std::map<std::uint64_t, std::string>{
      {a, R"({"interfaces":[{"mac":"aa:00:00:00:00:0b","ips":["10.0.0.1","fd00::1"]}]})"},
      // Written before the details were an object: the bare list.
      {b, R"([{"mac":"bb:00:00:00:00:02","ips":["10.0.0.2"]}])"},
      {c, "not json"}};
  HostFacts fa = facts_of(a);
  // The row's own address comes first and the interfaces from the details follow.
  EXPECT_EQ(fa.MACs, (Strings{"aa:00:00:00:00:01", "aa:00:00:00:00:0b"}));
  EXPECT_EQ(fa.IPs, (Strings{"10.0.0.1", "fd00::1"}));
  HostFacts fb = facts_of(b);
  EXPECT_EQ(fb.MACs, (Strings{"bb:00:00:00:00:01", "bb:00:00:00:00:02"}));
  EXPECT_EQ(fb.IPs, Strings{"10.0.0.2"});
  EXPECT_EQ(facts_of(c).MACs, Strings{"cc:00:00:00:00:03"}) << "a document that does not read";
}

TEST_P(ViewServiceTest, WithoutAConnectorThereIsNoAccountAndNoHealth) {
  auto account = service_->Account(ctx_);
  // Two layers are checked: the call itself succeeds, and the optional inside is empty. Having no
  // connector is an answer, not an error.
  ASSERT_TRUE(account.has_value());
  EXPECT_FALSE(account->has_value());
  auto health = service_->Health(ctx_);
  ASSERT_TRUE(health.has_value());
  EXPECT_FALSE(health->has_value());
  auto mesh = service_->Mesh(ctx_);
  ASSERT_TRUE(mesh.has_value());
  // Unlike Account and Health, Mesh still returns a document; it says configured is false and
  // leaves the connector member out.
  EXPECT_EQ((*mesh)["configured"], false);
  EXPECT_FALSE(mesh->contains("connector"));
  EXPECT_EQ(service_->AgentUpdateTarget(ctx_), "");
}

TEST_P(ViewServiceTest, AccountStatusFollowsTheConnector) {
  struct Case {
    bool enabled;
    std::string stored, want;
  };
  // Being disabled wins over a stored "ok", an enabled connector without a status is "pending",
  // and any other stored status is passed through.
  for (const auto& c : {Case{false, "ok", "disabled"}, Case{true, "", "pending"},
                        Case{true, "auth_failed", "auth_failed"}}) {
    // AddConnector insists on a single row, so the one from the previous case has to go.
    ASSERT_TRUE(Db().Exec("DELETE FROM connectors"));
    ASSERT_NO_FATAL_FAILURE(AddConnector(c.enabled, c.stored));
    auto account = service_->Account(ctx_);
    ASSERT_TRUE(account.has_value() && account->has_value());
    const auto& v = **account;
    EXPECT_EQ(v["status"], c.want) << c.stored;
    EXPECT_TRUE(v["peers"].is_array() && v["peers"].empty());
    EXPECT_EQ(v["dashboard_base"], "");
    // The sync time is null just for the case without a stored status; the disabled connector
    // still shows its last one.
    EXPECT_EQ(v["last_sync_at"].is_null(), c.stored.empty());
  }
}

TEST_P(ViewServiceTest, HealthVerdictFollowsTheWorstProblem) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, bool, int>> results;  // target, ok, times
    std::string overall;
  };
  // One failure of a target only degrades the verdict, two make it "down". In the last case signal
  // failed once and stun twice, and the worse of the two decides.
  const std::vector<Case> cases = {
      {"all up", {{"signal", true, 1}, {"stun", true, 1}}, "ok"},
      {"one failure", {{"signal", true, 1}, {"stun", false, 1}}, "degraded"},
      {"confirmed failure", {{"signal", false, 1}, {"stun", false, 2}}, "down"},
  };
  ASSERT_NO_FATAL_FAILURE(AddConnector(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures add up across results, so rows left from the previous case would change this
    // verdict.
    ASSERT_TRUE(Db().Exec("DELETE FROM netbird_probes"));
    for (const auto& [target, ok, times] : c.results) PutInfra(target, ok, times);
    auto health = service_->Health(ctx_);
    ASSERT_TRUE(health.has_value() && health->has_value());
    const auto& v = **health;
    EXPECT_EQ(v["configured"], true);
    EXPECT_EQ(v["overall"], c.overall) << v["problems"].dump();
    EXPECT_TRUE(v["services"].is_array() && v["services"].empty()) << "no snapshot yet";
    // Checks are grouped by node, and only node "a" reported. Repeated results share one check: in
    // the last case three results give two checks.
    ASSERT_EQ(v["infra"].size(), 1u);
    EXPECT_EQ(v["infra"][0]["checks"].size(), c.results.size());
  }
  // Works on the probe rows the last case left behind. The connector is "pending" because it was
  // added without a status.
  auto mesh = service_->Mesh(ctx_);
  ASSERT_TRUE(mesh.has_value());
  EXPECT_EQ((*mesh)["connector"]["status"], "pending");
  ASSERT_EQ((*mesh)["connector"]["nodes"].size(), 1u);
  EXPECT_EQ((*mesh)["connector"]["nodes"][0]["host_id"], 1);
  EXPECT_EQ((*mesh)["connector"]["nodes"][0]["probes_at"], FormatRFC3339(kServiceNow));
}

TEST_P(ViewServiceTest, AHypervisorWithoutAPeerShowsItsGuestsPeers) {
  ASSERT_NO_FATAL_FAILURE(AddConnector(true, "ok"));
  std::uint64_t pve = AddHost("pve", "aa:00:00:00:00:01", "");
  // The parent address is in upper case here and in lower case for db, so both guests are found
  // only if case is ignored when linking them to pve.
  std::uint64_t web = AddHost("web", "aa:00:00:00:00:02", "AA:00:00:00:00:01");
  std::uint64_t db = AddHost("db", "aa:00:00:00:00:03", "aa:00:00:00:00:01");
  Snapshot snap{.Connector = "netbird/nb.example",
                .Endpoint = "https://nb.example",
                .UpdatedAt = kServiceNow - 1min};
  // Each peer carries the address of one guest and none carries that of pve, so pve can only show
  // peers through its guests.
  snap.Peers = {{.ID = "p-web",
                 .Name = "web",
                 .IP = "100.64.0.2",
                 .Connected = true,
                 .LastSeen = kServiceNow,
                 .MACs = {"aa:00:00:00:00:02"}},
                {.ID = "p-db",
                 .Name = "db",
                 .IP = "100.64.0.3",
                 .Connected = false,
                 .LastSeen = kServiceNow - 1h,
                 .MACs = {"aa:00:00:00:00:03"}}};
  auto put = snapshots_->Put(ctx_, snap);
  ASSERT_TRUE(put.has_value()) << put.error().Message();

  auto state = service_->PeerState(ctx_, pve);
  ASSERT_TRUE(state.has_value() && state->has_value());
  const auto& v = **state;
  EXPECT_TRUE(v["peer"].is_null());
  EXPECT_TRUE(v["peers"].empty());
  ASSERT_EQ(v["guests"].size(), 2u) << v.dump();
  // Guests come in the order they were added; by name, db would be first.
  EXPECT_EQ(v["guests"][0]["host_id"], web);
  EXPECT_EQ(v["guests"][0]["state"], "ok");
  EXPECT_EQ(v["guests"][1]["host_id"], db);
  EXPECT_EQ(v["guests"][1]["state"], "offline");

  auto badges = service_->Badges(ctx_);
  ASSERT_TRUE(badges.has_value());
  // Badges go only to hosts that have a peer themselves; guests' peers do not earn the hypervisor
  // one.
  EXPECT_EQ(badges->size(), 2u);
  EXPECT_EQ(badges->at(db)["peer_name"], "db");
  EXPECT_FALSE(badges->contains(pve));
  // A machine that knows nothing of the mesh has no peer state.
  EXPECT_FALSE(service_->PeerState(ctx_, 4242)->has_value());
}

// The views answer the dashboard and other tools: every answer of one rich account is pinned
// whole, so that a change of member order or form shows here.
TEST_P(ViewServiceTest, AnswersArePinned) {
  ASSERT_NO_FATAL_FAILURE(AddConnector(true, "ok"));
  std::uint64_t pve = AddHost("pve", "aa:00:00:00:00:01", "");
  std::uint64_t web = AddHost("web", "aa:00:00:00:00:02", "aa:00:00:00:00:01");
  Snapshot snap{.Connector = "netbird/nb.example",
                .Endpoint = "https://nb.example",
                .UpdatedAt = kServiceNow - 1min};
  // One peer has nearly every field filled and the other leaves many out, so the text covers both
  // full and absent values.
  snap.Peers = {{.ID = "p-web",
                 .Name = "web",
                 .Hostname = "web-1",
                 .IP = "100.64.0.2",
                 .DNSLabel = "web.netbird.cloud",
                 .Connected = true,
                 .LastSeen = kServiceNow,
                 .Version = "0.30.1",
                 .OS = "linux",
                 .Groups = {{"g1", ""}},
                 .MACs = {"aa:00:00:00:00:02"}},
                {.ID = "p-pve",
                 .Name = "pve",
                 .IP = "100.64.0.1",
                 .Connected = false,
                 .LastSeen = kServiceNow - 1h,
                 .Version = "0.29.0",
                 .MACs = {"aa:00:00:00:00:01"}}};
  snap.Groups = {{"g1", "servers", 1, {"p-web"}}};
  // The nested values are positional, so a member inserted into one of these types shifts what
  // follows it. The ids refer to each other: p-web and g1 are the peer and group above.
  snap.Networks = {{"n1",
                    "lan",
                    "office",
                    {{"r1", "p-web", {"g1"}, 100, true, true}},
                    2,
                    {{"res1", "db", "host", "10.0.0.2/32", true}},
                    false}};
  snap.Routes = {{"rt1", "net", "0.0.0.0/0", {}, "p-pve", {}, 9999, true, true}};
  snap.Policies = {{"pol1", "default", true, {{{"servers"}, {"servers"}, "tcp", {"22"}}}}};
  snap.Services = {{"s1",
                    "app",
                    "app.example",
                    "http",
                    443,
                    true,
                    "sso",
                    "active",
                    {{"", 8080, "http", true, "peer", "p-web"}}}};
  snap.ServicesAvailable = true;
  ASSERT_TRUE(snapshots_->Put(ctx_, snap).has_value());
  PutInfra("signal", true, 1);
  // A second node of the same site reports a failing service, so health combines two nodes. The
  // domain equals that of the service in the snapshot, and the failure count is given directly
  // instead of being built up by repeated results.
  ASSERT_TRUE(probes_->Replace(ctx_, {.Node = "b",
                                      .Site = "s1",
                                      .At = kServiceNow,
                                      .Services = {{.Domain = "app.example",
                                                    .URL = "https://app.example",
                                                    .Mode = "http",
                                                    .Auth = "sso",
                                                    .Value = {.OK = false,
                                                              .Status = 502,
                                                              .Error = "bad gateway",
                                                              .CheckedAt = kServiceNow,
                                                              .Failures = 2}}}}));

  auto account = service_->Account(ctx_);
  ASSERT_TRUE(account.has_value() && account->has_value());
  auto health = service_->Health(ctx_);
  ASSERT_TRUE(health.has_value() && health->has_value());
  auto badges = service_->Badges(ctx_);
  ASSERT_TRUE(badges.has_value());
  auto peer = service_->PeerState(ctx_, web);
  ASSERT_TRUE(peer.has_value() && peer->has_value());
  auto guests = service_->PeerState(ctx_, pve);
  ASSERT_TRUE(guests.has_value() && guests->has_value());
  auto mesh = service_->Mesh(ctx_);
  ASSERT_TRUE(mesh.has_value());
  // ordered_json dumps members in insertion order, which makes a changed order visible. The badges
  // come from a std::map and so always appear by ascending host id.
  std::string all = (**account).dump() + "\n" + (**health).dump() + "\n";
  for (const auto& [id, badge] : *badges) all += std::to_string(id) + " " + badge.dump() + "\n";
  all += (**peer).dump() + "\n" + (**guests).dump() + "\n" + mesh->dump() + "\n";
  EXPECT_EQ(all, kPinnedAnswers);
}

// TEST_P cases run only for the parameters their suite is instantiated with, so the suite has to
// be named here.
KELDRA_DB_TEST_SUITE(ViewServiceTest);

}  // namespace
}  // namespace keldra::netbird::view
