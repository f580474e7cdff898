/*
 * Runs connector and host submits end to end, from the Replicator through an encoded command and
 * the state machine into database rows. An in-memory log applies each command before the submit
 * returns, so a test can read the tables straight afterwards. Tests go in through repl_ or raft_
 * for a node's own writes, through Apply to choose the cluster a command came from, and through
 * the repositories for rows that bypass the log. The last submitted command and the running index
 * stay readable in log_.
 */
#include "app/connectorsraft/connectorsraft.h"

#include <gtest/gtest.h>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/service.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/entities.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/json.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"

namespace keldra::app::connectorsraft {
namespace {

using namespace std::chrono_literals;
namespace raft = cluster::raft;

// A leader without followers: every submitted command is committed and applied at once by the
// one state machine.
class LocalLog final : public raft::DisabledService {
 public:
  explicit LocalLog(raft::FSM& fsm) : fsm_(fsm) {}
  // Submits on a disabled service do nothing, so this has to be true for commands to reach the
  // state machine at all.
  bool Enabled() const override { return true; }
  bool IsLeader() const override { return true; }
  Result<raft::SubmitResult> SubmitCommand(const Context&, const raft::Command& cmd,
                                           std::chrono::nanoseconds) override {
    // Recorded before it is applied, so a test can inspect the command even when the applier
    // rejects it.
    last = cmd;
    // The command is encoded just as a log entry would be, so the state machine has to decode it
    // again and a field lost in encoding shows up in the rows. The first entry gets index 1.
    auto err = fsm_.Apply(++index, raft::EncodeCommand(cmd));
    // An applier's error travels inside a successful result: the entry was committed and applied,
    // and Err says how applying it went.
    return raft::SubmitResult{.Index = index, .Applied = true, .Err = err};
  }

  raft::Command last;
  std::uint64_t index = 0;

 private:
  raft::FSM& fsm_;
};

// The connector service's and the poller's submits travelling through the log into the
// appliers, which write the connector and host tables of a real database.
class ConnectorsRaftTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would use a database that was never opened.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    ASSERT_TRUE(db::AutoMigrate(Db(), connectors::registry::ConnectorsTable()));
    hosts_ = cluster::hosts::NewRepository(Db(), {.clock = &clock_});
    connectors_ = connectors::registry::NewRepository(Db(), clock_);
    // Row 1 is this machine, which no connector removes.
    cluster::hosts::HostInfo self{.Name = "self", .MacAddress = "02:00:00:00:00:01"};
    // Has to be the first host written, or another host would take row 1.
    ASSERT_TRUE(hosts_->UpsertLocalHost(ctx_, self));
    // ClusterID "here" is what the origin of an incoming command is compared with, which the
    // polling-node test relies on. The appliers get plain pointers to the two repositories, so the
    // fixture must keep both alive as long as fsm_.
    EXPECT_TRUE(keldra::testing::RegisterAppliers(&fsm_, {.DB = &Db(),
                                                          .ClusterID = "here",
                                                          .HostRepo = hosts_.get(),
                                                          .ConnectorRepo = connectors_.get(),
                                                          .Clock = &clock_}));
  }

  // Applies one entry as it would arrive from the log, from the cluster `origin`.
  std::optional<Error> Apply(raft::CommandType type, const nlohmann::ordered_json& payload,
                             std::string origin) {
    // Builds the command by hand instead of submitting it, because this is how a test sets the
    // origin.
    raft::Command c{.Type = type,
                    .OriginClusterID = std::move(origin),
                    .Timestamp = std::chrono::system_clock::now()};
    c.Payload = payload.dump();
    // Shares the index counter with LocalLog, so entries applied here and entries submitted
    // through repl_ form one rising sequence. An empty return value means the entry was applied
    // without error.
    return fsm_.Apply(++log_.index, raft::EncodeCommand(c));
  }

  Result<connectors::registry::Connector> Row(std::string_view fingerprint) {
    return connectors_->GetByFingerprint(ctx_, fingerprint);
  }

  static connectors::registry::Connector Proxmox(std::string fingerprint) {
    return {.Type = "proxmox",
            .Endpoint = "https://pve.example:8006",
            .TokenID = "root@pam!keldra",
            .SecretEnc = "sealed",
            .Fingerprint = std::move(fingerprint),
            .Enabled = true};
  }

  Context ctx_ = Context::Background();
  // Declaration order matters from here down: the repositories point at clock_, log_ refers to
  // fsm_, raft_ points at log_ and repl_ refers to raft_. Members are built in this order and
  // destroyed in reverse, so none outlives what it refers to.
  raft::CommandClock clock_;
  std::unique_ptr<cluster::hosts::Repository> hosts_;
  std::unique_ptr<connectors::registry::Repository> connectors_;
  raft::FSM fsm_{log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false})};
  LocalLog log_{fsm_};
  raft::Replicator raft_{&log_};
  Replicator repl_{raft_};
};

TEST_P(ConnectorsRaftTest, ASavedConnectorTravelsWithItsConfigurationAndNotItsLocalStatus) {
  // The length 9 is given because the sealed bytes start with a zero byte; read as a C string they
  // would end up empty. Status and LastError are filled in on purpose, to show below that they
  // stay behind.
  connectors::registry::Connector saved{.ID = 42,
                                        .Type = "proxmox",
                                        .Endpoint = "https://pve.example:8006",
                                        .TokenID = "root@pam!keldra",
                                        .SecretEnc = std::string("\x00\xff sealed", 9),
                                        .SkipTLSVerify = true,
                                        .Fingerprint = "pve/cluster-a",
                                        .PollerNode = "node-b",
                                        .Config = R"({"interval":30})",
                                        .Enabled = true,
                                        .Status = "error",
                                        .LastError = "refused on the first node"};
  ASSERT_TRUE(repl_.SubmitConnectorUpsert(ctx_, saved));
  EXPECT_EQ(log_.last.Type, connectors::registry::command::kConnectorUpsert);
  // The row is found by fingerprint, not by the submitted ID 42, which belongs to the sending
  // node.
  auto row = Row("pve/cluster-a");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Type, "proxmox");
  EXPECT_EQ(row->Endpoint, saved.Endpoint);
  EXPECT_EQ(row->TokenID, saved.TokenID);
  EXPECT_EQ(row->SecretEnc, saved.SecretEnc) << "sealed bytes arrive unchanged";
  EXPECT_TRUE(row->SkipTLSVerify);
  EXPECT_EQ(row->PollerNode, "node-b");
  EXPECT_EQ(row->Config, saved.Config);
  EXPECT_TRUE(row->Enabled);
  EXPECT_EQ(row->Status, "pending") << "another node's status never travels";
  EXPECT_EQ(row->LastError, "");
  // The command's time is truncated before comparing, since the stored value has lost the finer
  // digits.
  EXPECT_EQ(row->CreatedAt, db::TruncateTime(log_.last.Timestamp))
      << "rows carry the command's time, the same on every node";

  // This node's own status survives a later change of the configuration.
  ASSERT_TRUE(connectors_->UpdateLocalStatus(ctx_, row->ID, "ok", "", {}));
  // saved still carries Status "error", so finding "ok" afterwards proves two things: the
  // submitted status is ignored, and an update does not reset the row to "pending" as a first
  // insert does.
  saved.Endpoint = "https://pve2.example:8006";
  saved.Enabled = false;
  ASSERT_TRUE(repl_.SubmitConnectorUpsert(ctx_, saved));
  auto changed = Row("pve/cluster-a");
  ASSERT_TRUE(changed);
  // The same ID shows that the row was updated in place and not deleted and inserted again.
  EXPECT_EQ(changed->ID, row->ID);
  EXPECT_EQ(changed->Endpoint, "https://pve2.example:8006");
  EXPECT_FALSE(changed->Enabled);
  EXPECT_EQ(changed->Status, "ok");
  EXPECT_EQ(changed->CreatedAt, row->CreatedAt);
}

TEST_P(ConnectorsRaftTest, ConnectorsMadeBeforeTheClusterAreSubmittedOnce) {
  // Written straight to the repository, as on a node that had no cluster yet, so the log index
  // does not move.
  ASSERT_TRUE(connectors_->Upsert(ctx_, Proxmox("pve/a")));
  ASSERT_TRUE(connectors_->Upsert(ctx_, Proxmox("pve/b")));
  const auto before = log_.index;
  auto submitted = connectors::registry::BackfillLocalConnectors(ctx_, raft_, *connectors_);
  ASSERT_TRUE(submitted) << submitted.error().Message();
  EXPECT_EQ(*submitted, 2);
  EXPECT_EQ(log_.index - before, 2u);
  EXPECT_EQ(log_.last.Type, connectors::registry::command::kConnectorUpsert);
  auto rows = connectors_->List(ctx_);
  ASSERT_TRUE(rows);
  // Each backfilled command comes back to a table that already holds its fingerprint and has to
  // match that row; plain inserts would leave four rows.
  EXPECT_EQ(rows->size(), 2u) << "submitting the rows again changes nothing";
}

TEST_P(ConnectorsRaftTest, OnlyThisClusterChoosesTheNodeThatPollsAConnector) {
  struct Case {
    const char* name;
    const char* origin;
    const char* local_pin;  // null: no local row
    const char* want;
  };
  // The fixture's cluster is "here" and each command asks for "node-there". A foreign origin
  // leaves the local pin alone, or leaves a new row without one; the cluster's own origin, or an
  // empty one, replaces the pin.
  const Case cases[] = {
      {"imported over a pinned row", "other-cluster", "node-here", "node-here"},
      {"imported and new here", "other-cluster", nullptr, ""},
      {"this cluster's own", "here", "node-here", "node-there"},
      {"submitted without an origin", "", nullptr, "node-there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fingerprint for each case keeps the rows of one case from acting as the local row of the
    // next.
    std::string fp = std::string("pexels/") + c.name;
    if (c.local_pin != nullptr) {
      auto local = Proxmox(fp);
      local.PollerNode = c.local_pin;
      ASSERT_TRUE(connectors_->Upsert(ctx_, local));
    }
    auto incoming = Proxmox(fp);
    incoming.Type = "pexels";
    incoming.Endpoint = "https://api.pexels.example";
    incoming.PollerNode = "node-there";
    // Apply returns an optional error, so false here means success.
    EXPECT_FALSE(Apply(connectors::registry::command::kConnectorUpsert,
                       record::ToJson(connectors::registry::ConnectorUpsertPayload{
                           .Type = incoming.Type,
                           .Endpoint = incoming.Endpoint,
                           .SecretEnc = {.bytes = incoming.SecretEnc},
                           .Fingerprint = incoming.Fingerprint,
                           .Enabled = true,
                           .PollerNode = incoming.PollerNode}),
                       c.origin));
    auto row = Row(fp);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->PollerNode, c.want);
    // Shows that the rest of the command was applied even where its choice of node was not.
    EXPECT_EQ(row->Endpoint, "https://api.pexels.example");
  }
}

TEST_P(ConnectorsRaftTest, DeletingAConnectorTouchesOnlyTheHostsItReported) {
  for (bool remove_hosts : {true, false}) {
    SCOPED_TRACE(remove_hosts ? "remove_hosts" : "keep hosts");
    // Underscore and percent are wildcards in an SQL LIKE pattern. Used unescaped as a prefix,
    // "pve/a_%1" would also match "pve/aX%1", and the delete would reach the hosts of the kept
    // connector. The final digit differs because both rounds share one database.
    auto gone = Proxmox(remove_hosts ? "pve/a_%1" : "pve/a_%2");
    auto kept = Proxmox(remove_hosts ? "pve/aX%1" : "pve/aX%2");
    std::string gone_mac = remove_hosts ? "aa:00:00:00:01:01" : "aa:00:00:00:02:01";
    std::string kept_mac = remove_hosts ? "aa:00:00:00:01:02" : "aa:00:00:00:02:02";
    for (const auto& [c, mac] : {std::pair{gone, gone_mac}, std::pair{kept, kept_mac}}) {
      ASSERT_TRUE(repl_.SubmitConnectorUpsert(ctx_, c));
      cluster::hosts::ConnectorHostInfo vm;
      vm.Name = "vm-" + mac;
      vm.MacAddress = mac;
      vm.HostType = "vm";
      // The part before "/node" ties the host to its connector: type, colon, fingerprint.
      vm.ExternalID = "proxmox:" + c.Fingerprint + "/node/qemu/100";
      ASSERT_TRUE(repl_.SubmitConnectorHostUpsert(ctx_, vm));
      ASSERT_TRUE(hosts_->GetHostByMacAddress(ctx_, mac)) << "the report was applied";
    }

    ASSERT_TRUE(repl_.SubmitConnectorDelete(ctx_, "proxmox", gone.Fingerprint, remove_hosts));
    EXPECT_TRUE(Row(gone.Fingerprint).error().Is(db::kErrRecordNotFound));
    EXPECT_TRUE(Row(kept.Fingerprint));
    auto orphan = hosts_->GetHostByMacAddress(ctx_, gone_mac);
    if (remove_hosts) {
      EXPECT_FALSE(orphan) << "a host only the connector knew goes with it";
    } else {
      ASSERT_TRUE(orphan);
      EXPECT_EQ(orphan->ExternalID, "") << "the host stays without its connector link";
    }
    auto other = hosts_->GetHostByMacAddress(ctx_, kept_mac);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ExternalID, "proxmox:" + kept.Fingerprint + "/node/qemu/100");

    // Applying the same delete again finds nothing more to do.
    EXPECT_TRUE(repl_.SubmitConnectorDelete(ctx_, "proxmox", gone.Fingerprint, remove_hosts));
  }
}

// The connectors handler answers 409 only to its own sentinel, so the gate must carry it.
TEST_P(ConnectorsRaftTest, AnOlderNodeRefusesAPinWithTheConnectorsMixedVersionsError) {
  std::vector<std::string> missing = {"node-old"};
  // The callback captures missing by reference, so changing the list later changes the answer
  // without setting a new check.
  raft_.SetReleaseCheck([&](const Context&) { return missing; });
  auto refused = repl_.RequireRelease(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(connectors::registry::kErrMixedVersions));
  EXPECT_NE(refused.error().Message().find("node-old"), std::string::npos);

  // With no node left to name, the same gate lets the call through.
  missing.clear();
  EXPECT_TRUE(repl_.RequireRelease(ctx_));
}

KELDRA_DB_TEST_SUITE(ConnectorsRaftTest);

}  // namespace
}  // namespace keldra::app::connectorsraft
