#include "connectors/registry/netbird.h"

#include <gtest/gtest.h>

#include "cluster/hosts/repository.h"
#include "connectors/registry/service.h"
#include "testing/db_fixture.h"
#include "testing/log_lines.h"

namespace keldra::connectors::registry {
namespace {

TEST(NetBirdEndpoint, NormalFormAndFingerprint) {
  struct Case {
    const char* in;
    const char* normal;
    const char* fingerprint;  // empty: invalid API URL
  };
  const Case cases[] = {
      {"", "https://api.netbird.io", "netbird/api.netbird.io"},
      {" HTTPS://NB.Example.COM:33073/api/ ", "HTTPS://NB.Example.COM:33073",
       "netbird/nb.example.com:33073"},
      {"https://nb.example/api/api", "https://nb.example/api", "netbird/nb.example"},
      {"https://nb.example//", "https://nb.example", "netbird/nb.example"},
      {"nb.example", "nb.example", ""},
      {"ftp://nb.example", "ftp://nb.example", ""},
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"http://user:s3cr3t@nb.example/", "http://user:s3cr3t@nb.example", ""},
      {"https://s3cr3t@nb.example", "https://s3cr3t@nb.example", ""},
      {"ftp://user:s3cr3t@nb.example", "ftp://user:s3cr3t@nb.example", ""},
      {"user:s3cr3t@nb.example", "user:s3cr3t@nb.example", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNetBirdEndpoint(c.in), c.normal) << c.in;
    auto fp = NetBirdFingerprint(c.in);
    if (*c.fingerprint == '\0') {
      ASSERT_FALSE(fp) << c.in;
      EXPECT_TRUE(fp.error().Is(kErrInvalidAPIURL));
      EXPECT_EQ(fp.error().Message().find("s3cr3t"), std::string::npos) << fp.error().Message();
    } else {
      ASSERT_TRUE(fp) << c.in << ": " << fp.error().Message();
      EXPECT_EQ(*fp, c.fingerprint);
    }
  }
}

TEST(NetBirdOverrides, Validation) {
  struct Case {
    const char* name;
    NetBirdRequest req;
    const char* error;  // empty: valid
  };
  std::vector<std::string> relays32(32, "relay.example:443"), relays33(33, "");
  const Case cases[] = {
      {"all valid",
       {.Signal = " signal.example:443 ",
        .STUN = "[2001:db8::1]:3478",
        .Relays = std::vector<std::string>{"rels://relay.example", "relay.example:443", " ",
                                           "wss://r.example:8443/"}},
       ""},
      {"signal without port",
       {.Signal = "signal.example"},
       "invalid probe endpoint: signal \"signal.example\" (want host:port)"},
      {"stun port 0",
       {.STUN = "stun.example:0"},
       "invalid probe endpoint: stun \"stun.example:0\" (want host:port)"},
      {"stun port 70000",
       {.STUN = "stun.example:70000"},
       "invalid probe endpoint: stun \"stun.example:70000\" (want host:port)"},
      {"relay with a path",
       {.Relays = std::vector<std::string>{"rels://relay.example/x"}},
       "invalid probe endpoint: relay \"rels://relay.example/x\" (want rels://host[:port])"},
      {"relay over https",
       {.Relays = std::vector<std::string>{"https://relay.example"}},
       "invalid probe endpoint: relay \"https://relay.example\" (want rels://host[:port])"},
      {"relay host only",
       {.Relays = std::vector<std::string>{"relay.example"}},
       "invalid probe endpoint: relay \"relay.example\" (want rels://host[:port] or host:port)"},
      {"32 relays", {.Relays = relays32}, ""},
      {"33 relays, blanks counted",
       {.Relays = relays33},
       "invalid probe endpoint: at most 32 relays"},
  };
  for (const auto& c : cases) {
    auto st = ValidateNetBirdOverrides(c.req);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_TRUE(st.error().Is(kErrInvalidProbeEndpoint)) << c.name;
  }
}

TEST(NetBirdOverrides, MergeIntoConfig) {
  const std::string stored =
      R"({"agent_version":"0.30.1","relays":["a:1"],"signal":"s:1","stun":"t:1"})";
  struct Case {
    const char* name;
    std::string stored;
    NetBirdRequest req;
    const char* want;
  };
  const Case cases[] = {
      {"empty relays remove them, others stay",
       stored,
       {.Relays = std::vector<std::string>{" "}},
       R"({"agent_version":"0.30.1","signal":"s:1","stun":"t:1"})"},
      {"absent relays keep everything", stored, {}, stored.c_str()},
      {"overrides set, sorted keys",
       "not json",
       {.Signal = " s:2 ", .Relays = std::vector<std::string>{" b:2 ", ""}},
       R"({"relays":["b:2"],"signal":"s:2"})"},
      {"nothing left is empty", "", {.Relays = std::vector<std::string>{}}, ""},
  };
  for (const auto& c : cases) {
    auto got = MergeNetBirdConfig(c.stored, c.req);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

class FakeNetBirdProber final : public NetBirdProber {
 public:
  Result<NetBirdPreview> ProbeNetBird(const Context&, std::string_view endpoint,
                                      std::string_view token) override {
    ++calls;
    last_endpoint = std::string(endpoint);
    last_token = std::string(token);
    if (fail) return Fail(*fail);
    return NetBirdPreview{.Peers = 3, .PeersOnline = 1};
  }
  int calls = 0;
  std::string last_endpoint, last_token;
  std::optional<Error> fail;
};

class NoProxmox final : public Prober {
 public:
  Result<ProbeResult> Probe(const Context&, std::string_view, std::string_view, std::string_view,
                            bool) override {
    return Failf("not used");
  }
};

class NetBirdServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), ConnectorsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), cluster::hosts::HostsTable()));
    repo_ = NewRepository(Db());
    hosts_ = cluster::hosts::NewRepository(Db());
    svc_ = std::make_unique<Service>(keldra::testing::LoggerInto(lines_), *repo_, *hosts_, cipher_,
                                     proxmox_);
    svc_->SetNetBirdProber(&prober_);
    svc_->SetSyncTrigger([this] { ++syncs_; });
  }
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  Cipher cipher_{[] { return std::string("cluster-secret"); }};
  NoProxmox proxmox_;
  FakeNetBirdProber prober_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<cluster::hosts::Repository> hosts_;
  std::unique_ptr<Service> svc_;
  int syncs_ = 0;
  Context ctx_ = Context::Background();
};

TEST_P(NetBirdServiceTest, OneAccountSavedAgainKeepsItsSwitchAndPin) {
  NetBirdRequest req{.Endpoint = "https://nb.example/api/",
                     .Secret = " nbp_token ",
                     .Signal = "signal.example:443"};
  auto first = svc_->CreateNetBird(ctx_, req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->Existed);
  EXPECT_EQ(first->Row.Fingerprint, "netbird/nb.example");
  EXPECT_EQ(first->Row.Endpoint, "https://nb.example");
  EXPECT_EQ(first->Row.Config, R"({"signal":"signal.example:443"})");
  EXPECT_EQ(*cipher_.Decrypt(first->Row.SecretEnc), "nbp_token");
  EXPECT_EQ(prober_.last_token, "nbp_token");
  EXPECT_EQ(first->Preview.Peers, 3);
  EXPECT_EQ(syncs_, 1);

  ASSERT_TRUE(svc_->SetPollerNode(ctx_, first->Row.ID, "node-b"));
  ASSERT_TRUE(svc_->SetEnabled(ctx_, first->Row.ID, false));
  auto again = svc_->CreateNetBird(ctx_, {.Endpoint = "https://NB.example", .Secret = "nbp_2"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Existed);
  EXPECT_EQ(again->Row.ID, first->Row.ID);
  EXPECT_FALSE(again->Row.Enabled);
  EXPECT_EQ(again->Row.PollerNode, "node-b");
  EXPECT_EQ(again->Row.Config, R"({"signal":"signal.example:443"})");

  prober_.calls = 0;
  auto other = svc_->CreateNetBird(ctx_, {.Endpoint = "https://other.example", .Secret = "x"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kErrAlreadyConfigured));
  EXPECT_EQ(prober_.calls, 0) << "refused before the account is read";
}

TEST_P(NetBirdServiceTest, NothingIsWrittenWithoutAPreview) {
  prober_.fail = WrapAs(kErrAuthFailed, "connector authentication failed: nope", Error("x"));
  auto created = svc_->CreateNetBird(ctx_, {.Secret = "bad"});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(kErrAuthFailed));
  EXPECT_EQ(prober_.last_endpoint, "https://api.netbird.io");
  EXPECT_TRUE(repo_->List(ctx_)->empty());

  auto invalid =
      svc_->TestNetBird(ctx_, {.Endpoint = "https://nb.example", .Secret = "s", .STUN = "stun"});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(kErrInvalidProbeEndpoint));

  svc_->SetNetBirdProber(nullptr);
  auto unavailable = svc_->TestNetBird(ctx_, {.Secret = "s"});
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().Is(kErrNetBirdUnavailable));
}

KELDRA_DB_TEST_SUITE(NetBirdServiceTest);

}  // namespace
}  // namespace keldra::connectors::registry
