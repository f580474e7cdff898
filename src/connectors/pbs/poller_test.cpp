/*
 * Runs the poller against a fake backup server and real repositories on a test database, with a
 * fake clock. The fixture fills the server with two datastores and two tasks; a test adds
 * connectors, calls RunOnce directly instead of starting the loop, and then checks the connector
 * status, the host rows, the stored detail and the batches caught from the broadcast sink. The
 * HTTP handler is called in process, on top of the same poller. Expected values in the tests
 * follow from the numbers in SetUp, so the two have to change together.
 */
#include "connectors/pbs/poller.h"

#include <gtest/gtest.h>

#include "connectors/pbs/handler.h"
#include "connectors/registry/repository.h"
#include "lib/db/database.h"
#include "metrics/registry/registry.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_pbs.h"
#include "testing/log_lines.h"

namespace keldra::connectors::pbs {
namespace {

using cluster::hosts::Host;
using keldra::testing::FakePBS;
using keldra::testing::FakePBSDatastore;
using Json = nlohmann::json;

class PollerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to leave by
    // itself before it touches the database.
    if (IsSkipped()) return;
    for (const auto& t : metrics::registry::Tables()) ASSERT_TRUE(db::AutoMigrate(Db(), t));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::PendingChangesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), registry::ConnectorsTable()));
    connectors_ = registry::NewRepository(Db());
    hosts_ = cluster::hosts::NewRepository(Db(), {.clock = &clock_});
    samples_ = proxmox::NewSampleStore(Db());
    details_ = std::make_unique<metrics::detail::Store>(&Db(), clock_);
    // Puts a row in the hosts table that is not a backup server, so tests pick out the server's
    // row by external id.
    cluster::hosts::HostInfo self;
    self.Name = "this-server";
    self.MacAddress = "aa:ff:ff:ff:ff:01";
    ASSERT_TRUE(hosts_->UpsertLocalHost(ctx_, self));
    // No replicator, ownership rule or leader check is given, so the poller runs standalone.
    poller_ = std::make_unique<Poller>(PollerDeps{
        .logger = keldra::testing::LoggerInto(lines_),
        .connectors = *connectors_,
        .cipher = cipher_,
        .hosts = *hosts_,
        .samples = samples_.get(),
        // The batch as it goes on the wire, with the poller's own member.
        .broadcast =
            [this](const Context&, cluster::metricstream::MetricBatchPayload b) {
              // Parsed back from the encoded text, so the tests check wire names such as
              // "host_external_id".
              auto j =
                  nlohmann::ordered_json::parse(cluster::metricstream::BatchFormat().Encode(b));
              // The member is fetched from the batch separately and merged under "pbs", where the
              // tests can look at it beside the encoded fields.
              if (auto pbs = b.Member(kBatchMember); !pbs.empty()) {
                j["pbs"] = nlohmann::ordered_json::parse(pbs);
              }
              batches_.push_back(std::move(j));
            },
        .details = details_.get(),
        .clock = &clock_});
    fake_.SetNodes({"pbs1"});
    // "main" uses 250 of 1000, which gives 25 percent, and "offsite" has a total of 0 to cover the
    // division by zero. The null snapshots make that read fail, while its groups remain readable.
    // The two-line comment on vm/100 checks that just the first line, "web", becomes the group's
    // name.
    fake_.SetDatastores(
        {{.usage = {{"store", "main"}, {"total", 1000}, {"used", 250}, {"avail", 750}},
          .groups = Json::array({{{"backup-type", "vm"},
                                  {"backup-id", "100"},
                                  {"last-backup", 2000},
                                  {"backup-count", 3}},
                                 {{"backup-type", "ct"},
                                  {"backup-id", "101"},
                                  {"last-backup", 1500},
                                  {"backup-count", 1}}}),
          .snapshots = Json::array({{{"backup-type", "vm"},
                                     {"backup-id", "100"},
                                     {"backup-time", 2000},
                                     {"size", 4096},
                                     {"comment", "web\nnightly"}}})},
         {.usage = {{"store", "offsite"}, {"total", 0}, {"used", 0}, {"avail", 0}},
          .groups = Json::array({{{"backup-type", "host"},
                                  {"backup-id", "pbs1"},
                                  {"last-backup", 3000},
                                  {"backup-count", 1}}}),
          .snapshots = nullptr}});
    // Start and end times differ on purpose: the expected 900 for the last error and 1000 for the
    // last backup show that start times are reported.
    fake_.SetTasks(Json::array({{{"upid", "UPID:1"},
                                 {"type", "verify"},
                                 {"id", "main"},
                                 {"starttime", 900},
                                 {"endtime", 950},
                                 {"status", "verification failed"}},
                                {{"upid", "UPID:2"},
                                 {"type", "backup"},
                                 {"id", "main:vm/100"},
                                 {"starttime", 1000},
                                 {"endtime", 1100},
                                 {"status", "OK"}}}));
  }

  // An empty endpoint stands for the fake server. The row is read back by fingerprint to learn its
  // id.
  std::uint64_t AddConnector(std::string endpoint = "", std::string secret = "fake-secret",
                             bool enabled = true) {
    if (endpoint.empty()) endpoint = fake_.HTTPURL();
    registry::Connector c{.Type = "pbs",
                          .Endpoint = endpoint,
                          .TokenID = "root@pam!keldra",
                          .SecretEnc = *cipher_.Encrypt(secret),
                          .Fingerprint = "pbs/" + endpoint.substr(endpoint.find("//") + 2),
                          .Enabled = enabled};
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(connectors_->Upsert(ctx_, c));
    return connectors_->GetByFingerprint(ctx_, c.Fingerprint)->ID;
  }
  // Has to match the key SyncConnector builds: type, fingerprint, then node name.
  std::string Key() { return "pbs:pbs/127.0.0.1:" + std::to_string(fake_.Port()) + "/pbs1"; }
  // Folds a lookup error into an empty optional, so a test can also assert that a row is absent.
  std::optional<Host> ByExternal(const std::string& id) {
    auto h = hosts_->GetHostByExternalID(ctx_, id);
    return h ? std::optional<Host>(*h) : std::nullopt;
  }
  // Reads the row anew on each call, so it shows what the last cycle wrote. The id must exist, as
  // the result is not checked.
  registry::Connector Row(std::uint64_t id) { return *connectors_->GetByID(ctx_, id); }
  http::Response Get(const std::string& target) {
    http::Request req;
    req.method = "GET";
    req.SetTarget(target);
    http::Response resp;
    Handler(*poller_).HandleGet(req, resp);
    return resp;
  }

  keldra::testing::FakeClock clock_;
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  // The refused-secret case seals with a different key, which must not equal this one.
  registry::Cipher cipher_{[] { return std::string("cluster-secret"); }};
  FakePBS fake_;
  std::unique_ptr<registry::Repository> connectors_;
  std::unique_ptr<cluster::hosts::Repository> hosts_;
  std::unique_ptr<proxmox::SampleStore> samples_;
  std::unique_ptr<metrics::detail::Store> details_;
  // Declared after the repositories and stores it refers to, so it is destroyed before them.
  std::unique_ptr<Poller> poller_;
  std::vector<nlohmann::ordered_json> batches_;
  Context ctx_ = Context::Background();
};

TEST_P(PollerTest, KeepsTheServerAsAHostWithSamplesAndBackupDetail) {
  std::uint64_t id = AddConnector();
  poller_->RunOnce(ctx_);
  EXPECT_EQ(Row(id).Status, "ok") << Row(id).LastError;
  auto row = ByExternal(Key());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "pbs1");
  EXPECT_EQ(row->MacAddress, Key());
  EXPECT_EQ(row->IPv4, "127.0.0.1");
  EXPECT_EQ(row->Platform, "proxmox-backup-server");
  EXPECT_EQ(row->PlatformVersion, "3.2.7-1");
  EXPECT_EQ(row->KernelVersion, "Linux 6.8.12-4-pve");
  // No guest row shares the server's address here, so no type is set.
  EXPECT_EQ(row->HostType, "");

  auto detail = poller_->Snapshot(ctx_, row->ID);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->Datastores.size(), 2u);
  EXPECT_EQ(detail->Datastores[0].UsagePercent, 25);
  EXPECT_EQ(detail->Datastores[1].UsagePercent, 0) << "a datastore of 0 bytes";
  ASSERT_EQ(detail->Groups.size(), 3u);
  // Newest first across datastores; unreadable snapshots leave name and size out.
  EXPECT_EQ(detail->Groups[0].BackupID, "pbs1");
  EXPECT_EQ(detail->Groups[0].Name, "");
  EXPECT_EQ(detail->Groups[1].Name, "web");
  EXPECT_EQ(detail->Groups[1].LastSize, 4096u);
  EXPECT_EQ(detail->Backups.LastBackupAt, 1000);
  EXPECT_EQ(detail->Backups.LastError, "verification failed");
  EXPECT_TRUE(lines_->Has("pbs: datastore snapshots unavailable"));
  auto requests = fake_.Requests();
  // Pins the node name in the path and the task limit in the query.
  EXPECT_NE(std::ranges::find(requests, "/api2/json/nodes/pbs1/tasks?start=0&limit=100"),
            requests.end());

  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(batches_[0]["host_external_id"], Key());
  EXPECT_EQ(batches_[0]["cpu"]["usage_percent"], 25.0);
  EXPECT_EQ(batches_[0]["memory"]["usage_percent"], 25.0);
  EXPECT_EQ(batches_[0]["pbs"]["datastores"][0]["store"], "main");

  // The endpoint answers the stored detail for this host.
  auto resp = Get("/api/v1/pbs?host_id=" + std::to_string(row->ID));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Json::parse(resp.body)["backups"]["last_error_at"], 900);

  // A second cycle keeps the one row.
  poller_->RunOnce(ctx_);
  int rows = 0;
  auto all = hosts_->GetAllHosts(ctx_);
  ASSERT_TRUE(all);
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& h : *all) rows += h.ExternalID == Key();
  EXPECT_EQ(rows, 1);
}

// Goes through the ways a connector can fail, one connector at a time, and ends with a disabled
// one.
TEST_P(PollerTest, StatusesOfConnectorsThatCannotBeRead) {
  struct Case {
    const char* name;
    // A function, so that each connector is added in its own turn; with all of them added up
    // front, every cycle would poll the others too.
    std::function<std::uint64_t()> add;
    const char* status;
    const char* error_start;
  } cases[] = {
      {"refused token", [&] { return AddConnector("", "wrong"); }, "auth_failed",
       "pbs: authentication failed (401"},
      {"nobody listening", [&] { return AddConnector("http://127.0.0.1:1"); }, "unreachable",
       "pbs: GET /nodes/localhost/status: "},
      {"secret sealed under another key",
       [&] {
         // The secret is opened before a client is built, so this endpoint is never contacted;
         // auth_failed instead of unreachable shows it.
         std::uint64_t id = AddConnector("http://127.0.0.2:1");
         registry::Connector c = Row(id);
         // The fingerprint is unchanged, so the upsert replaces the secret on the same row and the
         // id stays valid.
         c.SecretEnc = *registry::Cipher([] { return std::string("other"); }).Encrypt("x");
         EXPECT_TRUE(connectors_->Upsert(ctx_, c));
         return id;
       },
       "auth_failed", "cannot decrypt secret (JWT secret changed?): "},
  };
  for (const auto& c : cases) {
    std::uint64_t id = c.add();
    poller_->RunOnce(ctx_);
    EXPECT_EQ(Row(id).Status, c.status) << c.name;
    // Compares the start alone, since the rest of the message comes from lower layers.
    EXPECT_TRUE(Row(id).LastError.starts_with(c.error_start))
        << c.name << ": " << Row(id).LastError;
    ASSERT_TRUE(connectors_->DeleteByFingerprint(ctx_, Row(id).Fingerprint));
  }

  // Its endpoint and secret would work, so the missing host row below is down to the enabled flag.
  std::uint64_t off = AddConnector("", "fake-secret", false);
  poller_->RunOnce(ctx_);
  EXPECT_EQ(Row(off).Status, "disabled");
  EXPECT_FALSE(ByExternal(Key()));
}

// With no nodes listed the node name is "localhost", which HostName passes over in favour of the
// endpoint's host, here the same word.
TEST_P(PollerTest, AServerWithoutNodesIsNamedAfterItsEndpoint) {
  fake_.SetNodes({});
  AddConnector("http://localhost:" + std::to_string(fake_.Port()));
  poller_->RunOnce(ctx_);
  // The first "localhost" comes from the endpoint, the last from the node name.
  auto row = ByExternal("pbs:pbs/localhost:" + std::to_string(fake_.Port()) + "/localhost");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "localhost");
  EXPECT_EQ(row->IPv4, "") << "a host name is no address";
}

TEST_P(PollerTest, AGuestOfAWatchedHypervisorSitsBelowIt) {
  cluster::hosts::ConnectorHostInfo node;
  node.Name = "pve1";
  node.MacAddress = "aa:00:00:00:00:01";
  node.HostType = "hypervisor";
  node.ExternalID = "proxmox:cluster/lab/pve1";
  ASSERT_TRUE(hosts_->UpsertConnectorHost(ctx_, node));
  cluster::hosts::ConnectorHostInfo guest;
  guest.Name = "backup-vm";
  guest.MacAddress = "bc:24:11:00:00:01";
  guest.IPv4 = "127.0.0.1";
  guest.HostType = "vm";
  guest.ParentMAC = "aa:00:00:00:00:01";
  // The "proxmox:" prefix is required for the match; a vm row from another source would be passed
  // over.
  guest.ExternalID = "proxmox:cluster/lab/pve1/qemu/105";
  ASSERT_TRUE(hosts_->UpsertConnectorHost(ctx_, guest));

  AddConnector();
  poller_->RunOnce(ctx_);
  auto row = ByExternal(Key());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->HostType, "vm");
  EXPECT_EQ(row->ParentMAC, "aa:00:00:00:00:01");
}

TEST_P(PollerTest, TheEndpointRefusesBadIdsAndAnswersEmptyDetail) {
  // A missing, zero, non-numeric or negative id all get the same 400 reply.
  for (const char* target : {"/api/v1/pbs", "/api/v1/pbs?host_id=0", "/api/v1/pbs?host_id=abc",
                             "/api/v1/pbs?host_id=-1"}) {
    auto resp = Get(target);
    EXPECT_EQ(resp.status, 400) << target;
    EXPECT_EQ(Json::parse(resp.body), (Json{{"error", "host_id is required"}})) << target;
  }
  // Nothing is stored for host 42: Snapshot reports not found, yet the endpoint answers 200 with
  // an empty detail.
  auto resp = Get("/api/v1/pbs?host_id=42");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Json::parse(resp.body), Json::parse(R"({"host_id":42,"datastores":[],"groups":null,
      "backups":{"running_tasks":0},"updated_at":"0001-01-01T00:00:00Z"})"));

  // Detail sent by another node is kept under this node's id; garbage is dropped.
  poller_->IngestRemoteSnapshot(ctx_, 9, R"({"host_id":3,"datastores":[{"store":"x"}]})");
  poller_->IngestRemoteSnapshot(ctx_, 10, "<html>");
  // The document was sent with id 3 and comes back as 9, the id it was stored under.
  EXPECT_EQ(Json::parse(Get("/api/v1/pbs?host_id=9").body)["host_id"], 9);
  EXPECT_EQ(Json::parse(Get("/api/v1/pbs?host_id=9").body)["datastores"][0]["store"], "x");
  EXPECT_TRUE(lines_->Has("pbs: decode remote snapshot"));
}

// TEST_P bodies run only for an instantiated suite, so the tests above depend on this line.
KELDRA_DB_TEST_SUITE(PollerTest);

}  // namespace
}  // namespace keldra::connectors::pbs
