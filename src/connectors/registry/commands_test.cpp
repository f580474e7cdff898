/*
 * These tests pin down what connector commands look like outside the process: the JSON of both
 * payloads, the errors for a missing fingerprint, and the class and mirror record that the
 * federation gets. The payloads are written as literal JSON, so a renamed or reordered field shows
 * up as a difference in text. The federation test declares the commands on a fresh registry and
 * then queries that registry, with no applier or database involved.
 */
#include "connectors/registry/commands.h"

#include <gtest/gtest.h>

#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "testing/payload_goldens.h"

namespace keldra::connectors::registry {
namespace {

namespace raft = cluster::raft;
using keldra::testing::Golden;
using C = raft::FederationClass;

// Each record is given once with its fields filled and once empty. The empty upsert has no config
// or poller_node, which are omitted when empty, but keeps secret_enc as an empty string.
TEST(ConnectorCommandsTest, EveryRecordMatchesItsGoldenTexts) {
  keldra::testing::ExpectGoldens({
      Golden<ConnectorUpsertPayload>(
          "ConnectorUpsert",
          R"({"type":"proxmox","endpoint":"https://pve:8006","token_id":"t","secret_enc":"AAEC/w==","skip_tls_verify":true,"fingerprint":"fp","config":"{\"x\":1}","enabled":true,"poller_node":"n1"})",
          R"({"type":"","endpoint":"","token_id":"","secret_enc":"","skip_tls_verify":false,"fingerprint":"","enabled":false})"),
      Golden<ConnectorDeletePayload>("ConnectorDelete",
                                     R"({"type":"pbs","fingerprint":"fp","remove_hosts":true})",
                                     R"({"type":"","fingerprint":"","remove_hosts":false})"),
  });
  // The secret travels as base64 text, and one bad field makes the whole payload fail to decode.
  EXPECT_FALSE(raft::DecodePayload<ConnectorUpsertPayload>(R"({"secret_enc":"not base64"})"));
  EXPECT_EQ(Check(ConnectorUpsertPayload{}).error().Message(),
            "raft: ConnectorUpsert requires fingerprint");
  EXPECT_EQ(Check(ConnectorDeletePayload{}).error().Message(),
            "raft: ConnectorDelete requires fingerprint");
}

// What the federation learns from the connectors' declarations: the shared types travel as
// shared records, the others stay with their site and reach the hub's mirror without their
// secret or polling node.
TEST(ConnectorCommandsTest, TheFederationAsksTheDeclarationsForClassAndMirror) {
  raft::CommandRegistry r;
  ASSERT_TRUE(DeclareFederation(r));
  // The upsert is declared before the delete, so a repeated declaration stops at the upsert and
  // names it in the error.
  auto twice = DeclareFederation(r);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "raft: command ConnectorUpsert declared twice");

  const std::string local =
      R"({"type":"proxmox","endpoint":"https://pve:8006","token_id":"t","secret_enc":"c2Vj","skip_tls_verify":false,"fingerprint":"fp","enabled":true,"poller_node":"n1"})";
  // This payload leaves out most fields, and its type must still be recognised.
  const std::string shared = R"({"type":"netbird","fingerprint":"nb","secret_enc":"c2Vj"})";
  // Both codes appear with a shared and a local type because they use one classifier. In the
  // unreadable netbird delete, a string stands where a boolean belongs, so decoding fails before
  // the type is considered.
  struct {
    raft::CommandType code;
    std::string payload;
    C want;
  } classes[] = {
      {command::kConnectorUpsert, local, C::kSite},
      {command::kConnectorUpsert, shared, C::kShared},
      {command::kConnectorDelete, R"({"type":"pexels","fingerprint":"p"})", C::kShared},
      {command::kConnectorDelete, R"({"type":"pbs","fingerprint":"p"})", C::kSite},
      // An unreadable record stays with its site, whatever type it names.
      {command::kConnectorDelete, R"({"type":"netbird","remove_hosts":"yes"})", C::kSite},
      {command::kConnectorUpsert, "garbage", C::kSite},
  };
  for (const auto& c : classes) {
    EXPECT_EQ(raft::ClassifyForFederation(&r, c.code, c.payload), c.want) << c.payload;
  }
  EXPECT_EQ(raft::ClassifyForFederation(nullptr, command::kConnectorUpsert, shared), C::kLocal)
      << "undeclared, the code never leaves its cluster";

  // The mirror function is called directly on the declaration, so the record is checked before
  // anything stores it.
  auto row = r.FederationOf(command::kConnectorUpsert)->Mirror(local);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Kind, "connector");
  EXPECT_EQ(row->RecordID, "proxmox:fp");
  EXPECT_FALSE(row->Delete);
  EXPECT_EQ(row->Payload, *StripConnectorSecret(local));
  // The literal text shows the two removals side by side: secret_enc remains as null, while
  // poller_node is gone. Comparing with StripConnectorSecret alone would not notice a change in
  // that function.
  EXPECT_EQ(
      row->Payload,
      R"({"type":"proxmox","endpoint":"https://pve:8006","token_id":"t","secret_enc":null,"skip_tls_verify":false,"fingerprint":"fp","enabled":true})");
  EXPECT_FALSE(r.FederationOf(command::kConnectorUpsert)->Mirror(shared)) << "shared, not mirrored";

  // A deletion needs only the type and fingerprint to address the mirrored row, here "pbs:p".
  row = r.FederationOf(command::kConnectorDelete)->Mirror(R"({"type":"pbs","fingerprint":"p"})");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->RecordID, "pbs:p");
  EXPECT_TRUE(row->Delete);
  EXPECT_FALSE(r.FederationOf(command::kConnectorDelete)
                   ->Mirror(R"({"type":"appbackup","fingerprint":"a"})"));
}

}  // namespace
}  // namespace keldra::connectors::registry
