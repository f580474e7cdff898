#include "cluster/raft/payloads.h"

#include <gtest/gtest.h>

#include "cluster/raft/command_types.h"
#include "testing/payload_goldens.h"

namespace keldra::cluster::raft {
namespace {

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
      Golden<GatewayRouteUpsertPayload>(
          "GatewayRouteUpsert",
          R"({"route_id":"r","name":"n","domain":"d.example","path_prefix":"/p","target_scheme":"http","target_host":"10.0.0.3","target_port":8080,"target_host_mac":"aa","target_label":"l","target_insecure_skip_verify":true,"mode":"proxy","target_https_port":8443,"tls":true,"basic_auth_users":"u","ip_allow_list":"10.0.0.0/8","max_conns_per_ip":5,"rate_limit_rps":7,"read_only":true,"upstream_timeout_seconds":30,"max_body_bytes":1024,"enabled":true,"aliases":"a.example","strip_prefix":true,"add_prefix":"/x","host_header_mode":"custom","host_header_value":"h","target_server_name":"sn","extra_targets":"[]","health_check_path":"/health","health_check_interval_seconds":10,"sticky":true,"retry_attempts":2,"request_headers":"rq","response_headers":"rs","forward_auth_url":"https://auth","forward_auth_response_headers":"X-User","forward_auth_trust_forward_header":true,"security_headers":true,"hsts":true,"hsts_include_subdomains":true,"compress":true,"redirect_url":"https://r","redirect_permanent":true,"redirect_preserve_path":true,"protocol":"http","listen_port":8081,"exposure":"netbird","netbird":{"mode":"m","auth":"sso","sso_groups":["g"],"crowdsec":"off","pass_host_header":true,"proxy_cluster":"pc","target_override":{"type":"peer","id":"p1","label":"L"}},"netbird_password_enc":"pw","netbird_pin_enc":"pin","netbird_deleting":true,"netbird_state":{"service_id":"s","name":"n","target":null,"listen_port":0,"status":"ok","error":"","synced_at":null,"desired_rev":"1","service_rev":"1","creating":"x","adopt_group":3,"has_password":true,"has_pin":false}})",
          R"({"route_id":"","name":"","domain":"","target_scheme":"","target_host":"","target_port":0,"target_insecure_skip_verify":false,"tls":false,"enabled":false})"),
      Golden<GatewayRouteDeletePayload>("GatewayRouteDelete", R"({"route_id":"r"})",
                                        R"({"route_id":""})"),
      Golden<GatewayBlockUpsertPayload>(
          "GatewayBlockUpsert",
          R"({"block_id":"b","cidr":"10.0.0.0/24","reason":"scan","source":"auto","created_by":"gw","expires_at":"2026-12-15T10:00:00Z"})",
          R"({"block_id":"","cidr":""})"),
      Golden<GatewayBlockDeletePayload>("GatewayBlockDelete", R"({"block_id":"b"})",
                                        R"({"block_id":""})"),
      Golden<GatewayRouteNetBirdStatePayload>(
          "GatewayRouteNetBirdState",
          R"({"route_id":"r","state":{"service_id":"s","name":"n","target":{"type":"host","id":"h"},"listen_port":443,"status":"synced","error":"","synced_at":"2026-12-14T10:00:00Z","named_at":"2026-12-14T09:00:00Z","has_password":false,"has_pin":true}})",
          R"({"route_id":"","state":null})"),
  };
  return goldens;
}

// The records of the cluster's own commands and of the gateway's; the subsystems test theirs
// beside them.
TEST(PayloadsTest, EveryRecordMatchesItsGoldenTexts) {
  keldra::testing::ExpectGoldens(Goldens());
  EXPECT_EQ(Goldens().size(), 14u);
}

TEST(PayloadsTest, RefusesWhatIsNotARecord) {
  auto empty = DecodePayload<ConfigSetPayload>("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "raft: empty payload");
  EXPECT_FALSE(DecodePayload<ConfigSetPayload>("[1]"));
  EXPECT_FALSE(DecodePayload<ConfigSetPayload>(R"({"key":5})"));
}

TEST(PayloadsTest, RequiredFieldsAreCheckedWithTheirMessages) {
  auto zero = [](auto record) { return Check(record).error().Message(); };
  EXPECT_EQ(zero(PeerNodeAdvertisePayload{.ClusterID = "c"}),
            "raft: PeerNodeAdvertise requires cluster_id and node_id");
  EXPECT_EQ(zero(BridgeAckPayload{}), "raft: BridgeAck requires peer_cluster_id");
  EXPECT_EQ(zero(JoinTokenIssuePayload{}), "raft: JoinTokenIssue requires token_hash");
  EXPECT_EQ(zero(JoinTokenConsumePayload{}), "raft: JoinTokenConsume requires token_hash");
  EXPECT_EQ(zero(GatewayRouteUpsertPayload{}), "raft: GatewayRouteUpsert requires route_id");
  EXPECT_EQ(zero(GatewayRouteDeletePayload{}), "raft: GatewayRouteDelete requires route_id");
  EXPECT_EQ(zero(GatewayBlockUpsertPayload{}), "raft: GatewayBlockUpsert requires block_id");
  EXPECT_EQ(zero(GatewayBlockDeletePayload{}), "raft: GatewayBlockDelete requires block_id");
  EXPECT_EQ(zero(GatewayRouteNetBirdStatePayload{}),
            "raft: GatewayRouteNetBirdState requires route_id");
}

// An enabled layer that keeps what it is asked to submit.
class Recording : public DisabledService {
 public:
  bool Enabled() const override { return true; }
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds) override {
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
  EXPECT_TRUE(SubmitTyped(Context::Background(), nullptr, command::kConfigSet, ConfigSetPayload{},
                          std::chrono::seconds(1))
                  .error()
                  .Is(kErrDisabled));
}

TEST(PayloadsTest, NamesEveryCode) {
  EXPECT_EQ(command::Name(command::kConfigSet), "ConfigSet");
  EXPECT_EQ(command::Name(command::kGatewayRouteNetBirdState), "GatewayRouteNetBirdState");
  EXPECT_EQ(command::Name(99), "");
}

}  // namespace
}  // namespace keldra::cluster::raft
