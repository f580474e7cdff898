/*
 * Checks the registry's refusals and lookups, then how it behaves once wired into the state
 * machine. The first tests use bare registries with dummy appliers and compare the refusal texts,
 * so rewording a message breaks them. The later ones register appliers on a real FSM over a
 * database: one shows that a subsystem cannot claim the cluster's codes, the other sends every
 * possible code through the FSM to see which are known.
 */
#include "cluster/raft/command_registry.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/command_types.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/repository.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

// The registry only asks whether an applier is set, so one that does nothing is enough for these
// tests.
CommandApplier Accept() {
  return [](std::uint64_t, const Command&) -> keldra::Status { return Ok(); };
}

TEST(CommandRegistryTest, RefusesCodesItCannotOwn) {
  CommandRegistry r;
  ASSERT_TRUE(r.Register(hosts::command::kHostUpsert, Accept()));
  // Registered with other flags on purpose: the Flags check below can then tell which of the two
  // registrations was kept.
  auto twice = r.Register(hosts::command::kHostUpsert, Accept(), kPlain);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "raft: command HostUpsert registered twice");
  EXPECT_EQ(r.Find(hosts::command::kHostUpsert)->Flags, kFederated)
      << "the first registration stays";

  auto unnamed = r.Register({99, ""}, Accept());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "raft: command code 99 has no name");
  EXPECT_EQ(r.Find(99), nullptr);
  // The same number under another name fails in the claim, before any hooks are stored, which is
  // why FederationOf still finds nothing and the first name stands.
  auto renamed = r.Declare({hosts::command::kHostUpsert.value, "Other"}, {});
  ASSERT_FALSE(renamed) << "one code, two owners";
  EXPECT_EQ(renamed.error().Message(), "raft: command code 10 claimed as HostUpsert and as Other");
  EXPECT_EQ(r.FederationOf(hosts::command::kHostUpsert), nullptr);
  EXPECT_EQ(r.NameOf(hosts::command::kHostUpsert), "HostUpsert");
  EXPECT_EQ(r.NameOf(99), "");
  EXPECT_FALSE(r.Register(command::kConfigSet, nullptr));
  EXPECT_EQ(r.Find(command::kConfigSet), nullptr);

  // A list stops at its first refusal; the entries before it stay registered.
  CommandRegistry other;
  // The second pair repeats the first and is refused, so the loop never gets to kUserDelete.
  auto listed = other.Register({{hosts::command::kHostDelete, Accept()},
                                {hosts::command::kHostDelete, Accept()},
                                {auth::users::command::kUserDelete, Accept()}});
  ASSERT_FALSE(listed);
  EXPECT_NE(other.Find(hosts::command::kHostDelete), nullptr);
  EXPECT_EQ(other.Find(auth::users::command::kUserDelete), nullptr);
  // Gives both registries an applier for HostUpsert, the one code they share, so the merge has to
  // stop there.
  ASSERT_TRUE(other.Register(hosts::command::kHostUpsert, Accept()));
  auto merged = r.Merge(other);
  ASSERT_FALSE(merged) << "both own HostUpsert";
  EXPECT_EQ(merged.error().Message(), "raft: command HostUpsert registered twice");
}

// A configuration key crosses as its owner declared it: an exact key before the longest prefix.
TEST(CommandRegistryTest, ConfigKeysTakeTheClassTheirOwnerDeclared) {
  using C = FederationClass;
  CommandRegistry r;
  ASSERT_TRUE(r.DeclareConfigKey({.Key = "gw_", .Class = C::kSite, .Prefix = true}));
  ASSERT_TRUE(r.DeclareConfigKey({.Key = "gw_shared_", .Class = C::kShared, .Prefix = true}));
  // This exact key also starts with both prefixes above. Its class differs from theirs, so the
  // table below shows that the exact rule wins and not merely that something matched.
  ASSERT_TRUE(r.DeclareConfigKey({.Key = "gw_shared_list", .Class = C::kLocal}));
  ASSERT_TRUE(r.DeclareConfigKey({.Key = "moves", .Class = C::kShared}));
  struct Case {
    std::string key;
    std::optional<C> want;
  };
  // The edges: "gw_" equals the prefix and matches it, "gw" is shorter and does not, and
  // "moves_old" finds nothing because "moves" is declared as an exact key, not as a prefix.
  for (const auto& c : std::vector<Case>{{"gw_config", C::kSite},
                                         {"gw_", C::kSite},
                                         {"gw", std::nullopt},
                                         {"gw_shared_x", C::kShared},
                                         {"gw_shared_list", C::kLocal},
                                         {"moves", C::kShared},
                                         {"moves_old", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(r.ConfigKeyClass(c.key), c.want) << c.key;
  }
  EXPECT_FALSE(r.DeclareConfigKey({.Key = "moves", .Class = C::kSite})) << "declared twice";
  // A rule is identified by its key together with its Prefix flag, so this one does not clash with
  // the exact "moves".
  EXPECT_TRUE(r.DeclareConfigKey({.Key = "moves", .Class = C::kSite, .Prefix = true}))
      << "a prefix is another declaration";
  EXPECT_FALSE(r.DeclareConfigKey({}));

  CommandRegistry all;
  ASSERT_TRUE(all.Merge(r));
  EXPECT_EQ(all.ConfigKeyClass("gw_config"), C::kSite) << "rules travel with a merge";
  // Merging the same rules again is refused at the first of them, since rules are replayed in the
  // order they were declared.
  EXPECT_FALSE(all.Merge(r)) << "both declare gw_";
}

// A table is added to the snapshots once, with the columns that may be left out.
TEST(CommandRegistryTest, ReplicatedTablesAreAddedOnce) {
  CommandRegistry r;
  ASSERT_TRUE(r.ReplicateTable({.Name = "a", .NewerColumns = {"x"}}));
  ASSERT_TRUE(r.ReplicateTable({.Name = "b"}));
  // The name alone decides: leaving out the newer columns does not make it another table.
  auto twice = r.ReplicateTable({.Name = "a"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "raft: table a replicated twice");
  EXPECT_FALSE(r.ReplicateTable({}));
  ASSERT_EQ(r.Tables().size(), 2u);
  EXPECT_EQ(r.Tables()[0].NewerColumns, std::vector<std::string>{"x"});
  CommandRegistry all;
  ASSERT_TRUE(all.Merge(r));
  EXPECT_EQ(all.Tables().size(), 2u);
  EXPECT_FALSE(all.Merge(r));
}

// A code's federation declaration is made once, needs no applier and travels with a merge.
TEST(CommandRegistryTest, DeclarationsAreRefusedLikeRegistrations) {
  // Ignores the payload, so any text passed to the hook gives the same class.
  auto site = [](std::string_view) { return FederationClass::kSite; };
  CommandRegistry r;
  ASSERT_TRUE(r.Declare(connectors::registry::command::kConnectorDelete, {.Classify = site}));
  EXPECT_EQ(r.Find(connectors::registry::command::kConnectorDelete), nullptr)
      << "declared, not registered";
  ASSERT_NE(r.FederationOf(connectors::registry::command::kConnectorDelete), nullptr);
  EXPECT_EQ(r.FederationOf(connectors::registry::command::kConnectorUpsert), nullptr);
  // Empty hooks still count as a declaration: the code is refused because it is already in the
  // map, whatever the hooks hold.
  auto twice = r.Declare(connectors::registry::command::kConnectorDelete, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "raft: command ConnectorDelete declared twice");
  auto unnamed = r.Declare({99, ""}, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "raft: command code 99 has no name");

  CommandRegistry all;
  ASSERT_TRUE(all.Merge(r));
  ASSERT_NE(all.FederationOf(connectors::registry::command::kConnectorDelete), nullptr);
  // Calls the hook through the merged registry, which shows that the function itself was copied
  // and not just the code.
  EXPECT_EQ(all.FederationOf(connectors::registry::command::kConnectorDelete)->Classify("{}"),
            FederationClass::kSite);
  EXPECT_FALSE(all.Merge(r)) << "both declare ConnectorDelete";
}

// A subsystem claiming one of the cluster's own codes stops the activation rather than letting
// one applier shadow the other.
TEST(CommandRegistryTest, TheClusterOwnCodesCannotBeTakenOver) {
  keldra::testing::TempDir dir;
  auto db = db::Database::OpenSQLite(dir.Join("cluster.db"));
  ASSERT_TRUE(db);
  for (CommandCode code : {command::kConfigSet, command::kBridgeAck, command::kBridgeEnvelopeBatch,
                           command::kMirrorSnapshot}) {
    auto commands = std::make_shared<CommandRegistry>();
    // Succeeds because a bare registry knows nothing of the cluster's codes; the clash appears
    // only when RegisterAppliers brings both sets together.
    ASSERT_TRUE(commands->Register(code, Accept()));
    // A new FSM and registry for each code, so that one refused activation leaves nothing behind
    // for the next.
    FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
    auto st = RegisterAppliers(&fsm, {.DB = db->get(), .Commands = commands});
    ASSERT_FALSE(st) << code;
    EXPECT_EQ(st.error().Message(),
              "raft: command " + std::string(code.name) + " registered twice");
  }
}

// Gives the parameterized test a suite name of its own; a TEST_P body runs only for the parameters
// its suite is instantiated with.
class EveryCodeTest : public keldra::testing::DatabaseTest {};

// Once every subsystem registered its commands as the server does, each code this release names
// reaches an applier, and only those: a code nobody registered is refused as unknown.
TEST_P(EveryCodeTest, EveryNamedCodeReachesAnApplier) {
  for (const auto& t : keldra::testing::ReplicatedStateTables()) {
    ASSERT_TRUE(db::AutoMigrate(Db(), t));
  }
  // Declared before the repositories that take it by reference or pointer, so it is destroyed
  // after them.
  CommandClock clock;
  auto hosts = hosts::NewRepository(Db(), {.clock = &clock});
  auto users = auth::users::NewUserRepository(Db(), clock);
  auto tokens = auth::users::NewRefreshTokenRepository(Db(), clock);
  auto passkeys = auth::users::NewPasskeyRepository(Db(), clock);
  auto connector_rows = connectors::registry::NewRepository(Db(), clock);
  // Accepts and drops metric batches, so the applier that feeds it needs no real metrics store.
  struct Sink final : metricstream::Ingester {
    keldra::Status Ingest(const Context&, metricstream::MetricBatchPayload, std::string) override {
      return Ok();
    }
  };
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  const keldra::testing::StateAppliers deps{.DB = &Db(),
                                            .ClusterID = "here",
                                            .HostRepo = hosts.get(),
                                            .UserRepo = users.get(),
                                            .RefreshTokenRepo = tokens.get(),
                                            .PasskeyRepo = passkeys.get(),
                                            .ConnectorRepo = connector_rows.get(),
                                            .Clock = &clock,
                                            .Metrics = std::make_shared<Sink>()};
  ASSERT_TRUE(keldra::testing::RegisterAppliers(&fsm, deps));
  // The cluster's own codes, and those the subsystems registered.
  std::map<CommandType, std::string_view> names;
  for (CommandCode code :
       {command::kPeerNodeAdvertise, command::kPeerNodeRemove, command::kAuthSecretSet,
        command::kConfigSet, command::kBridgeAck, command::kBridgeEnvelopeBatch,
        command::kMirrorSnapshot, command::kJoinTokenIssue, command::kJoinTokenConsume}) {
    names[code] = code.name;
  }
  // A second registry, filled from the same deps only to list the subsystems' codes; the FSM
  // already has its appliers.
  CommandRegistry theirs;
  ASSERT_TRUE(keldra::testing::RegisterCommands(theirs, deps));
  for (const auto& [code, entry] : theirs.Entries()) names[code] = theirs.NameOf(code);
  std::uint64_t index = 0;
  // The counter is wider than a code: a 16-bit one would wrap from 65535 to 0 and the loop would
  // never end.
  for (unsigned code = 0; code <= 0xffff; ++code) {
    auto type = static_cast<CommandType>(code);
    // An empty payload: every applier refuses it (or ignores it) without writing anything.
    auto err = fsm.Apply(++index, EncodeCommand(Command{.Type = type}));
    // Only this error means that no applier was found. Any other, such as a refused payload, comes
    // from a code the state machine knows, so it counts as reached.
    bool unknown = err && err->Is(kErrUnknownCommandType);
    // The message is built only on failure, so names[type] adds no entry to the map during a
    // passing run and the count below holds.
    EXPECT_EQ(unknown, !names.contains(type)) << code << " " << names[type];
  }
  // Nine cluster codes listed above plus 23 from the subsystems. A new command changes this
  // number, and a new cluster code must also join the list.
  EXPECT_EQ(names.size(), 32u);
}

KELDRA_DB_TEST_SUITE(EveryCodeTest);

}  // namespace
}  // namespace keldra::cluster::raft
