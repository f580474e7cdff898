#include "cluster/raft/command_registry.h"

#include <gtest/gtest.h>

#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/command_types.h"
#include "connectors/registry/repository.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

CommandApplier Accept() {
  return [](std::uint64_t, const Command&) -> keldra::Status { return Ok(); };
}

TEST(CommandRegistryTest, RefusesCodesItCannotOwn) {
  CommandRegistry r;
  ASSERT_TRUE(r.Register(command::kHostUpsert, Accept()));
  auto twice = r.Register(command::kHostUpsert, Accept(), kPlain);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "raft: command HostUpsert registered twice");
  EXPECT_EQ(r.Find(command::kHostUpsert)->Flags, kFederated) << "the first registration stays";

  auto unnamed = r.Register(99, Accept());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "raft: command code 99 is not one this release names");
  EXPECT_EQ(r.Find(99), nullptr);
  EXPECT_FALSE(r.Register(command::kConfigSet, nullptr));
  EXPECT_EQ(r.Find(command::kConfigSet), nullptr);

  // A list stops at its first refusal; the entries before it stay registered.
  CommandRegistry other;
  auto listed = other.Register({{command::kHostDelete, Accept()},
                                {command::kHostDelete, Accept()},
                                {command::kUserDelete, Accept()}});
  ASSERT_FALSE(listed);
  EXPECT_NE(other.Find(command::kHostDelete), nullptr);
  EXPECT_EQ(other.Find(command::kUserDelete), nullptr);
  ASSERT_TRUE(other.Register(command::kHostUpsert, Accept()));
  auto merged = r.Merge(other);
  ASSERT_FALSE(merged) << "both own HostUpsert";
  EXPECT_EQ(merged.error().Message(), "raft: command HostUpsert registered twice");
}

// A code's federation declaration is made once, needs no applier and travels with a merge.
TEST(CommandRegistryTest, DeclarationsAreRefusedLikeRegistrations) {
  auto site = [](std::string_view) { return FederationClass::kSite; };
  CommandRegistry r;
  ASSERT_TRUE(r.Declare(command::kConnectorDelete, {.Classify = site}));
  EXPECT_EQ(r.Find(command::kConnectorDelete), nullptr) << "declared, not registered";
  ASSERT_NE(r.FederationOf(command::kConnectorDelete), nullptr);
  EXPECT_EQ(r.FederationOf(command::kConnectorUpsert), nullptr);
  auto twice = r.Declare(command::kConnectorDelete, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "raft: command ConnectorDelete declared twice");
  auto unnamed = r.Declare(99, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "raft: command code 99 is not one this release names");

  CommandRegistry all;
  ASSERT_TRUE(all.Merge(r));
  ASSERT_NE(all.FederationOf(command::kConnectorDelete), nullptr);
  EXPECT_EQ(all.FederationOf(command::kConnectorDelete)->Classify("{}"), FederationClass::kSite);
  EXPECT_FALSE(all.Merge(r)) << "both declare ConnectorDelete";
}

// A subsystem claiming one of the cluster's own codes stops the activation rather than letting
// one applier shadow the other.
TEST(CommandRegistryTest, TheClusterOwnCodesCannotBeTakenOver) {
  keldra::testing::TempDir dir;
  auto db = db::Database::OpenSQLite(dir.Join("cluster.db"));
  ASSERT_TRUE(db);
  for (CommandType code : {command::kConfigSet, command::kBridgeAck, command::kBridgeEnvelopeBatch,
                           command::kMirrorSnapshot}) {
    auto commands = std::make_shared<CommandRegistry>();
    ASSERT_TRUE(commands->Register(code, Accept()));
    FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
    auto st = RegisterAppliers(&fsm, {.DB = db->get(), .Commands = commands});
    ASSERT_FALSE(st) << code;
    EXPECT_EQ(st.error().Message(),
              "raft: command " + std::string(command::Name(code)) + " registered twice");
  }
}

class EveryCodeTest : public keldra::testing::DatabaseTest {};

// Once every subsystem registered its commands as the server does, each code this release names
// reaches an applier, and only those: a code nobody registered is refused as unknown.
TEST_P(EveryCodeTest, EveryNamedCodeReachesAnApplier) {
  for (const auto& t : keldra::testing::ReplicatedStateTables()) {
    ASSERT_TRUE(db::AutoMigrate(Db(), t));
  }
  CommandClock clock;
  auto hosts = hosts::NewRepository(Db(), {.clock = &clock});
  auto users = auth::users::NewUserRepository(Db(), clock);
  auto tokens = auth::users::NewRefreshTokenRepository(Db(), clock);
  auto passkeys = auth::users::NewPasskeyRepository(Db(), clock);
  auto connector_rows = connectors::registry::NewRepository(Db(), clock);
  struct Sink final : metricstream::Ingester {
    keldra::Status Ingest(const Context&, metricstream::MetricBatchPayload, std::string) override {
      return Ok();
    }
  };
  FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  ASSERT_TRUE(keldra::testing::RegisterAppliers(&fsm, {.DB = &Db(),
                                                       .ClusterID = "here",
                                                       .HostRepo = hosts.get(),
                                                       .UserRepo = users.get(),
                                                       .RefreshTokenRepo = tokens.get(),
                                                       .PasskeyRepo = passkeys.get(),
                                                       .ConnectorRepo = connector_rows.get(),
                                                       .Clock = &clock,
                                                       .Metrics = std::make_shared<Sink>()}));
  std::uint64_t index = 0;
  int named = 0;
  for (unsigned code = 0; code <= 0xffff; ++code) {
    auto type = static_cast<CommandType>(code);
    // An empty payload: every applier refuses it (or ignores it) without writing anything.
    auto err = fsm.Apply(++index, EncodeCommand(Command{.Type = type}));
    bool unknown = err && err->Is(kErrUnknownCommandType);
    if (command::Name(type).empty()) {
      EXPECT_TRUE(unknown) << code;
    } else {
      ++named;
      EXPECT_FALSE(unknown) << command::Name(type);
    }
  }
  EXPECT_EQ(named, 32);
}

KELDRA_DB_TEST_SUITE(EveryCodeTest);

}  // namespace
}  // namespace keldra::cluster::raft
