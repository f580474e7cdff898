#include "cluster/raft/replicator.h"
#include "cluster/raft/command_types.h"

#include <gtest/gtest.h>

#include "auth/users/repository.h"
#include "auth/users/tables.h"
#include "cluster/hosts/entities.h"
#include "cluster/raft/cluster_tables.h"
#include "lib/db/schema.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

// An enabled layer that records the commands it is given.
class RecordingNode final : public DisabledService {
 public:
  bool Enabled() const override { return true; }
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds timeout) override {
    commands.push_back(cmd);
    timeouts.push_back(timeout);
    if (fail) return Failf("raft: no leader");
    // An applier error inside a committed entry is not the submitter's failure.
    return SubmitResult{.Index = 3, .Applied = true, .Err = Error("applier failed")};
  }
  std::vector<Command> commands;
  std::vector<std::chrono::nanoseconds> timeouts;
  bool fail = false;
};

// Fails the submit with the given number (1-based), succeeds otherwise.
class FailingAt final : public DisabledService {
 public:
  explicit FailingAt(int n) : n_(n) {}
  bool Enabled() const override { return true; }
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds) override {
    types.push_back(cmd.Type);
    if (static_cast<int>(types.size()) == n_) return Failf("raft: no leader");
    return SubmitResult{.Index = types.size(), .Applied = true};
  }
  std::vector<CommandType> types;

 private:
  int n_;
};

// A database with the host and account tables.
class LocalRows {
 public:
  LocalRows() {
    db = std::move(*db::Database::OpenSQLite(dir.Join("rows.db")));
    for (const auto& t : {hosts::HostsTable(), hosts::PendingChangesTable(),
                          auth::users::UsersTable(), PeerNodeAdvertiseTable()}) {
      EXPECT_TRUE(db::AutoMigrate(*db, t));
    }
    hosts = hosts::NewRepository(*db);
    users = auth::users::NewUserRepository(*db);
  }
  keldra::testing::TempDir dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<hosts::Repository> hosts;
  std::unique_ptr<auth::users::UserRepository> users;
};

TEST(ReplicatorTest, SubmitsAreNoOpsWhileTheLayerIsOff) {
  auto holder = NewSwappableService();
  Replicator r(holder.get());
  EXPECT_FALSE(r.Enabled());
  EXPECT_TRUE(r.SubmitHostUpsert(Context::Background(), {}));
  EXPECT_TRUE(r.SubmitHostDelete(Context::Background(), "aa"));
  r.SetReleaseCheck([](const Context&) { return std::vector<std::string>{"n2"}; });
  EXPECT_TRUE(r.RequireRelease(Context::Background())) << "guards pass with the layer off";
  Replicator absent(nullptr);
  EXPECT_TRUE(absent.SubmitHostPendingApply(Context::Background(), "c1"));
}

TEST(ReplicatorTest, HostCommandsCarryTheirPayloads) {
  auto node = std::make_shared<RecordingNode>();
  auto holder = NewSwappableService(node);
  Replicator r(holder.get());
  hosts::HostInfo info{.OriginCluster = "other",
                       .Name = "web",
                       .MacAddress = "aa:bb:cc:dd:ee:ff",
                       .IPv4 = "10.0.0.2",
                       .HostID = "hid"};
  ASSERT_TRUE(r.SubmitHostUpsert(Context::Background(), info));
  info.HardwareUUID = "uuid";
  info.BootTime = 1700000000;
  ASSERT_TRUE(r.SubmitHostUpsert(Context::Background(), info));
  ASSERT_TRUE(r.SubmitHostDelete(Context::Background(), "aa:bb:cc:dd:ee:ff"));
  ASSERT_TRUE(r.SubmitHostPendingApply(Context::Background(), "c9"));
  ASSERT_TRUE(r.SubmitHostPendingUpsert(Context::Background(),
                                        {.ChangeID = "c9",
                                         .HostMAC = "aa",
                                         .Changes = R"([{"field":"name","old":"a","new":"b"}])",
                                         .Status = "rejected"}));
  ASSERT_EQ(node->commands.size(), 5u);
  EXPECT_EQ(node->commands[0].Type, command::kHostUpsert);
  EXPECT_EQ(node->commands[0].Payload,
            R"({"name":"web","mac_address":"aa:bb:cc:dd:ee:ff","ipv4":"10.0.0.2","os":"",)"
            R"("platform":"","platform_family":"","platform_version":"","kernel_version":"",)"
            R"("virtualization_system":"","virtualization_role":"","host_id":"hid"})")
      << "no origin cluster, no empty uuid, no zero boot time";
  EXPECT_NE(node->commands[1].Payload.find(R"("hardware_uuid":"uuid","boot_time":1700000000})"),
            std::string::npos);
  EXPECT_EQ(node->commands[2].Type, command::kHostDelete);
  EXPECT_EQ(node->commands[2].Payload, R"({"host_mac":"aa:bb:cc:dd:ee:ff"})");
  EXPECT_EQ(node->commands[3].Type, command::kHostPendingApply);
  EXPECT_EQ(node->commands[3].Payload, R"({"change_id":"c9"})");
  EXPECT_EQ(node->commands[4].Type, command::kHostPendingUpsert);
  EXPECT_EQ(node->commands[4].Payload,
            R"({"change_id":"c9","host_mac":"aa","changes":[{"field":"name","old":"a","new":"b"}],)"
            R"("status":"rejected"})");
  for (auto t : node->timeouts) EXPECT_EQ(t, std::chrono::seconds(5));

  node->fail = true;
  auto failed = r.SubmitHostDelete(Context::Background(), "aa");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "raft: no leader");
}

TEST(ReplicatorTest, AccountAndPasskeyCommandsCarryTheirPayloads) {
  auto node = std::make_shared<RecordingNode>();
  auto holder = NewSwappableService(node);
  Replicator r(holder.get());
  auth::users::RaftReplicator& accounts = r;
  const Context ctx = Context::Background();
  ASSERT_TRUE(accounts.SubmitUserUpsert(ctx, "a@example.com", "$2b$10$h", "ADMIN"));
  ASSERT_TRUE(accounts.SubmitUserUpsert(ctx, "a@example.com", "", "USER"));
  ASSERT_TRUE(accounts.SubmitUserDelete(ctx, "a@example.com"));
  ASSERT_TRUE(accounts.SubmitUserPasswordChange(ctx, "a@example.com", "$2b$10$n"));
  auth::users::Passkey pk{
      .ID = 9,
      .CredentialID = "cid",
      .UserEmail = "a@example.com",
      .UserHandle = "hh",
      .Credential = "{}",
      .Name = "key",
      .RPID = "example.com",
      .CreatedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds(1765720000),
      .LastUsedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds(1765720060)};
  ASSERT_TRUE(r.SubmitPasskeyUpsert(ctx, pk));
  ASSERT_TRUE(r.SubmitPasskeyDelete(ctx, "cid"));

  struct Want {
    CommandType type;
    const char* payload;
  } want[] = {
      {40, R"({"email":"a@example.com","password_hash":"$2b$10$h","role":"ADMIN"})"},
      {40, R"({"email":"a@example.com","role":"USER"})"},
      {41, R"({"email":"a@example.com"})"},
      {45, R"({"email":"a@example.com","password_hash":"$2b$10$n"})"},
      {46, R"({"credential_id":"cid","user_email":"a@example.com","user_handle":"hh",)"
           R"("credential":"{}","name":"key","rp_id":"example.com",)"
           R"("created_at":"2025-12-14T13:46:40Z","last_used_at":"2025-12-14T13:47:40Z"})"},
      {47, R"({"credential_id":"cid"})"},
  };
  ASSERT_EQ(node->commands.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(node->commands[i].Type, want[i].type) << i;
    EXPECT_EQ(node->commands[i].Payload, want[i].payload) << i;
    EXPECT_EQ(node->timeouts[i], std::chrono::seconds(5)) << i;
  }

  node->fail = true;
  EXPECT_EQ(accounts.SubmitUserDelete(ctx, "a@example.com").error().Message(), "raft: no leader");

  // With the layer off, every one of them is a successful no-op.
  auto off_holder = NewSwappableService();
  Replicator off(off_holder.get());
  EXPECT_FALSE(off.Enabled());
  EXPECT_TRUE(off.SubmitUserUpsert(ctx, "a", "h", "USER"));
  EXPECT_TRUE(off.SubmitUserDelete(ctx, "a"));
  EXPECT_TRUE(off.SubmitUserPasswordChange(ctx, "a", "h"));
  EXPECT_TRUE(off.SubmitPasskeyUpsert(ctx, pk));
  EXPECT_TRUE(off.SubmitPasskeyDelete(ctx, "cid"));
}

// Only the gateway's writes report the leader's apply failure: the gateway must not show a
// route as saved that the leader could not store; every other write succeeds once committed.
TEST(ReplicatorTest, OnlyGatewayWritesReportTheLeadersApplyFailure) {
  auto node = std::make_shared<RecordingNode>();
  auto holder = NewSwappableService(node);
  Replicator r(holder.get());
  auto ctx = Context::Background();
  struct Case {
    CommandType type;
    std::function<keldra::Status()> submit;
    bool reports;
  };
  for (const auto& c : std::vector<Case>{
           {command::kConnectorHostUpsert,
            [&] {
              return r.SubmitConnectorHostUpsert(ctx, {{.MacAddress = "aa"}, "vm"});
            },
            false},
           {command::kHostPendingDelete, [&] { return r.SubmitHostPendingDelete(ctx, "c"); },
            false},
           {command::kPeerNodeAdvertise,
            [&] { return r.SubmitPeerNodeAdvertise(ctx, "c", "n", "http://n", {"https"}); }, false},
           {command::kPeerNodeRemove, [&] { return r.SubmitPeerNodeRemove(ctx, "c", "n"); }, false},
           {command::kAuthSecretSet, [&] { return r.SubmitAuthSecretSet(ctx, "j", "r"); }, false},
           {command::kJoinTokenIssue,
            [&] { return r.SubmitJoinTokenIssue(ctx, "h", std::chrono::system_clock::now(), 3); },
            false},
           {command::kJoinTokenConsume,
            [&] { return r.SubmitJoinTokenConsume(ctx, "h", "n", "a"); }, false},
           {command::kConnectorUpsert,
            [&] { return r.SubmitConnectorUpsert(ctx, {.Type = "pexels", .Fingerprint = "f"}); },
            false},
           {command::kConnectorDelete,
            [&] { return r.SubmitConnectorDelete(ctx, "pbs", "f", true); }, false},
           {command::kGatewayRouteUpsert,
            [&] { return r.SubmitGatewayRouteUpsert(ctx, {.RouteID = "r"}); }, true},
           {command::kGatewayRouteDelete, [&] { return r.SubmitGatewayRouteDelete(ctx, "r"); },
            true},
           {command::kGatewayBlockUpsert,
            [&] { return r.SubmitGatewayBlockUpsert(ctx, {.BlockID = "b"}); }, true},
           {command::kGatewayBlockDelete, [&] { return r.SubmitGatewayBlockDelete(ctx, "b"); },
            true},
           {command::kGatewayRouteNetBirdState,
            [&] { return r.SubmitGatewayRouteNetBirdState(ctx, "r", std::nullopt); }, true},
       }) {
    node->commands.clear();
    auto st = c.submit();
    ASSERT_EQ(node->commands.size(), 1u) << c.type;
    EXPECT_EQ(node->commands[0].Type, c.type);
    EXPECT_EQ(!st, c.reports) << c.type;
    if (!st) {
      EXPECT_EQ(st.error().Message().rfind(
                    "committed, but the leader failed to apply it: applier failed — if the leader "
                    "runs an older keldra build",
                    0),
                0u);
    }
  }
  EXPECT_EQ(node->commands[0].Payload, R"({"route_id":"r","state":null})");
}

TEST(ReplicatorTest, UserBackfillReadsPagesAndStopsAtTheFirstFailure) {
  LocalRows rows;
  for (int i = 0; i < 100; i++) {
    auth::users::User u{.Email = "u" + std::to_string(i) + "@x", .PasswordHash = "h"};
    ASSERT_TRUE(rows.users->Create(Context::Background(), u));
  }
  auto off = NewSwappableService();
  EXPECT_EQ(*Replicator(off.get()).BackfillLocalUsers(Context::Background(), *rows.users), 0);

  auto all = std::make_shared<FailingAt>(0);
  auto holder = NewSwappableService(all);
  EXPECT_EQ(*Replicator(holder.get()).BackfillLocalUsers(Context::Background(), *rows.users), 100);
  EXPECT_EQ(all->types.size(), 100u);

  auto fifth = std::make_shared<FailingAt>(5);
  holder->Swap(fifth);
  auto failed = Replicator(holder.get()).BackfillLocalUsers(Context::Background(), *rows.users);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().Detail<int>(), nullptr);
  EXPECT_EQ(*failed.error().Detail<int>(), 4);
}

TEST(ReplicatorTest, HostBackfillsSubmitEachRowByItsSource) {
  LocalRows rows;
  auto ctx = Context::Background();
  ASSERT_TRUE(
      rows.hosts->UpsertLocalHost(ctx, {.Name = "self", .MacAddress = "02:00:00:00:00:01"}));
  hosts::ConnectorHostInfo vm{{.Name = "vm", .MacAddress = "aa:00:00:00:00:02"}};
  vm.ExternalID = "proxmox:fp/100";
  ASSERT_TRUE(rows.hosts->UpsertConnectorHost(ctx, vm));
  ASSERT_TRUE(rows.hosts->UpsertHost(ctx, {.Name = "both", .MacAddress = "aa:00:00:00:00:03"}));
  hosts::ConnectorHostInfo both{{.Name = "both", .MacAddress = "aa:00:00:00:00:03"}};
  both.ExternalID = "proxmox:fp/101";
  ASSERT_TRUE(rows.hosts->UpsertConnectorHost(ctx, both));
  auto peer = *rows.hosts->UpsertHost(ctx, {.Name = "peer", .MacAddress = "aa:00:00:00:00:04"});
  ASSERT_TRUE(rows.hosts->UpdateDashboardURL(ctx, peer.ID, "http://peer:8080//"));
  ASSERT_TRUE(rows.hosts->UpsertHost(ctx, {.Name = "far", .MacAddress = "aa:00:00:00:00:05"}));
  ASSERT_TRUE(rows.db->Exec("INSERT INTO hosts (name, mac_address) VALUES ('nomac', '')"));
  ASSERT_TRUE(
      rows.db->Exec("INSERT INTO peer_node_advertise (cluster_id, node_id, url) VALUES ('c1', 'p', "
                    "'http://peer:8080/'), ('c2', 'q', 'http://far:8080')"));

  auto node = std::make_shared<FailingAt>(0);
  auto holder = NewSwappableService(node);
  Replicator r(holder.get());
  auto sources = [&] {
    std::string out;
    auto all = rows.hosts->GetAllHosts(ctx);
    for (const auto& h : *all) out += h.Name + ":" + h.Source + " ";
    return out;
  };
  EXPECT_EQ(*r.BackfillLocalHosts(ctx, *rows.hosts), 5) << sources();
  EXPECT_EQ(node->types, (std::vector<CommandType>{10, 13, 10, 13, 10, 10})) << sources();

  node->types.clear();
  EXPECT_EQ(*r.BackfillOwnHosts(ctx, *rows.hosts, *rows.db, "c1"), 4) << sources();
  EXPECT_EQ(node->types, (std::vector<CommandType>{10, 13, 10, 13, 10})) << sources();
}

TEST(ReplicatorTest, MixedVersionsNameTheLaggingNodes) {
  auto holder = NewSwappableService(std::make_shared<RecordingNode>());
  Replicator r(holder.get());
  EXPECT_TRUE(r.RequireCapability(Context::Background(), "federation")) << "no check installed";
  r.SetCapabilityCheck([](const Context&, std::string_view cap) {
    return cap == "netbird-publish" ? std::vector<std::string>{"n2", "n3"}
                                    : std::vector<std::string>{};
  });
  EXPECT_TRUE(r.RequireCapability(Context::Background(), "https"));
  auto refused = r.RequireCapability(Context::Background(), "netbird-publish");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrMixedVersions));
  EXPECT_EQ(refused.error().Message(),
            "not every node of this cluster runs this version yet (n2, n3) — update them first; "
            "older nodes would silently skip this change");
}

}  // namespace
}  // namespace keldra::cluster::raft
