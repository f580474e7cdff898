/*
 * Pins the JSON of the gateway's command payloads, so that a change which would break other nodes
 * fails here first. Fixed texts are compared with what the raft codec writes and reads for each
 * record, once filled and once at zero. Route upserts get two more checks: texts in the member
 * order of earlier releases must decode without loss, and members private to a node must not cross
 * the wire in either direction. The last test pins the errors that the Check overloads give for
 * records without their id.
 */
#include "gateway/model/payloads.h"

#include <gtest/gtest.h>

#include "gateway/model/entities.h"
#include "testing/payload_goldens.h"

namespace keldra::gateway {
namespace {

// A route upsert of this release: the route's members in its own order, zeros left out.
constexpr const char* kRouteUpsert =
    R"({"route_id":"r","name":"n","mode":"proxy","domain":"d.example","path_prefix":"/p","target_scheme":"http","target_host":"10.0.0.3","target_port":8080,"target_https_port":8443,"target_host_mac":"aa","target_label":"l","target_insecure_skip_verify":true,"tls":true,"basic_auth_users":"u","ip_allow_list":"10.0.0.0/8","max_conns_per_ip":5,"rate_limit_rps":7,"read_only":true,"upstream_timeout_seconds":30,"max_body_bytes":1024,"aliases":"a.example","strip_prefix":true,"add_prefix":"/x","host_header_mode":"custom","host_header_value":"h","target_server_name":"sn","extra_targets":"[]","health_check_path":"/health","health_check_interval_seconds":10,"sticky":true,"retry_attempts":2,"request_headers":"rq","response_headers":"rs","forward_auth_url":"https://auth","forward_auth_response_headers":"X-User","forward_auth_trust_forward_header":true,"security_headers":true,"hsts":true,"hsts_include_subdomains":true,"compress":true,"redirect_url":"https://r","redirect_permanent":true,"redirect_preserve_path":true,"protocol":"http","listen_port":8081,"exposure":"netbird","netbird":{"mode":"m","auth":"sso","sso_groups":["g"],"crowdsec":"off","pass_host_header":true,"proxy_cluster":"pc","target_override":{"type":"peer","id":"p1","label":"L"}},"netbird_password_enc":"pw","netbird_pin_enc":"pin","netbird_state":{"service_id":"s","name":"n","target":null,"listen_port":0,"status":"ok","error":"","synced_at":null,"desired_rev":"1","service_rev":"1","creating":"x","adopt_group":3,"has_password":true,"has_pin":false},"netbird_deleting":true,"enabled":true})";

// The same route as earlier releases wrote it (their own member order), and their all-zero
// route: a node that is upgraded meets these in its log and from the peers not yet upgraded.
constexpr const char* kEarlierRouteUpsert =
    R"({"route_id":"r","name":"n","domain":"d.example","path_prefix":"/p","target_scheme":"http","target_host":"10.0.0.3","target_port":8080,"target_host_mac":"aa","target_label":"l","target_insecure_skip_verify":true,"mode":"proxy","target_https_port":8443,"tls":true,"basic_auth_users":"u","ip_allow_list":"10.0.0.0/8","max_conns_per_ip":5,"rate_limit_rps":7,"read_only":true,"upstream_timeout_seconds":30,"max_body_bytes":1024,"enabled":true,"aliases":"a.example","strip_prefix":true,"add_prefix":"/x","host_header_mode":"custom","host_header_value":"h","target_server_name":"sn","extra_targets":"[]","health_check_path":"/health","health_check_interval_seconds":10,"sticky":true,"retry_attempts":2,"request_headers":"rq","response_headers":"rs","forward_auth_url":"https://auth","forward_auth_response_headers":"X-User","forward_auth_trust_forward_header":true,"security_headers":true,"hsts":true,"hsts_include_subdomains":true,"compress":true,"redirect_url":"https://r","redirect_permanent":true,"redirect_preserve_path":true,"protocol":"http","listen_port":8081,"exposure":"netbird","netbird":{"mode":"m","auth":"sso","sso_groups":["g"],"crowdsec":"off","pass_host_header":true,"proxy_cluster":"pc","target_override":{"type":"peer","id":"p1","label":"L"}},"netbird_password_enc":"pw","netbird_pin_enc":"pin","netbird_deleting":true,"netbird_state":{"service_id":"s","name":"n","target":null,"listen_port":0,"status":"ok","error":"","synced_at":null,"desired_rev":"1","service_rev":"1","creating":"x","adopt_group":3,"has_password":true,"has_pin":false}})";
// Here zeros are spelled out for some members while others, such as path_prefix, are missing
// altogether. The reader must take both forms for the same zero value.
constexpr const char* kEarlierZeroRouteUpsert =
    R"({"route_id":"","name":"","domain":"","target_scheme":"","target_host":"","target_port":0,"target_insecure_skip_verify":false,"tls":false,"enabled":false})";

// The gateway's records are a wire format between nodes and clusters of different releases.
TEST(GatewayPayloadsTest, EveryRecordMatchesItsGoldenTexts) {
  using keldra::testing::Golden;
  // Each entry gives the command name, the text of a filled record and the text of a zero one. The
  // zero texts show which keys are written even when empty: a block upsert keeps block_id and cidr
  // but drops reason, and a state payload keeps state as null. A route upsert drops every zero,
  // hence "{}". The same holds inside nested records: the target of the last entry has no label,
  // so that key is absent, while error stays as an empty string.
  keldra::testing::ExpectGoldens({
      Golden<GatewayRouteUpsertPayload>("GatewayRouteUpsert", kRouteUpsert, "{}"),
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
  });
}

// The upgraded node reads the entries of earlier releases whole, and writes what they read: the
// same keys with the same values; only the order differs and zeros are left out, which their
// reader takes for zero alike.
TEST(GatewayPayloadsTest, RouteUpsertsOfEarlierReleasesReadWhole) {
  using cluster::raft::DecodePayload;
  using cluster::raft::EncodePayload;
  // The decoded route is the input of all the checks up to the zero route, so a failed decode ends
  // the test here with the decoder's own message.
  auto earlier = DecodePayload<GatewayRouteUpsertPayload>(kEarlierRouteUpsert);
  ASSERT_TRUE(earlier) << earlier.error().Message();
  // A comparison of raw text, so it also pins the member order: mode, which stands after
  // target_insecure_skip_verify in the earlier text, must come out right after name.
  EXPECT_EQ(EncodePayload(*earlier), kRouteUpsert);
  // Parsed into nlohmann::json, objects compare by key and not by position. This catches a key
  // that is missing from both the encoder and kRouteUpsert, which the text comparison above would
  // let through.
  EXPECT_EQ(nlohmann::json::parse(EncodePayload(*earlier)),
            nlohmann::json::parse(kEarlierRouteUpsert));
  // Single members are checked as well, because a value read into the wrong member and written
  // back from it would still pass both comparisons of the text.
  EXPECT_EQ(earlier->ForwardAuthURL, "https://auth");
  EXPECT_EQ(earlier->BasicAuthUsers, "u") << "sealed members travel with the route";
  EXPECT_EQ(earlier->NetBirdPinEnc, "pin");
  // Both levels are optional, so they are asserted before the next line dereferences them.
  ASSERT_TRUE(earlier->NetBird && earlier->NetBird->TargetOverride);
  EXPECT_EQ(earlier->NetBird->TargetOverride->Label, "L");

  // Explicit zeros must leave no trace: a route read from them equals a default one and is written
  // as an empty object.
  auto zero = DecodePayload<GatewayRouteUpsertPayload>(kEarlierZeroRouteUpsert);
  ASSERT_TRUE(zero) << zero.error().Message();
  EXPECT_EQ(EncodePayload(*zero), "{}");
}

// The members that stay on their node never travel, whatever a sender puts there.
TEST(GatewayPayloadsTest, RouteUpsertsCarryNoRowNumberOrRowTimes) {
  // The sending side: a row number and both row times are set, yet only route_id may appear in the
  // text.
  GatewayRouteUpsertPayload p;
  p.ID = 7;
  p.RouteID = "r";
  p.CreatedAt = p.UpdatedAt = std::chrono::system_clock::now();
  EXPECT_EQ(cluster::raft::EncodePayload(p), R"({"route_id":"r"})");
  // The receiving side: the text carries an id and a creation time, as a foreign sender might
  // write them. They are ignored like unknown keys, so the read succeeds and both members keep
  // their defaults.
  auto read = cluster::raft::DecodePayload<GatewayRouteUpsertPayload>(
      R"({"route_id":"r","id":9,"created_at":"2026-12-14T10:00:00Z"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ID, 0u);
  EXPECT_EQ(read->CreatedAt, TimePoint{});
}

// These texts are compared in full, so rewording a message in Check means changing it here too.
TEST(GatewayPayloadsTest, RequiredFieldsAreCheckedWithTheirMessages) {
  // The generic lambda picks the Check overload by the record's type. It reads error() without
  // testing the status first, so it only suits records that Check must refuse.
  auto zero = [](auto record) { return Check(record).error().Message(); };
  EXPECT_EQ(zero(GatewayRouteUpsertPayload{}), "raft: GatewayRouteUpsert requires route_id");
  EXPECT_EQ(zero(GatewayRouteDeletePayload{}), "raft: GatewayRouteDelete requires route_id");
  // The CIDR is empty as well in this record, but the message names the block id.
  EXPECT_EQ(zero(GatewayBlockUpsertPayload{}), "raft: GatewayBlockUpsert requires block_id");
  EXPECT_EQ(zero(GatewayBlockDeletePayload{}), "raft: GatewayBlockDelete requires block_id");
  EXPECT_EQ(zero(GatewayRouteNetBirdStatePayload{}),
            "raft: GatewayRouteNetBirdState requires route_id");
}

}  // namespace
}  // namespace keldra::gateway
