#include "connectors/registry/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "connectors/registry/handler.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
#include "testing/db_fixture.h"
#include "testing/log_lines.h"

namespace keldra::connectors::registry {
namespace {

using namespace std::chrono_literals;

class FakeProber final : public Prober {
 public:
  Result<ProbeResult> Probe(const Context&, std::string_view endpoint, std::string_view token_id,
                            std::string_view secret, bool skip) override {
    ++calls;
    last_endpoint = std::string(endpoint);
    last_token = std::string(token_id);
    last_skip = skip;
    if (fail) return Fail(*fail);
    (void)secret;
    return result;
  }
  ProbeResult result{.Fingerprint = "cluster/lab", .ClusterName = "cluster/lab"};
  std::optional<Error> fail;
  int calls = 0;
  std::string last_endpoint, last_token;
  bool last_skip = false;
};

class FakeRaft final : public RaftReplicator {
 public:
  bool Enabled() const override { return on; }
  Status SubmitConnectorUpsert(const Context&, const Connector& c) override {
    upserts.push_back(c);
    return Ok();
  }
  Status SubmitConnectorDelete(const Context&, std::string_view, std::string_view fp,
                               bool) override {
    deletes.emplace_back(fp);
    return Ok();
  }
  Status RequireRelease(const Context&) override {
    if (mixed)
      return Fail(WrapAs(kErrMixedVersions, "not every node runs this version", Error("x")));
    return Ok();
  }
  bool on = true, mixed = false;
  std::vector<Connector> upserts;
  std::vector<std::string> deletes;
};

class ConnectorServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), ConnectorsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::HostsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::PendingChangesTable()));
    repo_ = NewRepository(Db());
    hosts_ = cluster::hosts::NewRepository(Db());
  }
  std::unique_ptr<Service> Make(ServiceOptions options = {}) {
    auto s = std::make_unique<Service>(keldra::testing::LoggerInto(lines_), *repo_, *hosts_,
                                       cipher_, prober_, std::move(options));
    s->SetSyncTrigger([this] { ++syncs_; });
    return s;
  }
  void AddHost(std::string mac, std::string uuid) {
    cluster::hosts::HostInfo info;
    info.Name = "h-" + mac;
    info.MacAddress = std::move(mac);
    info.HardwareUUID = std::move(uuid);
    info.HostID = "id-" + info.MacAddress;
    ASSERT_TRUE(hosts_->UpsertHost(ctx_, info));
  }
  ConnectRequest Req() {
    return {.Endpoint = " https://pve:8006/ ", .TokenID = " root@pam!k ", .Secret = "s3cret"};
  }

  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  Cipher cipher_{[] { return std::string("cluster-secret"); }};
  FakeProber prober_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<cluster::hosts::Repository> hosts_;
  std::atomic<int> syncs_ = 0;
  Context ctx_ = Context::Background();
};

TEST_P(ConnectorServiceTest, CreatingTwiceKeepsOneRowReenabledAndUnpinned) {
  auto svc = Make();
  auto first = svc->CreateProxmox(ctx_, Req());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(prober_.last_endpoint, "https://pve:8006");
  EXPECT_EQ(prober_.last_token, "root@pam!k");
  EXPECT_EQ(first->Endpoint, "https://pve:8006");
  EXPECT_EQ(first->Status, "pending");
  EXPECT_EQ(*cipher_.Decrypt(first->SecretEnc), "s3cret");
  EXPECT_EQ(syncs_, 1);

  ASSERT_TRUE(svc->SetPollerNode(ctx_, first->ID, "  node-b "));
  EXPECT_EQ(repo_->GetByID(ctx_, first->ID)->PollerNode, "node-b");
  ASSERT_TRUE(svc->SetEnabled(ctx_, first->ID, false));
  int before = syncs_;
  ASSERT_TRUE(svc->SetEnabled(ctx_, first->ID, false));
  EXPECT_EQ(syncs_, before);  // disabling never wakes the pollers

  ConnectRequest other = Req();
  other.Endpoint = "https://10.0.0.2:8006";
  auto second = svc->CreateProxmox(ctx_, other);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_TRUE(second->Enabled);
  EXPECT_EQ(second->PollerNode, "");
  EXPECT_EQ(second->Endpoint, "https://10.0.0.2:8006");
  EXPECT_EQ(repo_->List(ctx_)->size(), 1u);
  // The secret is never logged.
  EXPECT_FALSE(lines_->Has("s3cret"));
}

TEST_P(ConnectorServiceTest, PreviewCountsEachMatchedHostOnce) {
  AddHost("aa:bb:cc:dd:ee:01", "uuid-1");
  AddHost("aa:bb:cc:dd:ee:02", "");
  prober_.result.GuestMACs = {"AA:BB:CC:DD:EE:01", "", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:09"};
  prober_.result.GuestUUIDs = {"uuid-1", ""};
  auto svc = Make();
  auto preview = svc->TestProxmox(ctx_, Req());
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->MatchedHosts, 2);
  EXPECT_EQ(syncs_, 0);

  prober_.result.Fingerprint.clear();
  EXPECT_EQ(svc->TestProxmox(ctx_, Req()).error().Message(),
            "proxmox probe returned no fingerprint");
}

TEST_P(ConnectorServiceTest, EndpointsWithCredentialsAreRefusedAndPlainHttpWarns) {
  auto svc = Make();
  ConnectRequest req = Req();
  req.Endpoint = "https://root:hunter2@pve:8006";
  auto refused = svc->CreateProxmox(ctx_, req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrUserInfoInEndpoint));
  EXPECT_EQ(prober_.calls, 0);
  EXPECT_FALSE(lines_->Has("hunter2"));

  req.Endpoint = "http://192.0.2.10:8006";
  ASSERT_TRUE(svc->TestProxmox(ctx_, req));
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "unencrypted over plain http"), 1);
  req.Endpoint = "http://127.0.0.1:8006";
  ASSERT_TRUE(svc->TestProxmox(ctx_, req));
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "unencrypted over plain http"), 1);
}

TEST_P(ConnectorServiceTest, PinsAreCheckedAndReleaseGated) {
  FakeRaft raft;
  raft.on = false;
  auto svc = Make({.raft = &raft});
  auto row = svc->CreateProxmox(ctx_, Req());
  ASSERT_TRUE(row);
  EXPECT_TRUE(
      svc->SetPollerNode(ctx_, row->ID, std::string(65, 'n')).error().Is(kErrInvalidPollerNode));
  EXPECT_TRUE(svc->SetPollerNode(ctx_, row->ID, std::string(64, 'n')));
  EXPECT_TRUE(svc->SetPollerNode(ctx_, 999, "x").error().Is(db::kErrRecordNotFound));

  raft.on = true;
  raft.mixed = true;
  EXPECT_TRUE(svc->SetPollerNode(ctx_, row->ID, "node-a").error().Is(kErrMixedVersions));
  EXPECT_TRUE(raft.upserts.empty());
  ASSERT_TRUE(svc->SetPollerNode(ctx_, row->ID, "   "));  // clearing is never refused
  ASSERT_EQ(raft.upserts.size(), 1u);
  EXPECT_EQ(raft.upserts[0].PollerNode, "");
  EXPECT_EQ(raft.upserts[0].SecretEnc, row->SecretEnc);

  ASSERT_TRUE(svc->Delete(ctx_, row->ID, true));
  EXPECT_EQ(raft.deletes, std::vector<std::string>{"cluster/lab"});
  EXPECT_TRUE(repo_->GetByID(ctx_, row->ID));  // the applier deletes it, not the service
}

TEST_P(ConnectorServiceTest, DeleteRemovesOnlyConnectorHostsOnRequest) {
  auto svc = Make();
  auto row = svc->CreateProxmox(ctx_, Req());
  ASSERT_TRUE(row);
  cluster::hosts::ConnectorHostInfo guest;
  guest.Name = "vm1";
  guest.MacAddress = "aa:00:00:00:00:01";
  guest.ExternalID = "proxmox:cluster/lab/pve/qemu/100";
  ASSERT_TRUE(hosts_->UpsertConnectorHost(ctx_, guest));

  auto missing = svc->Delete(ctx_, 999, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(db::kErrRecordNotFound));
  ASSERT_TRUE(svc->Delete(ctx_, row->ID, false));
  auto kept = hosts_->GetHostByMacAddress(ctx_, "aa:00:00:00:00:01");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ExternalID, "");
  EXPECT_TRUE(repo_->List(ctx_)->empty());
}

TEST_P(ConnectorServiceTest, ListHidesTheHintOnceAHypervisorIsConfigured) {
  keldra::testing::TempDir dir;
  dir.WriteFile("proc/1/cgroup", "0::/lxc/105/ns\n");
  Detector detector(std::nullopt, {.proc_root = dir.Join("proc"),
                                   .sys_root = dir.Join("sys"),
                                   .guest_agent_device = dir.Join("none")});
  auto svc = Make({.detector = &detector});
  auto list = svc->List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Discovered.size(), 1u);

  auto row = svc->CreateProxmox(ctx_, Req());
  ASSERT_TRUE(svc->SetEnabled(ctx_, row->ID, false));
  list = svc->List(ctx_);
  EXPECT_TRUE(list->Discovered.empty());
  ASSERT_EQ(list->Configured.size(), 1u);
  EXPECT_EQ(list->Configured[0].PolledBy, "");

  svc->SetPollerInfo([] { return PollerView{.Standalone = true, .Self = "me"}; });
  EXPECT_EQ(svc->List(ctx_)->Configured[0].PolledBy, "me");
}

TEST_P(ConnectorServiceTest, AutoConnect) {
  AutoConnectSettings base{.url = "https://pve:8006", .token_id = "t", .token_secret = "s"};
  struct Case {
    const char* name;
    AutoConnectSettings settings;
    bool probe_fails;
    int want_probes;
    bool want_row;
  };
  std::vector<Case> cases = {
      {"switched off",
       {.enabled = false, .url = base.url, .token_id = "t", .token_secret = "s"},
       false,
       0,
       false},
      {"incomplete", {.url = base.url, .token_id = "t"}, false, 0, false},
      {"credentials in the URL",
       {.url = "https://u:p@pve:8006", .token_id = "t", .token_secret = "s"},
       false,
       0,
       false},
      {"created", base, false, 1, true},
      {"unreachable six times", base, true, 6, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_->DeleteByFingerprint(ctx_, "cluster/lab"));
    prober_.calls = 0;
    prober_.fail = c.probe_fails ? std::optional<Error>(Error("dial refused")) : std::nullopt;
    auto svc = Make({.auto_connect = c.settings, .retry_unit = 1ms});
    svc->BootstrapProxmoxFromEnv(ctx_);
    EXPECT_EQ(prober_.calls, c.want_probes) << c.name;
    EXPECT_EQ(repo_->GetByFingerprint(ctx_, "cluster/lab").has_value(), c.want_row) << c.name;
  }
  EXPECT_EQ(lines_->Count(log::Level::kWarn, "proxmox auto-connect failed"), 2);
  EXPECT_FALSE(lines_->Has("=s "));

  // Already connected by URL (trailing "/" aside): no probe at all.
  prober_.fail.reset();
  prober_.calls = 0;
  auto svc = Make({.auto_connect = base, .retry_unit = 1ms});
  ASSERT_TRUE(
      svc->CreateProxmox(ctx_, {.Endpoint = "https://pve:8006/", .TokenID = "t", .Secret = "s"}));
  prober_.calls = 0;
  svc->BootstrapProxmoxFromEnv(ctx_);
  EXPECT_EQ(prober_.calls, 0);

  // Known under another URL: one probe, nothing written.
  AutoConnectSettings other = base;
  other.url = "https://10.0.0.1:8006";
  auto svc2 = Make({.auto_connect = other, .retry_unit = 1ms});
  svc2->BootstrapProxmoxFromEnv(ctx_);
  EXPECT_EQ(prober_.calls, 1);
  EXPECT_EQ(repo_->GetByFingerprint(ctx_, "cluster/lab")->Endpoint, "https://pve:8006");

  // A row whose secret no longer opens is replaced by a fresh one.
  Cipher other_secret([] { return std::string("another-secret"); });
  auto svc3 =
      std::make_unique<Service>(keldra::testing::LoggerInto(lines_), *repo_, *hosts_, other_secret,
                                prober_, ServiceOptions{.auto_connect = base, .retry_unit = 1ms});
  svc3->BootstrapProxmoxFromEnv(ctx_);
  EXPECT_TRUE(other_secret.Decrypt(repo_->GetByFingerprint(ctx_, "cluster/lab")->SecretEnc));
}

TEST_P(ConnectorServiceTest, AutoConnectStopsWhenTheServerShutsDown) {
  prober_.fail = Error("dial refused");
  AutoConnectSettings s{.url = "https://pve:8006", .token_id = "t", .token_secret = "s"};
  auto svc = Make({.auto_connect = s, .retry_unit = 1h});
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  svc->BootstrapProxmoxFromEnv(ctx);
  EXPECT_EQ(prober_.calls, 1);
  EXPECT_EQ(lines_->Count("auto-connect failed"), 0);
}

// The handler's answers: status codes and bodies for each way a request can go.
TEST_P(ConnectorServiceTest, HandlerAnswers) {
  FakeRaft raft;
  raft.on = false;
  auto svc = Make({.raft = &raft});
  Handler h(*svc, keldra::testing::LoggerInto(lines_));
  auto call = [&](auto method, std::string body, std::string id = "", std::string query = "") {
    http::Request req;
    req.body = std::move(body);
    if (!id.empty()) req.params["id"] = id;
    req.raw_query = std::move(query);
    http::Response resp;
    (h.*method)(req, resp);
    auto j = nlohmann::json::parse(resp.body, nullptr, false);
    return std::pair{resp.status, j};
  };
  const std::string good = R"({"endpoint":"https://pve:8006","token_id":"t","secret":"s"})";

  auto [st, j] = call(&Handler::CreateProxmox, R"({"endpoint":"x","token_id":"t"})");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["code"], "validation_error");
  EXPECT_EQ(j["error"], "endpoint, token_id and secret are required");
  EXPECT_EQ(call(&Handler::TestProxmox, "{not json").first, 400);
  // Certificate checks go off only on a real boolean true, never on a word that looks like one.
  EXPECT_EQ(
      call(&Handler::TestProxmox,
           R"({"endpoint":"https://pve:8006","token_id":"t","secret":"s","skip_tls_verify":"yes"})")
          .first,
      400);
  EXPECT_EQ(prober_.calls, 0);

  prober_.fail = WrapAs(kErrAuthFailed, "connector authentication failed: proxmox: x", Error("x"));
  std::tie(st, j) = call(&Handler::CreateProxmox, good);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["code"], "auth_failed");
  prober_.fail = Error("proxmox: GET /version: the server answered HTTP 500");
  std::tie(st, j) = call(&Handler::TestProxmox, good);
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["code"], "unreachable");
  // How the connection failed stays in the log: port by port it would map the network.
  const std::string how = "proxmox: GET /version: Failed to connect to 10.0.0.9 port 22";
  prober_.fail = WrapAs(kErrUnreachable, how, Error("Connection refused"));
  std::tie(st, j) = call(&Handler::TestProxmox, good);
  EXPECT_EQ(st, 502);
  EXPECT_EQ(j["code"], "unreachable");
  EXPECT_EQ(j.dump().find("port 22"), std::string::npos) << j.dump();
  EXPECT_EQ(lines_->Count("port 22"), 1);
  prober_.fail =
      WrapAs(httpclient::kErrAddressRefused, "GET http://169.254.169.254/: refused", Error("x"));
  std::tie(st, j) = call(&Handler::TestProxmox, good);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["code"], "address_not_allowed");
  prober_.fail.reset();

  std::tie(st, j) = call(&Handler::CreateProxmox, good);
  ASSERT_EQ(st, 200);
  EXPECT_FALSE(j["connector"].contains("secret_enc"));
  std::string id = std::to_string(j["connector"]["id"].get<std::uint64_t>());

  for (const char* bad : {"0", "-1", "abc", "18446744073709551616"}) {
    auto [s, b] = call(&Handler::Update, R"({"enabled":true})", bad);
    EXPECT_EQ(s, 400) << bad;
    EXPECT_EQ(b["error"], "invalid connector id") << bad;
    EXPECT_EQ(call(&Handler::Delete, "", bad).first, 400) << bad;
  }
  std::tie(st, j) = call(&Handler::Update, "{}", id);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["error"], "enabled or poller_node is required");
  EXPECT_EQ(call(&Handler::Update, R"({"enabled":true})", "999").first, 404);
  std::tie(st, j) = call(&Handler::Update, R"({"enabled":false})", id);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["connector"]["enabled"], false);
  std::tie(st, j) =
      call(&Handler::Update, R"({"poller_node":")" + std::string(65, 'x') + R"("})", id);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(j["code"], "validation_error");

  raft.on = true;
  raft.mixed = true;
  std::tie(st, j) = call(&Handler::Update, R"({"poller_node":"n","enabled":true})", id);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(j["code"], "mixed_versions");
  EXPECT_EQ(repo_->GetByID(ctx_, std::stoull(id))->Enabled, false);
  raft.on = false;

  std::tie(st, j) = call(&Handler::Sync, "", "abc");
  EXPECT_EQ(st, 202);
  EXPECT_EQ(j["status"], "sync_requested");

  std::tie(st, j) = call(&Handler::Delete, "", "999");
  EXPECT_EQ(st, 404);
  EXPECT_EQ(j["error"], "connector not found");
  std::tie(st, j) = call(&Handler::List, "");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(j["configured"].size(), 1u);
  EXPECT_TRUE(j["discovered"].is_array());
}

KELDRA_DB_TEST_SUITE(ConnectorServiceTest);

}  // namespace
}  // namespace keldra::connectors::registry
