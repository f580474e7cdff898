/*
 * Drives encoded commands through a real state machine and reads the outcome back from the
 * database with the catalog, token and configuration lookups. The fixture creates the tables,
 * stores a local host and only then registers the appliers, so a test can apply entries from its
 * first line. One clock is shared by the repositories and the appliers, and the cluster secret is
 * a fixture member that a test may change between entries. An empty optional from the helper means
 * the entry was accepted; otherwise it holds the applier's error.
 */
#include "cluster/raft/appliers.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/payloads.h"
#include "connectors/registry/commands.h"
#include "gateway/model/payloads.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// The appliers of every table over real repositories, driven through the state machine as
// committed entries.
class AppliersTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base fixture returns only from the base's own SetUp, so it
    // has to be tested here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    hosts_ = hosts::NewRepository(Db(), {.clock = &clock_});
    users_ = auth::users::NewUserRepository(Db(), clock_);
    tokens_ = auth::users::NewRefreshTokenRepository(Db(), clock_);
    // This row is written straight through the repository and not as an entry, so it needs the
    // tables above but no registered applier.
    hosts::HostInfo self{.Name = "self", .MacAddress = "02:00:00:00:00:01"};
    ASSERT_TRUE(hosts_->UpsertLocalHost(ctx_, self));
    // The repositories are passed as raw pointers that the fixture keeps owning. The secret is
    // given as a function reading the member at each call, so clearing the member affects the next
    // entry without registering again.
    ASSERT_TRUE(
        keldra::testing::RegisterAppliers(&fsm_, {.DB = &Db(),
                                                  .ClusterID = "here",
                                                  .HostRepo = hosts_.get(),
                                                  .UserRepo = users_.get(),
                                                  .RefreshTokenRepo = tokens_.get(),
                                                  .Clock = &clock_,
                                                  .ClusterSecret = [this] { return secret_; }}));
  }

  // Applies one entry; the answer is what the submitter would see as the applier's error.
  std::optional<Error> Apply(CommandType type, const nlohmann::ordered_json& payload,
                             TimePoint ts = TimePoint{}, std::string origin = "") {
    Command c{.Type = type, .OriginClusterID = std::move(origin), .Timestamp = ts};
    // A null JSON value becomes an empty payload and not the text "null", which is how a test
    // reaches the "empty payload" error. An empty object still travels as "{}" and gets as far as
    // the check of its fields.
    c.Payload = payload.is_null() ? "" : payload.dump();
    // The index goes up before use, so the first entry is number 1 and two calls with the same
    // command are two separate log entries.
    return fsm_.Apply(++index_, EncodeCommand(c));
  }

  Context ctx_ = Context::Background();
  // Declared ahead of the repositories that are built over it, so it is destroyed after them.
  CommandClock clock_;
  std::unique_ptr<hosts::Repository> hosts_;
  std::unique_ptr<auth::users::UserRepository> users_;
  std::unique_ptr<auth::users::RefreshTokenRepository> tokens_;
  std::string secret_ = "cluster-secret";
  // Declared after the repositories its appliers point to, so it is destroyed before them.
  FSM fsm_{log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false})};
  std::uint64_t index_ = 0;
};

// Whole seconds from a fixed base keep expected times exact: At(3) is 1,700,000,003 seconds after
// the clock's epoch.
TimePoint At(int seconds) { return TimePoint{} + 1'700'000'000s + std::chrono::seconds(seconds); }

TEST_P(AppliersTest, ClusterTablesAreWrittenWithTheCommandsTimes) {
  using namespace command;
  EXPECT_FALSE(Apply(kPeerNodeAdvertise,
                     {{"cluster_id", "c"},
                      {"node_id", "a"},
                      {"url", "http://x"},
                      {"capabilities", {"federation", "https"}}},
                     At(1)));
  // The same URL under another node id: b's row takes the place of a's. This entry names no
  // capabilities, so the empty list checked below also shows that a's words were not carried over.
  EXPECT_FALSE(Apply(kPeerNodeAdvertise,
                     {{"cluster_id", "c"}, {"node_id", "b"}, {"url", "http://x"}}, At(2)));
  auto peers = *ListPeerAdvertises(ctx_, Db());
  ASSERT_EQ(peers.size(), 1u) << "one row per URL: the last to advertise it";
  EXPECT_EQ(peers[0].NodeID, "b");
  EXPECT_TRUE(peers[0].Capabilities.empty());
  EXPECT_EQ(peers[0].UpdatedAt, At(2));
  // Only node_id is absent here, yet the message names both fields, as one check covers the pair.
  auto missing = Apply(kPeerNodeAdvertise, {{"cluster_id", "c"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Message(), "raft: PeerNodeAdvertise requires cluster_id and node_id");
  EXPECT_FALSE(Apply(kPeerNodeRemove, {{"cluster_id", "c"}, {"node_id", "b"}}));
  EXPECT_TRUE(ListPeerAdvertises(ctx_, Db())->empty());

  EXPECT_FALSE(
      Apply(kJoinTokenIssue, {{"token_hash", "t"}, {"expires_at", "2030-01-01T00:00:00Z"}}));
  EXPECT_FALSE(Apply(kJoinTokenConsume,
                     {{"token_hash", "t"}, {"by_node_id", "n2"}, {"by_node_addr", "a2"}}, At(3)));
  // A second consumer gets no error, so acceptance of the entry does not tell who won the token;
  // the stored node id and time do. Here n2 at At(3) stays and n3 at At(4) changes nothing.
  EXPECT_FALSE(Apply(kJoinTokenConsume,
                     {{"token_hash", "t"}, {"by_node_id", "n3"}, {"by_node_addr", "a3"}}, At(4)));
  auto token = *LookupJoinToken(ctx_, Db(), "t");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->ByNodeID, "n2") << "the first consumer stays";
  EXPECT_EQ(token->ConsumedAt, At(3));
  auto no_hash = Apply(kJoinTokenIssue, nlohmann::ordered_json::object());
  ASSERT_TRUE(no_hash);
  EXPECT_EQ(no_hash->Message(), "raft: JoinTokenIssue requires token_hash");

  // An empty key is accepted and can be read back like any other key.
  EXPECT_FALSE(Apply(kConfigSet, {{"key", ""}, {"value", "v"}}));
  EXPECT_EQ(*LookupClusterConfig(ctx_, Db(), ""), "v");
}

// The catalog keeps the first key a node advertised: an advertisement another node submits for it
// (the join's, a re-attach's), or one a removed node forges with the cluster secret, does not
// replace it; the node's removal takes it with the entry.
TEST_P(AppliersTest, TheCatalogPinsTheFirstNodeKeyAdvertised) {
  using namespace command;
  // Cluster and node id are fixed, so each call rewrites the same catalog row and only the words
  // differ.
  auto advertise = [&](std::vector<std::string> words) {
    return Apply(kPeerNodeAdvertise, {{"cluster_id", "c"},
                                      {"node_id", "a"},
                                      {"url", "http://a"},
                                      {"capabilities", std::move(words)}});
  };
  // Dereferences the row without testing for it, so it may be called only while node a is in the
  // catalog.
  auto words = [&] { return (*LookupPeer(ctx_, Db(), "c", "a"))->Capabilities; };
  EXPECT_FALSE(advertise({"nodekey=first"}));
  // Only the key word is pinned. The other words are replaced by the new list, and the kept key
  // comes after them: "fwd-node" is new, "nodekey=forged" is dropped and "nodekey=first" stays.
  EXPECT_FALSE(advertise({"fwd-node", "nodekey=forged"}));
  EXPECT_EQ(words(), (std::vector<std::string>{"fwd-node", "nodekey=first"}));
  // An advertisement without a key does not clear the pinned one either.
  EXPECT_FALSE(advertise({"ctl-node"}));
  EXPECT_EQ(words(), (std::vector<std::string>{"ctl-node", "nodekey=first"}));
  // Removal ends the pin, so the next key advertised counts as the first again.
  EXPECT_FALSE(Apply(kPeerNodeRemove, {{"cluster_id", "c"}, {"node_id", "a"}}));
  EXPECT_FALSE(advertise({"nodekey=again"}));
  EXPECT_EQ(words(), (std::vector<std::string>{"nodekey=again"})) << "joined anew";
}

// A node that restarts applies entries after its watermark again; each must give the same
// result the second time, without an error that would stall or mark the log.
TEST_P(AppliersTest, EveryClusterTableEntryAppliesTwiceWithTheSameResult) {
  using namespace command;
  // The order matters: the token is issued before it is consumed and the node advertised before it
  // is removed. Each entry is repeated at once, so the second removal runs when the row is already
  // gone and must still succeed.
  const std::vector<std::pair<CommandType, nlohmann::ordered_json>> entries = {
      {kJoinTokenIssue, {{"token_hash", "t"}, {"expires_at", "2030-01-01T00:00:00Z"}}},
      {kJoinTokenConsume, {{"token_hash", "t"}, {"by_node_id", "n2"}, {"by_node_addr", "a2"}}},
      {kPeerNodeAdvertise, {{"cluster_id", "c"}, {"node_id", "a"}, {"url", "http://x"}}},
      {kPeerNodeRemove, {{"cluster_id", "c"}, {"node_id", "a"}}},
      {kConfigSet, {{"key", "k"}, {"value", "v"}}},
      {kAuthSecretSet, {{"jwt_secret", "j"}, {"refresh_secret", "r"}}},
  };
  for (const auto& [type, payload] : entries) {
    SCOPED_TRACE(payload.dump());
    auto first = Apply(type, payload, At(1));
    EXPECT_FALSE(first) << first->Message();
    // The repeat carries the same payload and time but a new index, so it runs the applier again.
    // The message after the expectation is evaluated only on failure, when the optional does hold
    // an error.
    auto again = Apply(type, payload, At(1));
    EXPECT_FALSE(again) << again->Message();
  }
  auto token = *LookupJoinToken(ctx_, Db(), "t");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->ByNodeID, "n2");
  EXPECT_EQ(*LookupClusterConfig(ctx_, Db(), "k"), "v");
}

// The token signing secrets reach every database, snapshot and backup; they are stored sealed
// with the cluster secret, and refused rather than stored in the clear without one.
TEST_P(AppliersTest, TokenSecretsAreStoredSealed) {
  EXPECT_FALSE(
      Apply(command::kAuthSecretSet, {{"jwt_secret", "jwt-s"}, {"refresh_secret", "rf-s"}}));
  auto stored = *LookupClusterConfig(ctx_, Db(), "jwt_secret");
  // Searches for the plain text anywhere in the stored value, so a secret stored in the clear with
  // something around it would be caught too.
  EXPECT_EQ(stored.find("jwt-s"), std::string::npos);
  EXPECT_EQ(*LookupTokenSecret(ctx_, Db(), "jwt_secret", "cluster-secret"), "jwt-s");
  EXPECT_EQ(*LookupTokenSecret(ctx_, Db(), "refresh_secret", "cluster-secret"), "rf-s");
  // A wrong secret gives a failed result, which a caller can tell from the empty string that
  // stands for an unset secret.
  EXPECT_FALSE(LookupTokenSecret(ctx_, Db(), "jwt_secret", "another-secret"));

  // The applier asks for the secret at each entry, so the next command already finds it empty.
  secret_.clear();
  auto refused = Apply(command::kAuthSecretSet, {{"jwt_secret", "new"}, {"refresh_secret", "new"}});
  ASSERT_TRUE(refused);
  // The refused command left the earlier value in place, still readable under the secret it was
  // sealed with.
  EXPECT_EQ(*LookupTokenSecret(ctx_, Db(), "jwt_secret", "cluster-secret"), "jwt-s");
}

TEST_P(AppliersTest, EveryApplierChecksItsPayloadFirst) {
  using namespace auth::users::command;
  using namespace connectors::registry::command;
  using namespace gateway::command;
  using namespace hosts::command;
  // One refused command; the error is the part of the message that must appear, not the whole of
  // it.
  struct Case {
    CommandType type;
    nlohmann::ordered_json payload;
    std::string error;
  };
  // The null payload is sent as an empty string. The "[1]" is a JSON string and not an array, so
  // it is valid JSON that still fails to be an object. The others are objects lacking the one
  // field their applier needs.
  for (const auto& c : std::vector<Case>{
           {kHostUpsert, nullptr, "raft: empty payload"},
           {kUserUpsert, "[1]", "raft: payload is not a JSON object"},
           {kConnectorUpsert, {{"type", "pexels"}}, "raft: ConnectorUpsert requires fingerprint"},
           {kConnectorDelete, {{"type", "pexels"}}, "raft: ConnectorDelete requires fingerprint"},
           {kGatewayRouteUpsert, {{"name", "r"}}, "raft: GatewayRouteUpsert requires route_id"},
           {kGatewayRouteDelete, nlohmann::ordered_json::object(),
            "raft: GatewayRouteDelete requires route_id"},
           {kGatewayBlockUpsert,
            {{"cidr", "10.0.0.0/8"}},
            "raft: GatewayBlockUpsert requires block_id"},
           {kGatewayBlockDelete, nlohmann::ordered_json::object(),
            "raft: GatewayBlockDelete requires block_id"},
           {kGatewayRouteNetBirdState, nlohmann::ordered_json::object(),
            "raft: GatewayRouteNetBirdState requires route_id"},
       }) {
    auto err = Apply(c.type, c.payload);
    ASSERT_TRUE(err) << c.type;
    EXPECT_NE(err->Message().find(c.error), std::string::npos) << c.type << ": " << err->Message();
  }
  // Without their repositories on this release, valid connector and gateway commands are
  // accepted and write nothing.
  EXPECT_FALSE(Apply(kConnectorUpsert, {{"fingerprint", "f"}}));
  EXPECT_FALSE(Apply(kGatewayRouteUpsert, {{"route_id", "r"}}));
}

KELDRA_DB_TEST_SUITE(AppliersTest);

}  // namespace
}  // namespace keldra::cluster::raft
