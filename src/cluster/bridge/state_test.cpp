/*
 * Checks what GlobalState and MirrorSnapshotEnvelope read out of a database and how they turn rows
 * into bridge entries. The fixture creates the tables, its helpers seed accounts, passkeys and
 * connectors, and each test then builds the entries and decodes their payloads. The two main tests
 * seed much the same mix of shared and site-local records, so that what one result holds the other
 * must leave out. The rest pin the exact payload text, a missing passkey table and a site with no
 * records.
 */
#include "cluster/bridge/state.h"

#include <gtest/gtest.h>

#include <regex>

#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/entities.h"
#include "gateway/model/payloads.h"
#include "gateway/model/repository.h"
#include "lib/crypto/base64.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;
using namespace raft::command;
using namespace auth::users::command;
using namespace connectors::registry::command;

// Fixture with migrated tables and the two repositories. The helpers use ASSERT, which ends only
// the helper itself, so a failed insert is reported there while the calling test runs on.
class StateTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that call; without this check
    // the lines below would use a database that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    ASSERT_TRUE(db::AutoMigrate(Db(), connectors::registry::ConnectorsTable()));
    users_ = auth::users::NewUserRepository(Db(), SystemClock());
    passkeys_ = auth::users::NewPasskeyRepository(Db(), SystemClock());
  }
  void AddUser(const std::string& email) {
    auth::users::User u{.Email = email, .PasswordHash = "$2b$10$" + email, .Role = "USER"};
    ASSERT_TRUE(users_->Create(ctx_, u));
    // Read back from the user after Create, so that a test can delete the account it added last.
    last_user_ = u.ID;
  }
  void AddConnector(const std::string& type, const std::string& fp, const std::string& plain) {
    // Sealed with the secret that codec_ returns as its LocalSecret; with a different one the
    // codec could not open the stored value to put it in transit form.
    std::string sealed =
        *connectors::registry::Cipher([] { return std::string("local"); }).Encrypt(plain);
    ASSERT_TRUE(Db().With([&](db::Session& s) -> Status {
      std::string t = type, f = fp, enc = crypto::Base64Encode(sealed);
      // The row names 'n1' as its poller so that a test can show the shared entry leaving it out.
      // SOCI runs the statement at the end of the full expression, while the bound locals are
      // still alive.
      s.Sql() << "INSERT INTO connectors (type, endpoint, token_id, secret_enc, skip_tls_verify, "
                 "fingerprint, poller_node, config, enabled, status, last_error) VALUES (:t, "
                 "'https://x', 'tok', :e, FALSE, :f, 'n1', '', TRUE, '', '')",
          soci::use(t, "t"), soci::use(enc, "e"), soci::use(f, "f");
      return Ok();
    }));
  }
  // The passkey names its owner by email, which still fits in a cluster where the same account has
  // another id.
  void AddAnnsPasskey() {
    auth::users::Passkey pk{.CredentialID = "cred",
                            .UserEmail = "ann@example.com",
                            .UserHandle = "h",
                            .Credential = "{}",
                            .Name = "key"};
    ASSERT_TRUE(passkeys_->Upsert(ctx_, pk));
  }
  // Reduces the entries to their types, so that one comparison checks both which entries there are
  // and their order.
  std::vector<raft::CommandType> Types(const std::vector<Envelope>& es) {
    std::vector<raft::CommandType> out;
    for (const auto& e : es) out.push_back(e.Type);
    return out;
  }
  Context ctx_ = Context::Background();
  std::unique_ptr<auth::users::UserRepository> users_;
  std::unique_ptr<auth::users::PasskeyRepository> passkeys_;
  std::uint64_t last_user_ = 0;
  // LocalSecret has to match the one in AddConnector; BridgeSecret is a different value, so the
  // stored form and the transit form do not share a key.
  SecretCodec codec_{.LocalSecret = [] { return std::string("local"); }, .BridgeSecret = "bridge"};
};

// Two remaining accounts give two entries each (0 to 3), then come the passkey (4), the netbird
// connector (5) and app_moves (6). The deleted account, the proxmox connector and gateway_config
// add nothing.
TEST_P(StateTest, SharedStateHoldsAccountsPasskeysAndSharedRecordsOnly) {
  AddUser("ann@example.com");
  AddUser("gone@example.com");
  ASSERT_TRUE(users_->Delete(ctx_, last_user_));
  AddUser("bob@example.com");
  AddAnnsPasskey();
  AddConnector("netbird", "nb", "nb-token");
  AddConnector("proxmox", "px", "px-pass");
  ASSERT_TRUE(raft::UpsertClusterConfig(ctx_, Db(), "app_moves", "[1]", {}));
  ASSERT_TRUE(raft::UpsertClusterConfig(ctx_, Db(), "gateway_config", "{}", {}));

  auto state = GlobalState(ctx_, &Db(), codec_, "site", "n1");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(Types(*state), (std::vector<raft::CommandType>{
                               kUserUpsert, kUserPasswordChange, kUserUpsert, kUserPasswordChange,
                               kPasskeyUpsert, kConnectorUpsert, kConfigSet}));
  for (std::size_t i = 0; i < state->size(); ++i) {
    // The low ten bits of the index carry the entry's position, 0 to 6 here; the mask drops
    // whatever stands above them.
    EXPECT_EQ((*state)[i].OriginIndex & 1023u, i);
    EXPECT_EQ((*state)[i].OriginClusterID, "site");
  }
  auto first = raft::DecodePayload<auth::users::UserUpsertPayload>((*state)[0].Payload);
  EXPECT_EQ(first->Email, "ann@example.com");
  EXPECT_EQ(first->ID, 0u) << "ids are each cluster's own";
  auto nb = raft::DecodePayload<connectors::registry::ConnectorUpsertPayload>((*state)[5].Payload);
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->Type, "netbird");
  // The stored row says 'n1', so an empty value shows that the field was cleared and not merely
  // unset.
  EXPECT_TRUE(nb->PollerNode.empty());
  auto opened = codec_.ConnectorIn(nb->SecretEnc.bytes);
  ASSERT_TRUE(opened) << "the secret travels in transit form";

  // A null database has to come back as an error result.
  EXPECT_FALSE(GlobalState(ctx_, nullptr, codec_, "site", "n1"));
}

// The payloads' bytes, the clock's times and the sealed secret aside.
TEST_P(StateTest, SharedStatePayloadsKeepTheirBytes) {
  AddUser("ann@example.com");
  AddAnnsPasskey();
  AddConnector("netbird", "nb", "nb-token");
  auto state = GlobalState(ctx_, &Db(), codec_, "site", "n1");
  ASSERT_TRUE(state) << state.error().Message();
  std::vector<std::string> payloads;
  for (const Envelope& e : *state) {
    // Only the value is replaced and the key stays, so a field that goes missing still fails the
    // comparison. The value ends at the next quote, which keeps one match from running into the
    // following field.
    payloads.push_back(std::regex_replace(
        e.Payload, std::regex(R"re("(created_at|last_used_at|secret_enc)":"[^"]*")re"),
        "\"$1\":\"*\""));
  }
  // Comparing text pins the field order and the omitted fields too: the account has no id and the
  // connector no poller_node, although its row holds 'n1'.
  EXPECT_EQ(payloads,
            (std::vector<std::string>{
                R"({"email":"ann@example.com","password_hash":"$2b$10$ann@example.com",)"
                R"("role":"USER"})",
                R"({"email":"ann@example.com","password_hash":"$2b$10$ann@example.com"})",
                R"({"credential_id":"cred","user_email":"ann@example.com","user_handle":"h",)"
                R"("credential":"{}","name":"key","created_at":"*","last_used_at":"*"})",
                R"({"type":"netbird","endpoint":"https://x","token_id":"tok","secret_enc":"*",)"
                R"("skip_tls_verify":false,"fingerprint":"nb","enabled":true})"}));
}

// A cluster without the passkey table still gives its other records: the two entries left are
// ann's upsert and her password.
TEST_P(StateTest, SharedStateWithoutAPasskeyTable) {
  AddUser("ann@example.com");
  ASSERT_TRUE(Db().Exec("DROP TABLE user_passkeys"));
  auto state = GlobalState(ctx_, &Db(), codec_, "site", "");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->size(), 2u);
}

// The counterpart of the shared state: here proxmox and gateway_config are kept, while netbird and
// app_moves are left out.
TEST_P(StateTest, MirrorSnapshotHoldsOnlyTheSitesOwnRecords) {
  AddConnector("netbird", "nb", "nb-token");
  AddConnector("proxmox", "px", "px-pass");
  ASSERT_TRUE(raft::UpsertClusterConfig(ctx_, Db(), "gateway_config", "{}", {}));
  ASSERT_TRUE(raft::UpsertClusterConfig(ctx_, Db(), "app_moves", "[1]", {}));
  // Two clusters' rows in one table; only the one whose cluster_id is the requested site may reach
  // the snapshot.
  ASSERT_TRUE(
      Db().Exec("INSERT INTO peer_node_advertise (cluster_id, node_id, url, capabilities) VALUES "
                "('site', 'n1', 'http://n1', 'federation'), ('elsewhere', 'x', 'http://x', '')"));
  // The route is given credentials on purpose, so that the blank value checked below can only come
  // from building the snapshot.
  ASSERT_TRUE(
      gateway::NewRepository(Db())->Upsert(ctx_, gateway::Route{.RouteID = "r1",
                                                                .Domain = "app.example.com",
                                                                .TargetHost = "10.0.0.5",
                                                                .TargetPort = 8080,
                                                                .BasicAuthUsers = "ann:$2y$hash",
                                                                .Enabled = true}));
  ASSERT_TRUE(hosts::NewRepository(Db())->UpsertPendingChange(
      ctx_, hosts::HostPendingChange{
                .ChangeID = "c1", .HostMAC = "aa:00:00:00:00:01", .Status = "pending"}));

  auto env = MirrorSnapshotEnvelope(ctx_, &Db(), "site");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->Type, kMirrorSnapshot);
  EXPECT_EQ(env->OriginClusterID, "site");
  auto snap = raft::DecodePayload<raft::MirrorSnapshotPayload>(env->Payload);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->SiteID, "site");
  // One entry each for the proxmox connector, route r1, change c1, node n1 and gateway_config, in
  // that order.
  ASSERT_EQ(snap->Entries.size(), 5u);
  EXPECT_EQ(snap->Entries[0].Type, kConnectorUpsert);
  EXPECT_EQ(snap->Entries[0].Payload["type"], "proxmox");
  // On a JSON object that is not const, operator[] gives null for an absent key, so this holds
  // whether the secret is left out or written as null.
  EXPECT_TRUE(snap->Entries[0].Payload["secret_enc"].is_null());
  // A route and a pending change as stored, without their ids and the route's credentials.
  EXPECT_EQ(snap->Entries[1].Type, gateway::command::kGatewayRouteUpsert);
  EXPECT_EQ(snap->Entries[1].Payload["route_id"], "r1");
  EXPECT_EQ(snap->Entries[1].Payload["target_port"], 8080);
  // Blanked, not dropped: an absent key would read as null, which does not equal an empty string.
  EXPECT_EQ(snap->Entries[1].Payload["basic_auth_users"], "");
  // Uses contains because operator[] would add the key it looks for and could not tell absent from
  // null.
  EXPECT_FALSE(snap->Entries[1].Payload.contains("id"));
  EXPECT_FALSE(snap->Entries[1].Payload.contains("created_at"));
  EXPECT_EQ(snap->Entries[2].Type, hosts::command::kHostPendingUpsert);
  EXPECT_EQ(snap->Entries[2].Payload["change_id"], "c1");
  EXPECT_FALSE(snap->Entries[2].Payload.contains("id"));
  EXPECT_EQ(snap->Entries[3].Type, kPeerNodeAdvertise);
  EXPECT_EQ(snap->Entries[3].Payload["node_id"], "n1");
  EXPECT_EQ(snap->Entries[4].Payload["key"], "gateway_config");
}

// A site with nothing to report still gets a valid envelope. As a snapshot replaces the whole
// mirror, an empty one is what clears a hub's outdated entries.
TEST_P(StateTest, AnEmptySiteSendsAnEmptySnapshot) {
  auto env = MirrorSnapshotEnvelope(ctx_, &Db(), "site");
  ASSERT_TRUE(env);
  auto snap = raft::DecodePayload<raft::MirrorSnapshotPayload>(env->Payload);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Entries.empty());
}

// GoogleTest runs TEST_P bodies only once their suite is instantiated with parameters, which is
// left to this macro.
KELDRA_DB_TEST_SUITE(StateTest);

}  // namespace
}  // namespace keldra::cluster::bridge
