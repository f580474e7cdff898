/*
 * Pins the text of the bridge's records, the reasons for refusing bad ones, and what may cross
 * between clusters at all. The plain tests compare whole JSON strings, so a renamed or reordered
 * key fails them. CodecTest runs entries through PrepareOutbound and PrepareInbound with a codec
 * whose local secret can be swapped, which lets one fixture play the sending and the receiving
 * cluster in turn. AppliedLogTest uses a database to check how applied origin indexes are
 * remembered, looked up and pruned.
 */
#include "cluster/bridge/envelope.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "cluster/bridge/applied_log.h"
#include "cluster/bridge/codec.h"
#include "cluster/bridge/puller.h"
#include "cluster/bridge/receiver.h"
#include "cluster/bridge/sender.h"
#include "cluster/hosts/commands.h"
#include "cluster/metricstream/commands.h"
#include "cluster/raft/command_types.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/commands.h"
#include "gateway/model/payloads.h"
#include "platform/secretbox/secretbox.h"
#include "testing/db_fixture.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;
using namespace raft::command;
using namespace auth::users::command;
using namespace hosts::command;
using namespace metricstream::command;
using namespace connectors::registry::command;
using namespace gateway::command;

TEST(EnvelopeTest, TravelsAsSixKeysWithABase64Payload) {
  // The 1500 ns past the full second appear as .0000015 in the text: seven fraction digits, with
  // trailing zeros cut. The empty node ID is still written, because none of the six keys is
  // optional.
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

  // The replicated form holds the payload as parsed JSON, so the way back writes it as text again.
  // Both texts agree here because the payload is already compact JSON.
  auto replicated = ToBridgeEnvelope(e);
  ASSERT_TRUE(replicated);
  EXPECT_EQ(replicated->Payload["email"], "a@b");
  EXPECT_EQ(FromBridgeEnvelope(*replicated).Payload, e.Payload);

  // In order: a body that is not an object, a payload that is not base64, a list that is a number,
  // and JSON cut short. One bad entry fails the whole batch instead of being skipped.
  for (const char* bad : {"[]", R"({"entries":[{"payload":"%%%"}]})", R"({"entries":3})", "{"}) {
    EXPECT_FALSE(DecodeBatch(bad)) << bad;
  }
  // A null list must be readable, since EnvelopeList writes null for no entries.
  EXPECT_TRUE(DecodeBatch(R"({"entries":null})"));
}

// What a hub tells of itself and what each side reports of its bridge: their text stays as it is.
TEST(EnvelopeTest, StatusRecordsAndHubInfoKeepTheirText) {
  const TimePoint at = TimePoint{} + 1'700'000'000s + 250ms;
  // An empty last_err is left out, while zero counters and the zero time are written. A default
  // TimePoint prints as year 1, not as 1970.
  EXPECT_EQ(ToJson(PullerStatus{}).dump(),
            R"({"last_at":"0001-01-01T00:00:00Z","pulled":0,"cursor":0})");
  EXPECT_EQ(
      ToJson(PullerStatus{.LastAt = at, .LastErr = "x \"y\"", .Pulled = 3, .Cursor = 9}).dump(),
      R"({"last_at":"2023-11-14T22:13:20.25Z","last_err":"x \"y\"","pulled":3,"cursor":9})");
  EXPECT_EQ(ToJson(SenderSnapshot{}).dump(),
            R"({"last_ship_at":"0001-01-01T00:00:00Z","shipped_total":0,"pending":0,)"
            R"("uplink_only":false})");
  EXPECT_EQ(ToJson(SenderSnapshot{.LastShipAt = at,
                                  .LastShipErr = "refused",
                                  .ShippedTotal = 12,
                                  .Pending = 2,
                                  .UplinkOnly = true})
                .dump(),
            R"({"last_ship_at":"2023-11-14T22:13:20.25Z","last_ship_err":"refused",)"
            R"("shipped_total":12,"pending":2,"uplink_only":true})");

  EXPECT_EQ(ToJson(HubInfo{}).dump(), R"({"cluster_id":""})");
  const HubInfo hub{.ClusterID = "hub", .FedPub = "pub", .TLSCA = "ca", .NodeURLs = {"a", "b"}};
  const std::string text =
      R"({"cluster_id":"hub","fed_pub":"pub","tls_ca":"ca","node_urls":["a","b"]})";
  EXPECT_EQ(ToJson(hub).dump(), text);
  HubInfo back = HubInfoFromJson(nlohmann::json::parse(text));
  EXPECT_EQ(ToJson(back).dump(), text);

  // A hub's answer is read as far as it can be: members of another type are left out.
  HubInfo odd = HubInfoFromJson(nlohmann::json::parse(
      R"({"cluster_id":7,"fed_pub":"pub","tls_ca":null,"node_urls":["a",3,null,"b"]})"));
  // The number in cluster_id reads as empty and the key stays; the null tls_ca reads as empty too,
  // but that key is left out when written. Of node_urls the two strings remain, in their order.
  EXPECT_EQ(ToJson(odd).dump(), R"({"cluster_id":"","fed_pub":"pub","node_urls":["a","b"]})");
  EXPECT_EQ(ToJson(HubInfoFromJson(nlohmann::json::parse(R"({"node_urls":"a"})"))).dump(),
            R"({"cluster_id":""})");
  EXPECT_EQ(ToJson(HubInfoFromJson(nlohmann::json::array())).dump(), R"({"cluster_id":""})");
}

// How an entry that is not as it should be is refused, word for word.
TEST(EnvelopeTest, RefusesMalformedEntriesWithTheirReason) {
  // The reason is compared as a prefix, so for ts and payload only the key is fixed and the
  // wording after it is free. Null members are read like missing ones, as the second row shows.
  struct Case {
    const char* text;
    const char* want;  // empty: read
  } cases[] = {
      {R"({})", ""},
      {R"({"origin_index":null,"ts":null,"payload":null})", ""},
      {R"([])", "envelope is not an object"},
      {R"({"ts":"yesterday"})", "ts: "},
      {R"({"payload":"%%%"})", "payload: "},
      {R"({"origin_index":"7"})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"origin_cluster_id":5})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"type":"40"})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"ts":5})", "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const Case& c : cases) {
    auto e = EnvelopeFromJson(nlohmann::json::parse(c.text));
    if (*c.want == '\0') {
      EXPECT_TRUE(e) << c.text << ": " << e.error().Message();
      continue;
    }
    ASSERT_FALSE(e) << c.text;
    EXPECT_TRUE(e.error().Message().starts_with(c.want)) << c.text << ": " << e.error().Message();
  }
  // The text e30= is base64 for the two characters {}, so the last check sees the decoded payload.
  auto read = EnvelopeFromJson(
      nlohmann::json::parse(R"({"origin_index":7,"origin_cluster_id":"c","origin_node_id":"n",)"
                            R"("ts":"2023-11-14T22:13:20Z","type":40,"payload":"e30="})"));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->OriginIndex, 7u);
  EXPECT_EQ(read->OriginNodeID, "n");
  EXPECT_EQ(read->Timestamp, TimePoint{} + 1'700'000'000s);
  EXPECT_EQ(read->Type, kUserUpsert);
  EXPECT_EQ(read->Payload, "{}");
}

// The calls share one clock reading, because the index mixes in the time and two readings could
// differ. With the time fixed, sequence 1024 becomes 0 modulo 1024 and gives the same index as 0.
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

// Sealed and the codec both reach local_ through a lambda, so assigning local_ in the middle of a
// test turns the fixture into another cluster.
class CodecTest : public ::testing::Test {
 protected:
  std::string Sealed(const std::string& plain) {
    return *connectors::registry::Cipher([this] { return local_; }).Encrypt(plain);
  }
  // The secret goes in as given, so a test can pass sealed text, text that is not sealed, or
  // nothing. PollerNode is filled so that a test can see it cleared on the way out.
  Envelope Connector(const std::string& type, const std::string& secret) {
    connectors::registry::ConnectorUpsertPayload p{
        .Type = type, .Fingerprint = "fp", .PollerNode = "node-2"};
    p.SecretEnc.bytes = secret;
    return Envelope{.Type = kConnectorUpsert, .Payload = raft::EncodePayload(p)};
  }
  std::string local_ = "site-secret";
  SecretCodec codec_{.LocalSecret = [this] { return local_; }, .BridgeSecret = "bridge"};
};

// Follows one secret through three forms: sealed under site-secret, sealed under the bridge secret
// for the trip, and sealed under hub-secret on arrival.
TEST_F(CodecTest, SharedConnectorSecretCrossesInTransitFormAndArrivesUnderTheLocalCipher) {
  auto [out, kept] = PrepareOutbound(codec_, Connector("netbird", Sealed("api-token")));
  ASSERT_TRUE(kept);
  auto wire = raft::DecodePayload<connectors::registry::ConnectorUpsertPayload>(out.Payload);
  ASSERT_TRUE(wire);
  EXPECT_TRUE(wire->PollerNode.empty());
  auto transit = platform::secretbox::Open(platform::secretbox::kPurposeBridgeConnector, "bridge",
                                           wire->SecretEnc.bytes);
  ASSERT_TRUE(transit);
  EXPECT_EQ(*transit, "api-token");

  local_ = "hub-secret";  // the receiving cluster's own cipher
  auto [in, accepted] = PrepareInbound(codec_, out);
  ASSERT_TRUE(accepted);
  auto stored = raft::DecodePayload<connectors::registry::ConnectorUpsertPayload>(in.Payload);
  ASSERT_TRUE(stored);
  auto plain = connectors::registry::Cipher([] {
                 return std::string("hub-secret");
               }).Decrypt(stored->SecretEnc.bytes);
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

  // Without a bridge secret the transit form cannot be made, so the entry stays behind even though
  // its secret opens locally.
  SecretCodec no_bridge{.LocalSecret = [this] { return local_; }};
  EXPECT_FALSE(PrepareOutbound(no_bridge, Connector("netbird", Sealed("x"))).second);

  // A metric batch is not sent and a join token is not taken in, though {} is a valid object. A
  // gateway route does travel, as the next test shows, but not when its payload is a list.
  EXPECT_FALSE(PrepareOutbound(codec_, {.Type = kMetricBatch, .Payload = "{}"}).second);
  EXPECT_FALSE(PrepareInbound(codec_, {.Type = kJoinTokenIssue, .Payload = "{}"}).second);
  EXPECT_FALSE(PrepareOutbound(codec_, {.Type = kGatewayRouteUpsert, .Payload = "[]"}).second);

  auto [empty, kept] = PrepareOutbound(no_bridge, Connector("netbird", ""));
  EXPECT_TRUE(kept) << "an empty secret needs neither cipher";
}

// These entries still cross, but stripped: a proxmox connector loses the secret that a netbird
// connector would carry along.
TEST_F(CodecTest, SiteRecordsLeaveWithoutCredentials) {
  auto [conn, kept] = PrepareOutbound(codec_, Connector("proxmox", Sealed("pw")));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(nlohmann::json::parse(conn.Payload)["secret_enc"].is_null());

  auto [route, route_kept] = PrepareOutbound(
      codec_, {.Type = kGatewayRouteUpsert,
               .Payload = R"({"route_id":"r","basic_auth_users":"ann:h","domain":"d"})"});
  ASSERT_TRUE(route_kept);
  auto j = nlohmann::json::parse(route.Payload);
  // A missing key would read as null and fail this check, so basic_auth_users has to remain with
  // an empty value.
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
    // A fatal assertion in the base SetUp returns from that function alone, so failure and skip
    // are checked before Db() is used.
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

  // 3 and 699 were marked for site, 701 lies past its last row, and 800 was marked for other only.
  std::vector<std::uint64_t> asked = {3, 699, 701, 800};
  auto seen = AppliedIndexSet(ctx_, Db(), "site", asked);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::set<std::uint64_t>{3, 699}));

  // The rows were written moments ago: a cutoff 15 minutes back removes none of them, one a second
  // ahead removes them all.
  ASSERT_TRUE(PruneAppliedBefore(ctx_, Db(), std::chrono::system_clock::now() - 15min));
  EXPECT_EQ(AppliedIndexSet(ctx_, Db(), "site", asked)->size(), 2u) << "recent rows stay";
  ASSERT_TRUE(PruneAppliedBefore(ctx_, Db(), std::chrono::system_clock::now() + 1s));
  EXPECT_TRUE(AppliedIndexSet(ctx_, Db(), "site", asked)->empty());
}

KELDRA_DB_TEST_SUITE(AppliedLogTest);

}  // namespace
}  // namespace keldra::cluster::bridge
