#include "cluster/bridge/envelope.h"

#include <gtest/gtest.h>

#include "cluster/bridge/applied_log.h"
#include "cluster/bridge/codec.h"
#include "cluster/raft/command_types.h"
#include "connectors/registry/cipher.h"
#include "platform/secretbox/secretbox.h"
#include "testing/db_fixture.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;
using namespace raft::command;

TEST(EnvelopeTest, TravelsAsSixKeysWithABase64Payload) {
  Envelope e{.OriginIndex = 42,
             .OriginClusterID = "site",
             .OriginNodeID = "",
             .Timestamp = TimePoint{} + 1'700'000'000s + 1500ns,
             .Type = kUserUpsert,
             .Payload = R"({"email":"a@b"})"};
  auto j = ToJson(e);
  EXPECT_EQ(j.dump(),
            R"({"origin_index":42,"origin_cluster_id":"site","origin_node_id":"",)"
            R"("ts":"2023-11-14T22:13:20.0000015Z","type":40,"payload":"eyJlbWFpbCI6ImFAYiJ9"})");
  auto batch = DecodeBatch(EncodeBatch({e, e}));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[1].Payload, e.Payload);
  EXPECT_EQ((*batch)[1].Timestamp, e.Timestamp);

  auto replicated = ToBridgeEnvelope(e);
  ASSERT_TRUE(replicated);
  EXPECT_EQ(replicated->Payload["email"], "a@b");
  EXPECT_EQ(FromBridgeEnvelope(*replicated).Payload, e.Payload);

  for (const char* bad : {"[]", R"({"entries":[{"payload":"%%%"}]})", R"({"entries":3})", "{"}) {
    EXPECT_FALSE(DecodeBatch(bad)) << bad;
  }
  EXPECT_TRUE(DecodeBatch(R"({"entries":null})"));
}

TEST(EnvelopeTest, SyntheticIndexesStayAboveAnyLogIndex) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(SynthIndex(0, now), SynthIndex(1024, now));
  EXPECT_NE(SynthIndex(0, now), SynthIndex(1, now));
  for (std::uint64_t seq : {0u, 5u, 1023u}) {
    auto idx = SynthIndex(seq, now);
    EXPECT_EQ(idx >> 62, 1u) << "bit 62 set, bit 63 clear";
    EXPECT_EQ(idx & 1023u, seq);
  }
}

class CodecTest : public ::testing::Test {
 protected:
  std::string Sealed(const std::string& plain) {
    return *connectors::Cipher([this] { return local_; }).Encrypt(plain);
  }
  Envelope Connector(const std::string& type, const std::string& secret) {
    raft::ConnectorUpsertPayload p{.Type = type, .Fingerprint = "fp", .PollerNode = "node-2"};
    p.SecretEnc.bytes = secret;
    return Envelope{.Type = kConnectorUpsert, .Payload = raft::EncodePayload(p)};
  }
  std::string local_ = "site-secret";
  SecretCodec codec_{.LocalSecret = [this] { return local_; }, .BridgeSecret = "bridge"};
};

TEST_F(CodecTest, SharedConnectorSecretCrossesInTransitFormAndArrivesUnderTheLocalCipher) {
  auto [out, kept] = PrepareOutbound(codec_, Connector("netbird", Sealed("api-token")));
  ASSERT_TRUE(kept);
  auto wire = raft::DecodePayload<raft::ConnectorUpsertPayload>(out.Payload);
  ASSERT_TRUE(wire);
  EXPECT_TRUE(wire->PollerNode.empty());
  auto transit = platform::secretbox::Open(platform::secretbox::kPurposeBridgeConnector, "bridge",
                                           wire->SecretEnc.bytes);
  ASSERT_TRUE(transit);
  EXPECT_EQ(*transit, "api-token");

  local_ = "hub-secret";  // the receiving cluster's own cipher
  auto [in, accepted] = PrepareInbound(codec_, out);
  ASSERT_TRUE(accepted);
  auto stored = raft::DecodePayload<raft::ConnectorUpsertPayload>(in.Payload);
  ASSERT_TRUE(stored);
  auto plain =
      connectors::Cipher([] { return std::string("hub-secret"); }).Decrypt(stored->SecretEnc.bytes);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "api-token");
}

TEST_F(CodecTest, EntriesThatCannotTravelSafelyAreDropped) {
  // Sealed under another secret: this cluster cannot open it, so it is not shipped at all.
  local_ = "other";
  std::string foreign = Sealed("x");
  local_ = "site-secret";
  EXPECT_FALSE(PrepareOutbound(codec_, Connector("netbird", foreign)).second);
  EXPECT_FALSE(PrepareInbound(codec_, Connector("netbird", "not sealed for transit")).second);

  SecretCodec no_bridge{.LocalSecret = [this] { return local_; }};
  EXPECT_FALSE(PrepareOutbound(no_bridge, Connector("netbird", Sealed("x"))).second);

  EXPECT_FALSE(PrepareOutbound(codec_, {.Type = kMetricBatch, .Payload = "{}"}).second);
  EXPECT_FALSE(PrepareInbound(codec_, {.Type = kJoinTokenIssue, .Payload = "{}"}).second);
  EXPECT_FALSE(PrepareOutbound(codec_, {.Type = kGatewayRouteUpsert, .Payload = "[]"}).second);

  auto [empty, kept] = PrepareOutbound(no_bridge, Connector("netbird", ""));
  EXPECT_TRUE(kept) << "an empty secret needs neither cipher";
}

TEST_F(CodecTest, SiteRecordsLeaveWithoutCredentials) {
  auto [conn, kept] = PrepareOutbound(codec_, Connector("proxmox", Sealed("pw")));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(nlohmann::json::parse(conn.Payload)["secret_enc"].is_null());

  auto [route, route_kept] = PrepareOutbound(
      codec_, {.Type = kGatewayRouteUpsert,
               .Payload = R"({"route_id":"r","basic_auth_users":"ann:h","domain":"d"})"});
  ASSERT_TRUE(route_kept);
  auto j = nlohmann::json::parse(route.Payload);
  EXPECT_EQ(j["basic_auth_users"], "");
  EXPECT_FALSE(j.contains("basic_auth"));

  auto [host, host_kept] = PrepareInbound(codec_, {.Type = kHostUpsert, .Payload = "{}"});
  EXPECT_TRUE(host_kept);
  EXPECT_EQ(host.Payload, "{}");
}

class AppliedLogTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(Db()));
  }
  Context ctx_ = Context::Background();
};

TEST_P(AppliedLogTest, RemembersWhatWasAppliedPerOriginCluster) {
  auto none = AppliedIndexSet(ctx_, Db(), "site", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<AppliedRemoteLog> rows;
  for (std::uint64_t i = 1; i <= 700; ++i) rows.push_back({"site", i, "n1"});
  ASSERT_TRUE(MarkAppliedBatch(ctx_, Db(), rows));
  ASSERT_TRUE(MarkAppliedBatch(ctx_, Db(), {{"site", 5, "n2"}})) << "a repeat is no error";
  ASSERT_TRUE(MarkAppliedBatch(ctx_, Db(), {{"other", 800, ""}}));

  std::vector<std::uint64_t> asked = {3, 699, 701, 800};
  auto seen = AppliedIndexSet(ctx_, Db(), "site", asked);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::set<std::uint64_t>{3, 699}));

  ASSERT_TRUE(PruneAppliedBefore(ctx_, Db(), std::chrono::system_clock::now() - 15min));
  EXPECT_EQ(AppliedIndexSet(ctx_, Db(), "site", asked)->size(), 2u) << "recent rows stay";
  ASSERT_TRUE(PruneAppliedBefore(ctx_, Db(), std::chrono::system_clock::now() + 1s));
  EXPECT_TRUE(AppliedIndexSet(ctx_, Db(), "site", asked)->empty());
}

KELDRA_DB_TEST_SUITE(AppliedLogTest);

}  // namespace
}  // namespace keldra::cluster::bridge
