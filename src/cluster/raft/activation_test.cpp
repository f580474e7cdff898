/*
 * Runs Activate against a real SQLite file, a fresh data directory and a loopback port, and checks
 * the outcome through the holder, the node and the database. The fixture hands out the same
 * cluster, node, port and directories on every call, so a second Activate within one test is the
 * same node coming back. The Taken listener probes the port from outside: it can bind only when no
 * node is listening there. Tests that activate successfully close their holder before they end.
 */
#include "cluster/raft/activation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/payloads.h"
#include "lib/db/schema.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;

// A TCP listener on the loopback port, held while the value lives.
struct Taken {
  // Leaves ok false when the port is in use or cannot be listened on, and reports nothing else, so
  // a test has to check it.
  explicit Taken(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  }
  ~Taken() { close(fd); }
  int fd = -1;
  bool ok = false;
};

class ActivateTest : public ::testing::Test {
 protected:
  // The two tables cover what the tests write through the node: the config entry itself and the
  // watermark of applied entries.
  void SetUp() override {
    db_ = std::move(*db::Database::OpenSQLite(dir_.Join("app.db")));
    for (const auto& t : {ClusterConfigTable(), RaftApplyStateTable()}) {
      ASSERT_TRUE(db::AutoMigrate(*db_, t));
    }
  }

  ActivateDeps Deps(bool bootstrap = true) {
    RaftConfig cfg;
    cfg.Enabled = true;
    cfg.ClusterID = "c1";
    cfg.NodeID = "n1";
    cfg.BindAddr = "127.0.0.1:" + std::to_string(port_);
    cfg.DataDir = dir_.Join("raft");
    cfg.Bootstrap = bootstrap;
    return {.Logger = log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}),
            .DB = db_.get(),
            .Config = cfg};
  }

  // Members are destroyed in reverse order, so the holder goes before the database it writes to,
  // and the database before its directory.
  keldra::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  int port_ = keldra::testing::FreePort();
  std::shared_ptr<SwappableService> holder_ = NewSwappableService();
};

TEST_F(ActivateTest, RefusesWithoutWhatItNeedsAndStartsNothing) {
  auto disabled = Deps();
  disabled.Config.Enabled = false;
  auto unnamed = Deps();
  unnamed.Config.ClusterID.clear();
  struct Case {
    SwappableService* holder;
    ActivateDeps deps;
    std::string error;
  };
  // Each case breaks one precondition and leaves the others met, so the message shows which check
  // refused.
  for (auto& c : std::vector<Case>{
           {nullptr, Deps(), "raft activate: SwappableService is required"},
           {holder_.get(), disabled, "raft activate: cfg.Enabled is false"},
           {holder_.get(), unnamed, "raft activate: RAFT_CLUSTER_ID is required"},
       }) {
    auto a = Activate(Context::Background(), c.holder, c.deps);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.error);
    EXPECT_FALSE(holder_->Enabled());
  }
  Taken still_free(port_);
  EXPECT_TRUE(still_free.ok) << "no node was started";
}

TEST_F(ActivateTest, SwapsInTheStartedLeaderOnceAndAppliesThroughIt) {
  auto a = Activate(Context::Background(), holder_.get(), Deps());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(holder_->Inner(), a->Node);
  EXPECT_TRUE(holder_->IsLeader()) << "a bootstrap waits for its leadership";
  // The write goes through the node's log and applier, and the lookup below reads the table
  // directly, so a match proves the entry reached the database.
  auto r = SubmitTyped(Context::Background(), holder_.get(), command::kConfigSet,
                       ConfigSetPayload{"k", "v"}, 5s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Err);
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *db_, "k"), "v");

  auto again = Activate(Context::Background(), holder_.get(), Deps());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "raft activate: layer is already active; restart to reconfigure node-level settings");
  EXPECT_EQ(holder_->Inner(), a->Node);
  ASSERT_TRUE(holder_->Close());
}

TEST_F(ActivateTest, AFailedStartLeavesTheHolderDisabledAndThePortFree) {
  {
    // Held until the end of the block, so the bind after it can fail only because of something the
    // node left open.
    Taken busy(port_);
    ASSERT_TRUE(busy.ok);
    auto a = Activate(Context::Background(), holder_.get(), Deps());
    ASSERT_FALSE(a);
    // Searching backwards from position 0 makes this a prefix test; the text after the prefix
    // depends on the cause.
    EXPECT_EQ(a.error().Message().rfind("raft activate: start node: ", 0), 0u)
        << a.error().Message();
    EXPECT_FALSE(holder_->Enabled());
  }
  Taken freed(port_);
  EXPECT_TRUE(freed.ok) << "the failed node let go of everything it opened";
}

TEST_F(ActivateTest, BootstrapsOnceAndLaterStartsAsTheMemberItIs) {
  auto first = Activate(Context::Background(), holder_.get(), Deps());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Node->Bootstrapped());
  // The restart below uses the same port and data directory, so the first node has to let go of
  // them first.
  ASSERT_TRUE(holder_->Close());

  // RAFT_BOOTSTRAP stays true in the settings file: the restart finds its log and waits for no
  // leadership of its own (a member of a larger cluster may follow another leader for good), so
  // even a caller that gives it no time at all gets the started layer.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel.Cancel();
  auto restarted_holder = NewSwappableService();
  auto again = Activate(cancelled, restarted_holder.get(), Deps());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->Node->Bootstrapped());
  EXPECT_EQ(restarted_holder->Inner(), again->Node);
  ASSERT_TRUE(restarted_holder->Close());
}

}  // namespace
}  // namespace keldra::cluster::raft
