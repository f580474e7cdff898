/*
 * Pins the wire texts and the effects of the replicated host commands, from payload encoding to
 * database rows. The plain tests compare payloads with golden JSON, check how each command is
 * classed and mirrored for federation, and read what the submit functions and backfills hand to a
 * recording raft node. The parameterized fixture goes the other way: it encodes entries, feeds
 * them to the state machine under rising indexes and reads the rows back through the repository.
 * There a false answer means success, since Apply returns an optional error, while a false Result
 * from a submit means failure.
 */
#include "cluster/hosts/commands.h"

#include <gtest/gtest.h>

#include "cluster/raft/appliers.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/replicator.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/payload_goldens.h"
#include "testing/recording_raft.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::hosts {
namespace {

using namespace std::chrono_literals;
using keldra::testing::Golden;

// The host records as every release since their commands exist writes them.
constexpr const char* kHostUpsertFull =
    R"({"name":"h","mac_address":"aa:bb","ipv4":"10.0.0.2","os":"linux","platform":"debian","platform_family":"debian","platform_version":"12","kernel_version":"6.1","virtualization_system":"kvm","virtualization_role":"guest","host_id":"hid","hardware_uuid":"uuid","boot_time":1700000000})";
// Facts the connector left empty are still written, but the empty hardware_uuid is not, as its
// field is omitted when empty. Three tests share this text, as a golden, as an expected submission
// and as an applied entry.
constexpr const char* kConnectorHostUpsertFull =
    R"({"name":"vm","mac_address":"aa:cc","ipv4":"","os":"","platform":"","platform_family":"","platform_version":"","kernel_version":"","virtualization_system":"","virtualization_role":"","host_id":"","host_type":"qemu","parent_mac":"aa:bb","external_id":"proxmox:fp/100","guest_status":"running"})";
// The empty form of both upsert records: all that a connector adds is omitted when empty, so the
// two encode alike.
constexpr const char* kHostMinimal =
    R"({"name":"","mac_address":"","ipv4":"","os":"","platform":"","platform_family":"","platform_version":"","kernel_version":"","virtualization_system":"","virtualization_role":"","host_id":""})";

TEST(HostCommandsTest, EveryRecordMatchesItsGoldenTexts) {
  // The second text of each golden is the record with nothing filled in, which shows the members
  // that are dropped when empty. HostLastSeen, for one, keeps host_id 0 and a year 1 time but
  // drops the session start, the name and the address.
  keldra::testing::ExpectGoldens({
      Golden<HostUpsertPayload>("HostUpsert", kHostUpsertFull, kHostMinimal),
      Golden<HostDeletePayload>("HostDelete", R"({"host_mac":"aa:bb"})", R"({"host_mac":""})"),
      Golden<HostLastSeenPayload>(
          "HostLastSeen",
          R"({"host_id":4,"last_seen":"2026-12-14T10:00:00.5Z","agent_session_started_at":"2026-12-14T09:00:00Z","name":"h","ipv4":"10.0.0.2"})",
          R"({"host_id":0,"last_seen":"0001-01-01T00:00:00Z"})"),
      Golden<ConnectorHostUpsertPayload>("ConnectorHostUpsert", kConnectorHostUpsertFull,
                                         kHostMinimal),
      Golden<HostPendingUpsertPayload>(
          "HostPendingUpsert",
          R"({"change_id":"c1","host_mac":"aa:bb","host_name":"h","source":"proxmox","changes":[{"field":"name","old":"a","new":"b"}],"fingerprint":"fp","status":"pending"})",
          R"({"change_id":"","host_mac":""})"),
      Golden<HostPendingDeletePayload>("HostPendingDelete", R"({"change_id":"c1"})",
                                       R"({"change_id":""})"),
      Golden<HostPendingApplyPayload>("HostPendingApply", R"({"change_id":"c1"})",
                                      R"({"change_id":""})"),
  });
  // An empty record has a golden text and yet fails Check. The applier test below expects the same
  // message when such an entry is applied.
  EXPECT_EQ(Check(HostPendingUpsertPayload{}).error().Message(),
            "raft: HostPendingUpsert requires change_id");
}

// A hub keeps each site's pending changes in its mirror, by change id; applying or dropping a
// change removes the row, and a change without id has none.
TEST(HostCommandsTest, PendingChangesAreMirroredByTheirId) {
  raft::CommandRegistry r;
  ASSERT_TRUE(DeclareFederation(r));
  // Dereferences the declaration unchecked and calls its Mirror, so it suits only codes declared
  // with one; kHostUpsert, checked at the end, has none.
  auto mirror = [&](raft::CommandType code, std::string_view payload) {
    return r.FederationOf(code)->Mirror(payload);
  };
  const std::string upsert = R"({"change_id":"c1","host_mac":"aa"})";
  auto row = mirror(command::kHostPendingUpsert, upsert);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Kind, "pending_change");
  EXPECT_EQ(row->RecordID, "c1");
  EXPECT_EQ(row->Payload, upsert) << "the entry's own bytes";
  EXPECT_FALSE(row->Delete);
  // Both commands name the row by its id alone and turn into a deletion with an empty payload.
  for (auto code : {command::kHostPendingDelete, command::kHostPendingApply}) {
    row = mirror(code, R"({"change_id":"c1"})");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->RecordID, "c1");
    EXPECT_TRUE(row->Delete);
    EXPECT_EQ(row->Payload, "");
  }
  // A numeric change_id does not decode, and the answer must be no row at all, not a row under an
  // empty id.
  EXPECT_FALSE(mirror(command::kHostPendingUpsert, R"({"change_id":5})")) << "unreadable";
  EXPECT_FALSE(r.FederationOf(command::kHostUpsert)->Mirror) << "applied on the hub, not mirrored";
}

// A machine's record is applied on the hub as well; a pending change stays with its site.
TEST(HostCommandsTest, EachCommandCrossesAsItsRecordDoes) {
  raft::CommandRegistry r;
  ASSERT_TRUE(DeclareFederation(r));
  using C = raft::FederationClass;
  for (auto [code, want] : {
           std::pair{command::kHostUpsert, C::kHost},
           std::pair{command::kHostDelete, C::kHost},
           std::pair{command::kHostLastSeen, C::kHost},
           std::pair{command::kConnectorHostUpsert, C::kHost},
           std::pair{command::kHostPendingUpsert, C::kSite},
           std::pair{command::kHostPendingDelete, C::kSite},
           std::pair{command::kHostPendingApply, C::kSite},
       }) {
    // The payload is an empty object, so the expected class has to follow from the command code,
    // not from any member.
    EXPECT_EQ(raft::ClassifyForFederation(&r, code, "{}"), want) << code.name;
  }
}

TEST(HostCommandsTest, SubmitsCarryTheirPayloads) {
  auto node = std::make_shared<keldra::testing::RecordingRaft>();
  // The replicator gets only a raw pointer to the service, so the holder has to outlive it. The
  // test keeps its own reference to the node to read what was recorded.
  auto holder = raft::NewSwappableService(node);
  raft::Replicator r(holder.get());
  // Some submits go through this adapter and others through the free functions; both upsert calls
  // below must write the same record form.
  ClusterReplicator registry_side(r);
  const Context ctx = Context::Background();
  HostInfo info{.OriginCluster = "other",
                .Name = "web",
                .MacAddress = "aa:bb:cc:dd:ee:ff",
                .IPv4 = "10.0.0.2",
                .HostID = "hid"};
  ASSERT_TRUE(registry_side.SubmitHostUpsert(ctx, info));
  // The first submit had neither value and must leave both members out. With both set, the second
  // must append them after host_id.
  info.HardwareUUID = "uuid";
  info.BootTime = 1700000000;
  ASSERT_TRUE(SubmitHostUpsert(ctx, r, info));
  ASSERT_TRUE(registry_side.SubmitHostDelete(ctx, "aa:bb:cc:dd:ee:ff"));
  ASSERT_TRUE(registry_side.SubmitHostPendingApply(ctx, "c9"));
  // Changes is JSON text in the struct, but the payload must embed it as an array, not as a quoted
  // string. The unset host name, source and fingerprint must not appear.
  ASSERT_TRUE(registry_side.SubmitHostPendingUpsert(
      ctx, {.ChangeID = "c9",
            .HostMAC = "aa",
            .Changes = R"([{"field":"name","old":"a","new":"b"}])",
            .Status = "rejected"}));
  // The inner braces fill the HostInfo base; the four strings follow in declaration order: host
  // type, parent MAC, external id, guest status.
  ConnectorHostInfo vm{
      {.Name = "vm", .MacAddress = "aa:cc"}, "qemu", "aa:bb", "proxmox:fp/100", "running"};
  ASSERT_TRUE(SubmitConnectorHostUpsert(ctx, r, vm));
  ASSERT_TRUE(SubmitHostPendingDelete(ctx, r, "c9"));

  // The expected entries stand in the order of the submits above.
  keldra::testing::ExpectSubmitted(
      *node,
      {
          // No origin cluster, no empty uuid, no zero boot time.
          {command::kHostUpsert,
           R"({"name":"web","mac_address":"aa:bb:cc:dd:ee:ff","ipv4":"10.0.0.2","os":"",)"
           R"("platform":"","platform_family":"","platform_version":"","kernel_version":"",)"
           R"("virtualization_system":"","virtualization_role":"","host_id":"hid"})"},
          {command::kHostUpsert,
           R"({"name":"web","mac_address":"aa:bb:cc:dd:ee:ff","ipv4":"10.0.0.2","os":"",)"
           R"("platform":"","platform_family":"","platform_version":"","kernel_version":"",)"
           R"("virtualization_system":"","virtualization_role":"","host_id":"hid",)"
           R"("hardware_uuid":"uuid","boot_time":1700000000})"},
          {command::kHostDelete, R"({"host_mac":"aa:bb:cc:dd:ee:ff"})"},
          {command::kHostPendingApply, R"({"change_id":"c9"})"},
          {command::kHostPendingUpsert,
           R"({"change_id":"c9","host_mac":"aa","changes":[{"field":"name","old":"a","new":"b"}],)"
           R"("status":"rejected"})"},
          {command::kConnectorHostUpsert, kConnectorHostUpsertFull},
          {command::kHostPendingDelete, R"({"change_id":"c9"})"},
      });

  // A refused submit must reach the caller as an error, unlike one made with the layer off, which
  // reports success.
  node->fail = true;
  auto failed = registry_side.SubmitHostDelete(ctx, "aa");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "raft: no leader");

  // With the layer off, each is a successful no-op.
  auto off_holder = raft::NewSwappableService();
  raft::Replicator off(off_holder.get());
  EXPECT_FALSE(ClusterReplicator(off).Enabled());
  EXPECT_TRUE(SubmitHostUpsert(ctx, off, {}));
  EXPECT_TRUE(SubmitHostDelete(ctx, off, "aa"));
  // Off has two forms, a holder without a service and no holder at all, and submits must succeed
  // under both.
  raft::Replicator absent(nullptr);
  EXPECT_TRUE(SubmitHostPendingApply(ctx, absent, "c1"));
}

// The host commands over a real repository, driven through the state machine as committed
// entries.
class HostAppliersTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or a skip in the base only returns from the base's SetUp, so it has to be
    // checked before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : {HostsTable(), PendingChangesTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    // The repository, the commands and the state machine share clock_, so that rows carry an
    // entry's timestamp and not the time of the run.
    hosts_ = NewRepository(Db(), {.clock = &clock_});
    // Written before any entry is applied, because the tests rely on row 1 being this machine.
    ASSERT_TRUE(hosts_->UpsertLocalHost(ctx_, {.Name = "self", .MacAddress = kOwn}));
    auto commands = std::make_shared<raft::CommandRegistry>();
    ASSERT_TRUE(RegisterCommands(
        *commands, {.Env = {.ClusterID = "here", .Clock = &clock_}, .Repo = hosts_.get()}));
    ASSERT_TRUE(raft::RegisterAppliers(
        &fsm_, {.ClusterID = "here", .Clock = &clock_, .Commands = std::move(commands)}));
  }

  // Applies one entry; the answer is what the submitter would see as the applier's error.
  std::optional<Error> ApplyText(raft::CommandType type, std::string payload,
                                 std::string origin = "") {
    // Entries take the encoded form, so decoding is exercised too. The timestamp is fixed, which
    // lets a test compare CreatedAt exactly.
    raft::Command c{.Type = type,
                    .OriginClusterID = std::move(origin),
                    .Timestamp = TimePoint{} + 1'700'000'000s,
                    .Payload = std::move(payload)};
    return fsm_.Apply(++index_, raft::EncodeCommand(c));
  }
  // For tests where the exact bytes do not matter; ApplyText takes the payload as it stands, which
  // the golden texts need.
  std::optional<Error> Apply(raft::CommandType type, const nlohmann::ordered_json& payload,
                             std::string origin = "") {
    return ApplyText(type, payload.dump(), std::move(origin));
  }

  static constexpr const char* kOwn = "02:00:00:00:00:01";
  Context ctx_ = Context::Background();
  raft::CommandClock clock_;
  std::unique_ptr<Repository> hosts_;
  // Declared after clock_ and hosts_, whose raw pointers were handed over in SetUp, so it is
  // destroyed before them.
  raft::FSM fsm_{log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false})};
  std::uint64_t index_ = 0;
};

TEST_P(HostAppliersTest, HostsOfThisMachineAndOfOtherClustersAreKeptApart) {
  using namespace command;
  // The entry claims this machine's own MAC from another cluster. It is passed over without an
  // error, so only the unchanged name of row 1 shows that it had no effect.
  EXPECT_FALSE(Apply(kHostUpsert, {{"name", "intruder"}, {"mac_address", kOwn}}, "other"));
  EXPECT_EQ((*hosts_->GetHostByID(ctx_, 1)).Name, "self");
  EXPECT_FALSE(Apply(kHostDelete, {{"host_mac", kOwn}}));
  EXPECT_TRUE(hosts_->GetHostByID(ctx_, 1)) << "row 1 is never removed by a command";
  EXPECT_FALSE(Apply(kHostDelete, {{"host_mac", "aa:aa:aa:aa:aa:aa"}})) << "unknown MAC";

  // An origin that differs from the fixture's cluster id is stored with the row. "here" is that id
  // itself, so the second host is stored with an empty origin.
  EXPECT_FALSE(
      Apply(kHostUpsert, {{"name", "far"}, {"mac_address", "aa:00:00:00:00:01"}}, "other"));
  EXPECT_FALSE(
      Apply(kHostUpsert, {{"name", "near"}, {"mac_address", "aa:00:00:00:00:02"}}, "here"));
  EXPECT_EQ((*hosts_->GetHostByMacAddress(ctx_, "aa:00:00:00:00:01")).OriginCluster, "other");
  EXPECT_EQ((*hosts_->GetHostByMacAddress(ctx_, "aa:00:00:00:00:02")).OriginCluster, "");

  auto refused = Apply(kHostPendingUpsert, {{"host_mac", "aa:00:00:00:00:02"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "raft: HostPendingUpsert requires change_id");
  // The change names its host in upper case while the host row holds lower case, and the removal
  // further down must still find it.
  EXPECT_FALSE(Apply(kHostPendingUpsert,
                     {{"change_id", "c1"},
                      {"host_mac", "AA:00:00:00:00:02"},
                      {"changes", nlohmann::ordered_json::array({{{"field", "name"}}})}}));
  // An empty id is no error and must remove nothing: c1 is still listed afterwards.
  EXPECT_FALSE(Apply(kHostPendingDelete, {{"change_id", ""}}));
  ASSERT_EQ(hosts_->ListPendingChanges(ctx_)->size(), 1u);
  // The array is stored as it was sent; the item that has only a field gains no empty old or new.
  EXPECT_EQ((*hosts_->ListPendingChanges(ctx_))[0].Changes, R"([{"field":"name"}])");

  EXPECT_FALSE(Apply(kHostDelete, {{"host_mac", "aa:00:00:00:00:02"}}));
  EXPECT_FALSE(hosts_->GetHostByMacAddress(ctx_, "aa:00:00:00:00:02"));
  EXPECT_TRUE(hosts_->ListPendingChanges(ctx_)->empty()) << "the removal cascades";
}

// Entries that logs and snapshots of running clusters hold, in the bytes older releases wrote,
// still make the rows they made.
TEST_P(HostAppliersTest, EntriesOfEarlierReleasesMakeTheSameRows) {
  ASSERT_FALSE(ApplyText(command::kHostUpsert, kHostUpsertFull, "other"));
  auto h = hosts_->GetHostByMacAddress(ctx_, "aa:bb");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Name, "h");
  EXPECT_EQ(h->IPv4, "10.0.0.2");
  EXPECT_EQ(h->PlatformVersion, "12");
  EXPECT_EQ(h->VirtualizationRole, "guest");
  // The payload's host_id is the operating system's identifier, so it lands here and not in the
  // row's ID.
  EXPECT_EQ(h->SystemHostID, "hid");
  EXPECT_EQ(h->HardwareUUID, "uuid");
  EXPECT_EQ(h->BootTime, 1700000000);
  EXPECT_EQ(h->OriginCluster, "other");

  ASSERT_FALSE(ApplyText(command::kConnectorHostUpsert, kConnectorHostUpsertFull));
  auto vm = hosts_->GetHostByMacAddress(ctx_, "aa:cc");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Name, "vm");
  EXPECT_EQ(vm->HostType, "qemu");
  EXPECT_EQ(vm->ParentMAC, "aa:bb");
  EXPECT_EQ(vm->ExternalID, "proxmox:fp/100");
  EXPECT_EQ(vm->GuestStatus, "running");
  // The payload names no source; the command itself decides it for a new row.
  EXPECT_EQ(vm->Source, kSourceConnector);
  EXPECT_EQ(vm->CreatedAt, TimePoint{} + 1'700'000'000s) << "rows carry the command's time";
}

KELDRA_DB_TEST_SUITE(HostAppliersTest);

TEST(HostCommandsTest, BackfillsSubmitEachRowByItsSource) {
  keldra::testing::TempDir dir;
  auto db = std::move(*db::Database::OpenSQLite(dir.Join("rows.db")));
  for (const auto& t : {HostsTable(), PendingChangesTable(), raft::PeerNodeAdvertiseTable()}) {
    ASSERT_TRUE(db::AutoMigrate(*db, t));
  }
  auto hosts = NewRepository(*db);
  auto ctx = Context::Background();
  ASSERT_TRUE(hosts->UpsertLocalHost(ctx, {.Name = "self", .MacAddress = "02:00:00:00:00:01"}));
  ConnectorHostInfo vm{{.Name = "vm", .MacAddress = "aa:00:00:00:00:02"}};
  vm.ExternalID = "proxmox:fp/100";
  ASSERT_TRUE(hosts->UpsertConnectorHost(ctx, vm));
  // An agent and then a connector report the same MAC, which gives one row with both sources,
  // since mac_address is unique.
  ASSERT_TRUE(hosts->UpsertHost(ctx, {.Name = "both", .MacAddress = "aa:00:00:00:00:03"}));
  ConnectorHostInfo both{{.Name = "both", .MacAddress = "aa:00:00:00:00:03"}};
  both.ExternalID = "proxmox:fp/101";
  ASSERT_TRUE(hosts->UpsertConnectorHost(ctx, both));
  auto peer = *hosts->UpsertHost(ctx, {.Name = "peer", .MacAddress = "aa:00:00:00:00:04"});
  ASSERT_TRUE(hosts->UpdateDashboardURL(ctx, peer.ID, "http://peer:8080//"));
  ASSERT_TRUE(hosts->UpsertHost(ctx, {.Name = "far", .MacAddress = "aa:00:00:00:00:05"}));
  // Plain SQL puts in a row with an empty MAC; the counts below leave it out.
  ASSERT_TRUE(db->Exec("INSERT INTO hosts (name, mac_address) VALUES ('nomac', '')"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO peer_node_advertise (cluster_id, node_id, url) VALUES ('c1', 'p', "
               "'http://peer:8080/'), ('c2', 'q', 'http://far:8080')"));

  auto off = raft::NewSwappableService();
  raft::Replicator off_r(off.get());
  // Single submits succeed as no-ops with the layer off, yet the backfill must count 0 here, not
  // five rows that went nowhere.
  EXPECT_EQ(*BackfillLocalHosts(ctx, off_r, *hosts), 0);

  auto node = std::make_shared<keldra::testing::RecordingRaft>();
  auto holder = raft::NewSwappableService(node);
  raft::Replicator r(holder.get());
  // Lists each row's name and source for the failure messages, so a wrong count shows which row
  // was classed differently.
  auto sources = [&] {
    std::string out;
    auto all = hosts->GetAllHosts(ctx);
    for (const auto& h : *all) out += h.Name + ":" + h.Source + " ";
    return out;
  };
  // Five rows give six commands: self 10, vm 13, both 10 and 13, peer 10, far 10. The count is of
  // rows, not of commands.
  EXPECT_EQ(*BackfillLocalHosts(ctx, r, *hosts), 5) << sources();
  EXPECT_EQ(node->Types(), (std::vector<raft::CommandType>{10, 13, 10, 13, 10, 10})) << sources();
  // A row travels with the facts it holds.
  EXPECT_NE(node->commands[3].Payload.find(R"("name":"both","mac_address":"aa:00:00:00:00:03")"),
            std::string::npos);
  EXPECT_NE(node->commands[3].Payload.find(R"("external_id":"proxmox:fp/101")"), std::string::npos);

  node->commands.clear();
  // One row fewer than before: peer's dashboard URL equals the one node p advertises in c1, apart
  // from trailing slashes. The advertisement in c2 does not count for c1, so far stays in.
  EXPECT_EQ(*BackfillOwnHosts(ctx, r, *hosts, *db, "c1"), 4) << sources();
  EXPECT_EQ(node->Types(), (std::vector<raft::CommandType>{10, 13, 10, 13, 10})) << sources();

  node->commands.clear();
  // The command for self passes and the second one, for vm, fails, so the error carries a count of
  // 1.
  node->fail_at = 2;
  auto failed = BackfillLocalHosts(ctx, r, *hosts);
  ASSERT_FALSE(failed);
  // Detail gives a null pointer when the error carries no such value, so this must hold before the
  // next line reads it.
  ASSERT_NE(failed.error().Detail<int>(), nullptr);
  EXPECT_EQ(*failed.error().Detail<int>(), 1) << "the count of rows that went through";
}

}  // namespace
}  // namespace keldra::cluster::hosts
