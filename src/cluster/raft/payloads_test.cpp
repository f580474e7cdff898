/*
 * Pins the JSON text of the cluster's own payload records, because nodes exchange it and a changed
 * key or order would show here first. A golden table gives each listed record a filled text and
 * the text of its zero value. The other tests cover what decoding refuses, what Check requires and
 * how a typed submit hands the encoded record to the service, for which a small fake keeps the
 * last command.
 */
#include "cluster/raft/payloads.h"

#include <gtest/gtest.h>

#include "cluster/raft/command_types.h"
#include "testing/payload_goldens.h"

namespace keldra::cluster::raft {
namespace {

// The table is built on the first call and shared afterwards. In each entry the first text has its
// fields filled and the second is the zero record, where capabilities and created_by are missing
// because they are written only when set.
const std::vector<keldra::testing::PayloadGolden>& Goldens() {
  using keldra::testing::Golden;
  static const std::vector<keldra::testing::PayloadGolden> goldens = {
      Golden<PeerNodeAdvertisePayload>(
          "PeerNodeAdvertise",
          R"({"cluster_id":"c","node_id":"n","url":"https://n:8080","capabilities":["fwd-hmac","federation"]})",
          R"({"cluster_id":"","node_id":"","url":""})"),
      Golden<PeerNodeRemovePayload>("PeerNodeRemove", R"({"cluster_id":"c","node_id":"n"})",
                                    R"({"cluster_id":"","node_id":""})"),
      Golden<AuthSecretSetPayload>("AuthSecretSet", R"({"jwt_secret":"a","refresh_secret":"b"})",
                                   R"({"jwt_secret":"","refresh_secret":""})"),
      Golden<ConfigSetPayload>("ConfigSet", R"({"key":"k","value":"v"})",
                               R"({"key":"","value":""})"),
      Golden<BridgeAckPayload>("BridgeAck", R"({"peer_cluster_id":"site","last_origin_index":9})",
                               R"({"peer_cluster_id":"","last_origin_index":0})"),
      Golden<BridgeEnvelopeBatchPayload>(
          "BridgeEnvelopeBatch",
          R"({"entries":[{"type":50,"origin_cluster_id":"site","origin_node_id":"n1","origin_index":7,"ts":"2026-12-14T10:00:00Z","payload":{"z":1,"a":[true,null]}}]})",
          R"({"entries":[]})"),
      Golden<MirrorSnapshotPayload>(
          "MirrorSnapshot",
          R"({"site_id":"site","entries":[{"type":90,"payload":{"route_id":"r"}}]})",
          R"({"site_id":"","entries":[]})"),
      Golden<JoinTokenIssuePayload>(
          "JoinTokenIssue",
          R"({"token_hash":"ab","expires_at":"2026-12-14T10:00:00Z","created_by":1})",
          R"({"token_hash":"","expires_at":"0001-01-01T00:00:00Z"})"),
      Golden<JoinTokenConsumePayload>(
          "JoinTokenConsume",
          R"({"token_hash":"ab","by_node_id":"n2","by_node_addr":"10.0.0.2:7000"})",
          R"({"token_hash":"","by_node_id":"","by_node_addr":""})"),
  };
  return goldens;
}

// The records of the cluster's own commands; the subsystems test theirs beside them.
TEST(PayloadsTest, EveryRecordMatchesItsGoldenTexts) {
  keldra::testing::ExpectGoldens(Goldens());
  // Eleven records have a JSON pair, but BridgeEnvelope and MirrorSnapshotEntry are covered inside
  // the records that hold them, which leaves nine. A golden added to the table needs this number
  // raised.
  EXPECT_EQ(Goldens().size(), 9u);
}

TEST(PayloadsTest, RefusesWhatIsNotARecord) {
  auto empty = DecodePayload<ConfigSetPayload>("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "raft: empty payload");
  // An array parses as JSON and is stopped by the object check in ParsePayload.
  EXPECT_FALSE(DecodePayload<ConfigSetPayload>("[1]"));
  // This text passes ParsePayload; reading the number 5 into a string throws, and DecodePayload
  // returns that as an error.
  EXPECT_FALSE(DecodePayload<ConfigSetPayload>(R"({"key":5})"));
}

TEST(PayloadsTest, RequiredFieldsAreCheckedWithTheirMessages) {
  // The generic parameter lets the record's type pick the Check overload. The error is read
  // without asking whether there is one, so pass only records that Check refuses.
  auto zero = [](auto record) { return Check(record).error().Message(); };
  EXPECT_EQ(zero(PeerNodeAdvertisePayload{.ClusterID = "c"}),
            "raft: PeerNodeAdvertise requires cluster_id and node_id");
  EXPECT_EQ(zero(BridgeAckPayload{}), "raft: BridgeAck requires peer_cluster_id");
  EXPECT_EQ(zero(JoinTokenIssuePayload{}), "raft: JoinTokenIssue requires token_hash");
  EXPECT_EQ(zero(JoinTokenConsumePayload{}), "raft: JoinTokenConsume requires token_hash");
}

// An enabled layer that keeps what it is asked to submit.
class Recording : public DisabledService {
 public:
  // SubmitTyped asks this before it encodes anything, and an answer of false would end the submit
  // with kErrDisabled.
  bool Enabled() const override { return true; }
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds) override {
    // The command is copied, so the test can look at it after the submit has returned.
    last = cmd;
    return SubmitResult{.Index = 1, .Applied = true};
  }
  Command last;
};

TEST(PayloadsTest, TypedSubmitsCarryTheRecordAsThePayload) {
  Recording svc;
  auto r = SubmitTyped(Context::Background(), &svc, command::kConfigSet,
                       ConfigSetPayload{.Key = "k", .Value = "v"}, std::chrono::seconds(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(svc.last.Type, command::kConfigSet);
  EXPECT_EQ(svc.last.Payload, R"({"key":"k","value":"v"})");
  // A null service gives the same error as a disabled one, so callers handle a single case.
  EXPECT_TRUE(SubmitTyped(Context::Background(), nullptr, command::kConfigSet, ConfigSetPayload{},
                          std::chrono::seconds(1))
                  .error()
                  .Is(kErrDisabled));
}

}  // namespace
}  // namespace keldra::cluster::raft
