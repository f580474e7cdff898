/*
 * Plays the part of a hub, or of a plain cluster once a flag is cleared, and feeds its state
 * machine batches as they would arrive from a site. Helpers wrap entries into a batch command,
 * which passes through encoding and the registered appliers. The tests then look at the places an
 * entry can end up: the ordinary tables, the site's mirror and the global log. Log indexes are
 * chosen by each test, because the recorded sequence numbers are derived from them. A failed entry
 * inside a batch does not show in the batch's answer, so the tests check the stored rows as well.
 */
#include "cluster/raft/bridge_appliers.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "cluster/hosts/commands.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/replicated_state.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;
using namespace command;
using namespace auth::users::command;
using namespace hosts::command;

// A node's appliers driven through its state machine, as a hub or as a site.
class BridgeAppliersTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Without this return the steps below would run on a database that the base fixture failed or
    // declined to set up.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    // The mirror and global log tables are created on their own, in addition to the replicated
    // tables above.
    ASSERT_TRUE(db::AutoMigrate(Db(), BridgeMirrorTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BridgeGlobalLogTable()));
    hosts_ = hosts::NewRepository(Db(), {.clock = &clock_});
    users_ = auth::users::NewUserRepository(Db(), clock_);
    tokens_ = auth::users::NewRefreshTokenRepository(Db(), clock_);
    // The machine's own host, stored without an origin cluster; a later test sends an entry with
    // this same MAC address.
    hosts::HostInfo self{.Name = "hub-machine", .MacAddress = "02:00:00:00:00:01"};
    ASSERT_TRUE(hosts_->UpsertLocalHost(ctx_, self));
    // The cluster id "hub" decides which origins count as local. The hub flag is read through the
    // function at each recording, so a test may change it after registration.
    EXPECT_TRUE(keldra::testing::RegisterAppliers(&fsm_, {.DB = &Db(),
                                                          .ClusterID = "hub",
                                                          .HostRepo = hosts_.get(),
                                                          .UserRepo = users_.get(),
                                                          .RefreshTokenRepo = tokens_.get(),
                                                          .Clock = &clock_,
                                                          .IsHub = [this] { return hub_; }}));
  }

  std::optional<Error> ApplyAt(std::uint64_t index, CommandType type,
                               const nlohmann::ordered_json& payload, std::string origin = "") {
    // The time is the fixture's, 100 seconds later than the one the batch entries carry.
    Command c{.Type = type, .OriginClusterID = std::move(origin), .Timestamp = ts_};
    c.Payload = payload.dump();
    return fsm_.Apply(index, EncodeCommand(c));
  }
  // The origin defaults to a foreign site; passing "hub" makes an entry local to the cluster under
  // test. All entries share origin index 1, so the tests tell them apart by content and place.
  static BridgeEnvelope Entry(CommandType type, nlohmann::ordered_json payload,
                              std::string origin = "site-s") {
    return {.Type = type,
            .OriginClusterID = std::move(origin),
            .OriginIndex = 1,
            .Ts = TimePoint{} + 1'700'000'000s,
            .Payload = std::move(payload)};
  }
  std::optional<Error> ApplyBatch(std::uint64_t index, std::vector<BridgeEnvelope> entries) {
    // The batch command has an origin too, but where an entry goes depends on the entry's own
    // origin.
    return ApplyAt(index, kBridgeEnvelopeBatch,
                   ToJson(BridgeEnvelopeBatchPayload{.Entries = std::move(entries)}), "site-s");
  }
  // A failed read is reported as a test failure and gives an empty list, so callers can go on to
  // check the size.
  std::vector<BridgeGlobalLog> Global() {
    auto page = GlobalLogSince(ctx_, Db(), 0, "", 500);
    EXPECT_TRUE(page);
    return page ? page->Entries : std::vector<BridgeGlobalLog>{};
  }
  bool HasUser(const std::string& email) {
    auto u = users_->FindByEmail(ctx_, email);
    // The lookup can fail or can succeed without finding anyone; both count as no such user.
    return u && u->has_value();
  }

  Context ctx_ = Context::Background();
  CommandClock clock_;
  TimePoint ts_ = TimePoint{} + 1'700'000'100s;
  bool hub_ = true;
  std::unique_ptr<hosts::Repository> hosts_;
  std::unique_ptr<auth::users::UserRepository> users_;
  std::unique_ptr<auth::users::RefreshTokenRepository> tokens_;
  // Declared last so that it is destroyed before the repositories its appliers use.
  FSM fsm_{log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false})};
};

// Has no id, so a test that needs one adds it to the result.
nlohmann::ordered_json User(const std::string& email) {
  return {{"email", email}, {"password_hash", "$2b$10$hash"}, {"role", "USER"}};
}

TEST_P(BridgeAppliersTest, HubAppliesSharedEntriesAndRecordsThemWithTheirOrigin) {
  // One entry for each route: the host is applied with its origin noted, the peer advertisement
  // goes to the site's mirror, and the user is applied and recorded.
  ASSERT_FALSE(ApplyBatch(
      500, {Entry(kHostUpsert, {{"name", "site-box"}, {"mac_address", "02:00:00:00:00:99"}}),
            Entry(kPeerNodeAdvertise,
                  {{"cluster_id", "site-s"}, {"node_id", "n1"}, {"url", "http://s1"}}),
            Entry(kUserUpsert, User("ann@example.com"))}));
  EXPECT_TRUE(HasUser("ann@example.com"));
  auto box = hosts_->GetHostByMacAddress(ctx_, "02:00:00:00:00:99");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->OriginCluster, "site-s");

  auto global = Global();
  ASSERT_EQ(global.size(), 1u) << "only shared entries are recorded";
  // The user is the third entry of index 500, hence 32,768,003; the two unrecorded entries before
  // it still used up numbers 1 and 2.
  EXPECT_EQ(global[0].Seq, 500u * 65536u + 3u);
  EXPECT_EQ(global[0].OriginClusterID, "site-s");

  auto mirror = ListMirror(ctx_, Db(), "");
  ASSERT_TRUE(mirror);
  ASSERT_EQ(mirror->size(), 1u);
  EXPECT_EQ((*mirror)[0].SiteID, "site-s");
  auto peers = ListPeerAdvertises(ctx_, Db());
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty()) << "a site's own records are mirrored, not applied";

  // Index 77 is applied after 500 but sorts before it, as the log is read in order of sequence
  // number and not of insertion. The command has no origin, so the row must show the cluster's own
  // id.
  ASSERT_FALSE(ApplyAt(77, kUserUpsert, User("bob@example.com")));
  global = Global();
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global[0].Seq, 77u << 16) << "a hub's own entry, entry number 0";
  EXPECT_EQ(global[0].OriginClusterID, "hub");

  ASSERT_FALSE(ApplyAt(78, kHostLastSeen, {{"host_id", 1}}));
  EXPECT_EQ(Global().size(), 2u) << "host records are never shared";
}

TEST_P(BridgeAppliersTest, NonHubAppliesWithoutRecording) {
  // Registration has already happened; the change works because the flag is read when an entry is
  // recorded.
  hub_ = false;
  ASSERT_FALSE(ApplyBatch(9, {Entry(kUserUpsert, User("ann@example.com"))}));
  EXPECT_TRUE(HasUser("ann@example.com"));
  EXPECT_TRUE(Global().empty());
}

TEST_P(BridgeAppliersTest, ABadEntryIsSkippedAndTheRestOfTheBatchApplies) {
  // The first and last entries are good. The second has the hub's own origin, so it is applied and
  // not mirrored, and fails for lack of its ids; type 999 has no applier.
  ASSERT_FALSE(ApplyBatch(
      10,
      {Entry(kUserUpsert, User("a@example.com")), Entry(kPeerNodeAdvertise, {{"url", "x"}}, "hub"),
       Entry(kMirrorSnapshot, {{"site_id", "x"}}), Entry(999, nlohmann::ordered_json::object()),
       Entry(kUserUpsert, User("c@example.com"))}));
  EXPECT_TRUE(HasUser("a@example.com"));
  EXPECT_TRUE(HasUser("c@example.com"));
  auto global = Global();
  ASSERT_EQ(global.size(), 2u);
  // The fifth entry gets 10 * 65536 + 5 = 655,365 although only one entry was recorded before it.
  EXPECT_EQ(global[1].Seq, GlobalSeq(10, 5)) << "entries keep their place in the batch";

  // The payload is sent as a JSON string, which cannot be decoded into a batch, so here the
  // submitter does get an error.
  EXPECT_TRUE(ApplyAt(11, kBridgeEnvelopeBatch, "not a batch"))
      << "an unreadable batch fails as a whole";
}

TEST_P(BridgeAppliersTest, SiteEntriesOfTheHubItselfAreApplied) {
  // An advertisement is a site-local record, but its origin equals this cluster's id, so it goes
  // to the peer catalog and not to a mirror.
  ASSERT_FALSE(ApplyBatch(
      12, {Entry(kPeerNodeAdvertise,
                 {{"cluster_id", "hub"}, {"node_id", "h2"}, {"url", "http://h2"}}, "hub")}));
  auto peers = ListPeerAdvertises(ctx_, Db());
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 1u);
}

TEST_P(BridgeAppliersTest, AnotherClustersAccountIdsNameNobodyHere) {
  // Submitted without an origin, so its id 1 is this cluster's own numbering and is kept.
  ASSERT_FALSE(ApplyAt(20, kUserUpsert,
                       {{"id", 1},
                        {"email", "hub-admin@example.com"},
                        {"password_hash", "$2b$10$h"},
                        {"role", "ADMIN"}}));
  auto site_user = User("site-admin@example.com");
  // The same number on purpose: were the site's ids taken at face value, the upsert would hit the
  // hub's administrator and the delete would remove that account.
  site_user["id"] = 1;
  ASSERT_FALSE(
      ApplyBatch(21, {Entry(kUserUpsert, site_user), Entry(kUserDelete, {{"user_id", 1}})}));
  EXPECT_TRUE(HasUser("site-admin@example.com")) << "numbered here, not with the site's id";
  EXPECT_TRUE(HasUser("hub-admin@example.com")) << "the site's id 1 deletes nobody here";
  auto hub_admin = users_->FindByEmail(ctx_, "hub-admin@example.com");
  EXPECT_EQ((*hub_admin)->ID, 1u);
}

TEST_P(BridgeAppliersTest, HostOfTheHubsOwnMachineIsNeverTakenOver) {
  // The batch answers without an error whether the entry is refused or ignored, so the proof is
  // the unchanged name and empty origin below.
  ASSERT_FALSE(ApplyBatch(
      13, {Entry(kHostUpsert, {{"name", "intruder"}, {"mac_address", "02:00:00:00:00:01"}})}));
  auto self = hosts_->GetHostByMacAddress(ctx_, "02:00:00:00:00:01");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Name, "hub-machine");
  EXPECT_EQ(self->OriginCluster, "");
}

TEST_P(BridgeAppliersTest, MirrorSnapshotReplacesOneSiteAndIgnoresTheHubsOwnId) {
  // Puts a row of another kind into the site's mirror first, so that the snapshot has something to
  // replace. The single "config" row found afterwards shows that the old one is gone.
  ASSERT_FALSE(ApplyBatch(14, {Entry(kHostPendingUpsert, {{"change_id", "c1"}})}));
  MirrorSnapshotPayload snap{
      .SiteID = "site-s",
      .Entries = {{.Type = kConfigSet, .Payload = {{"key", "gateway_config"}, {"value", "v"}}}}};
  ASSERT_FALSE(ApplyAt(15, kMirrorSnapshot, ToJson(snap), "site-s"));
  auto rows = ListMirror(ctx_, Db(), "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Kind, "config");

  snap.SiteID = "hub";
  // The snapshot names the cluster itself, so the applier accepts it and leaves the mirror with
  // the one row of site-s.
  ASSERT_FALSE(ApplyAt(16, kMirrorSnapshot, ToJson(snap)));
  rows = ListMirror(ctx_, Db(), "config");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u) << "the hub keeps no mirror of itself";
  EXPECT_TRUE(Global().empty()) << "snapshots are not recorded";
}

TEST_P(BridgeAppliersTest, AcknowledgementNeedsItsPeer) {
  // Lacks the peer's id, without which there is no row to store the index under, so the payload
  // check refuses it.
  EXPECT_TRUE(ApplyAt(17, kBridgeAck, {{"last_origin_index", 4}}));
  ASSERT_FALSE(ApplyAt(18, kBridgeAck, {{"peer_cluster_id", "site-s"}, {"last_origin_index", 42}}));
  auto v = LookupClusterConfig(ctx_, Db(), "bridge_ack:site-s");
  ASSERT_TRUE(v);
  // The index is sent as a number but kept as configuration text.
  EXPECT_EQ(*v, "42");
}

KELDRA_DB_TEST_SUITE(BridgeAppliersTest);

}  // namespace
}  // namespace keldra::cluster::raft
