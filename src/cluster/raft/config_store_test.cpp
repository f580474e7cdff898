/*
 * Checks where a setting ends up when it is written through ClusterConfigStore under different
 * replicators. With no replicator, or with the layer off on a node in no cluster, the row appears
 * in the local table. With an enabled layer only a command is submitted, and with a paused member
 * nothing is written. Row counts read straight from the table tell these outcomes apart.
 */
#include "cluster/raft/config_store.h"
#include "cluster/raft/command_types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "lib/db/schema.h"
#include "testing/db_fixture.h"

namespace keldra::cluster::raft {
namespace {

// An enabled layer that records the commands it is given and commits each one.
class RecordingNode final : public DisabledService {
 public:
  bool Enabled() const override { return true; }
  // The command is recorded before the failure switch is looked at, so a submission that fails is
  // still added to the list. Success reports the fixed index 7 without running an applier, which
  // is why no row ever appears through this node.
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds) override {
    commands.push_back(cmd);
    if (fail) return Failf("raft: no leader");
    return SubmitResult{.Index = 7, .Applied = true};
  }
  std::vector<Command> commands;
  bool fail = false;
};

class ClusterConfigStoreTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base SetUp can mark the test as skipped, but that only returns from the base method;
    // without this check the migration would run with no database to work on.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), ClusterConfigTable()));
  }

  long long CountRows() {
    auto n = Db().With([](db::Session& s) -> Result<long long> {
      long long count = 0;
      s.Sql() << "SELECT COUNT(*) FROM cluster_config", soci::into(count);
      return count;
    });
    EXPECT_TRUE(n);
    // A failed query has already failed the test through EXPECT_TRUE; -1 is a value no real count
    // can equal, so the caller's comparison fails too instead of dereferencing an error.
    return n ? *n : -1;
  }

  long long UpdatedAt(const std::string& key) {
    auto t = Db().With([&](db::Session& s) -> Result<long long> {
      long long at = 0;
      std::string k = key;
      s.Sql() << R"(SELECT updated_at FROM cluster_config WHERE "key" = :key)", soci::use(k, "key"),
          soci::into(at);
      return at;
    });
    EXPECT_TRUE(t);
    return t ? *t : -1;
  }
};

TEST_P(ClusterConfigStoreTest, AbsentKeyAndNullValueReadAsEmpty) {
  auto store = NewClusterConfigStore(&Db(), nullptr, "tls_ca");
  auto value = store.Get(Context::Background());
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "");

  // The insert goes around the store, because Set takes a string_view and so cannot produce a NULL
  // value.
  ASSERT_TRUE(Db().Exec(R"(INSERT INTO cluster_config ("key", "value") VALUES ('tls_ca', NULL))"));
  for (int read = 0; read < 2; ++read) {  // the second read runs the statement kept by the first
    value = store.Get(Context::Background());
    ASSERT_TRUE(value) << value.error().Message();
    EXPECT_EQ(*value, "");
  }
}

TEST_P(ClusterConfigStoreTest, LocalSetWritesOneRowAndUpdatesIt) {
  auto holder = NewSwappableService();  // layer off
  Replicator repl(holder.get());
  auto store = NewClusterConfigStore(&Db(), &repl, "tls_ca");
  auto other = NewClusterConfigStore(&Db(), &repl, "jwt_secret");

  ASSERT_TRUE(store.Set(Context::Background(), "first"));
  EXPECT_GT(UpdatedAt("tls_ca"), 0) << "a local write stamps the row";
  auto got = store.Get(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "first");

  ASSERT_TRUE(store.Set(Context::Background(), "second"));
  got = store.Get(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
  EXPECT_GT(UpdatedAt("tls_ca"), 0);
  // Two writes to the same key leave one row, which shows that the second replaced the first
  // instead of adding to it.
  EXPECT_EQ(CountRows(), 1);

  // Keys are separate cells.
  auto unset = other.Get(Context::Background());
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, "");
  ASSERT_TRUE(other.Set(Context::Background(), "s3cret"));
  EXPECT_EQ(CountRows(), 2);
  // Writing jwt_secret must leave the value of tls_ca as it was.
  got = store.Get(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second");
}

TEST_P(ClusterConfigStoreTest, EnabledLayerReplicatesAndWritesNothingLocally) {
  auto node = std::make_shared<RecordingNode>();
  auto holder = NewSwappableService(node);
  Replicator repl(holder.get());
  auto store = NewClusterConfigStore(&Db(), &repl, "tls_ca");

  ASSERT_TRUE(store.Set(Context::Background(), "pem \"quoted\""));
  ASSERT_EQ(node->commands.size(), 1u);
  EXPECT_EQ(node->commands[0].Type, command::kConfigSet);
  EXPECT_EQ(node->commands[0].Type, 50);
  // The quotes inside the value must arrive escaped, since the payload is itself JSON text.
  EXPECT_EQ(node->commands[0].Payload, R"({"key":"tls_ca","value":"pem \"quoted\""})");
  EXPECT_EQ(CountRows(), 0) << "the applier writes the row, not the caller";

  node->fail = true;
  auto failed = store.Set(Context::Background(), "other");
  ASSERT_FALSE(failed);
  // The layer's error reaches the caller with its text unchanged, and the failed submission does
  // not fall back to a local write.
  EXPECT_EQ(failed.error().Message(), "raft: no leader");
  EXPECT_EQ(CountRows(), 0);
}

// A member whose layer is down writes the setting nowhere: a row written here alone would never
// reach the other nodes and would go with the next snapshot this node takes. A node in no
// cluster writes its own row.
TEST_P(ClusterConfigStoreTest, AMemberWhoseLayerIsDownWritesNothing) {
  auto holder = NewSwappableService();
  Replicator repl(holder.get());
  MemberState state{.member = true, .pause = LayerPause::kMoving};
  // The lambda captures state by reference, so the assignment further down changes what the
  // replicator sees without installing a new callback.
  repl.SetMembership([&] { return state; });
  auto store = NewClusterConfigStore(&Db(), &repl, "tls_ca");

  auto refused = store.Set(Context::Background(), "pem");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrLayerPaused)) << refused.error().Message();
  EXPECT_EQ(CountRows(), 0);

  // A default MemberState stands for a node in no cluster, so the same store that just refused now
  // writes its row locally.
  state = {};
  ASSERT_TRUE(store.Set(Context::Background(), "pem"));
  EXPECT_EQ(CountRows(), 1);
}

KELDRA_DB_TEST_SUITE(ClusterConfigStoreTest);

}  // namespace
}  // namespace keldra::cluster::raft
