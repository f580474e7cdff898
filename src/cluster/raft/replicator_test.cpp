#include "cluster/raft/replicator.h"
#include "cluster/raft/command_types.h"

#include <gtest/gtest.h>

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
