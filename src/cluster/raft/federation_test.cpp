/*
 * Exercises federation from classification to storage. The classification tests need only a
 * registry filled by the subsystems' own declarations, so they also pin what those owners
 * declared. The store tests run on a database with both bridge tables created, write through
 * ApplyMirror, ReplaceMirror and AppendGlobalLog, and read back through the listing functions or
 * the HTTP handler. Row order in the expectations relies on ListMirror sorting by site, kind and
 * record id.
 */
#include "cluster/raft/federation.h"

#include <gtest/gtest.h>

#include "appbackup/server/federation.h"
#include "auth/users/commands.h"
#include "cluster/hosts/commands.h"
#include "cluster/metricstream/commands.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/federation_handler.h"
#include "connectors/registry/commands.h"
#include "gateway/model/federation.h"
#include "gateway/model/payloads.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;
using C = FederationClass;

std::string J(const nlohmann::ordered_json& j) { return j.dump(); }

// What the subsystems whose records cross between clusters declare, as a server registers it.
std::shared_ptr<const CommandRegistry> Declared() {
  // Filled first and then handed out as const, so the tests share declarations that can no longer
  // change. A declaration that fails is reported here and not as a puzzling class further on.
  auto r = std::make_shared<CommandRegistry>();
  EXPECT_TRUE(hosts::DeclareFederation(*r));
  EXPECT_TRUE(auth::users::DeclareFederation(*r));
  EXPECT_TRUE(connectors::registry::DeclareFederation(*r));
  EXPECT_TRUE(gateway::DeclareFederation(*r));
  EXPECT_TRUE(appbackup::server::DeclareFederation(*r));
  return r;
}

TEST(ClassifyForFederationTest, EachCodeHasItsClass) {
  using namespace command;
  using namespace auth::users::command;
  using namespace connectors::registry::command;
  using namespace gateway::command;
  using namespace hosts::command;
  using metricstream::command::kMetricBatch;
  // Neighbouring rows mark the borders of a rule. "gateway_" is a site key while "gateway" is
  // local, so the underscore belongs to the prefix; connector types are compared with their case.
  // Unreadable payloads fall back by owner: a connector goes to its site, while a configuration
  // key or a block stays local. A public address range is shared and a private one is not. Code
  // 999 stands for a command that nobody declared.
  struct Case {
    CommandType type;
    std::string payload;
    C want;
  } cases[] = {
      {kHostUpsert, "{}", C::kHost},
      {kHostLastSeen, "{}", C::kHost},
      {kConnectorHostUpsert, "{}", C::kHost},
      {kHostPendingUpsert, "{}", C::kSite},
      {kPeerNodeAdvertise, "{}", C::kSite},
      {kGatewayRouteDelete, "{}", C::kSite},
      {kUserUpsert, "{}", C::kShared},
      {kPasskeyDelete, "{}", C::kShared},
      {kGatewayBlockDelete, "{}", C::kShared},
      {kMetricBatch, "{}", C::kLocal},
      {kRefreshTokenIssue, "{}", C::kLocal},
      {kAuthSecretSet, "{}", C::kLocal},
      {kBridgeEnvelopeBatch, "{}", C::kLocal},
      {kMirrorSnapshot, "{}", C::kLocal},
      {kJoinTokenIssue, "{}", C::kLocal},
      {kGatewayRouteNetBirdState, "{}", C::kLocal},
      {999, "{}", C::kLocal},
      {kConfigSet, J({{"key", "gateway_autoblock_exempt"}}), C::kShared},
      {kConfigSet, J({{"key", "app_moves"}}), C::kShared},
      {kConfigSet, J({{"key", "gateway_config"}}), C::kSite},
      {kConfigSet, J({{"key", "gateway_"}}), C::kSite},
      {kConfigSet, J({{"key", "gateway"}}), C::kLocal},
      {kConfigSet, J({{"key", "tls_ca"}}), C::kLocal},
      {kConfigSet, "not json", C::kLocal},
      {kConnectorUpsert, J({{"type", "proxmox"}}), C::kSite},
      {kConnectorUpsert, J({{"type", "netbird"}}), C::kShared},
      {kConnectorUpsert, J({{"type", "NetBird"}}), C::kSite},
      {kConnectorDelete, J({{"type", "pexels"}}), C::kShared},
      {kConnectorUpsert, "garbage", C::kSite},
      {kGatewayBlockUpsert, J({{"cidr", "8.8.8.0/24"}}), C::kShared},
      {kGatewayBlockUpsert, J({{"cidr", "10.1.0.0/16"}}), C::kLocal},
      {kGatewayBlockUpsert, "garbage", C::kLocal},
  };
  auto declared = Declared();
  // EXPECT rather than ASSERT lets the loop go on, so one run lists every code whose class is
  // wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyForFederation(declared.get(), c.type, c.payload), c.want)
        << "type " << c.type << " payload " << c.payload;
  }
}

TEST(OutboundPayloadTest, CredentialsNeverLeaveInTheCopy) {
  auto stripped = connectors::registry::StripConnectorSecret(J({{"type", "proxmox"},
                                                                {"fingerprint", "f"},
                                                                {"secret_enc", "c2VjcmV0"},
                                                                {"poller_node", "n1"}}));
  ASSERT_TRUE(stripped);
  auto j = nlohmann::json::parse(*stripped);
  // The secret's key may stay as long as its value is null, whereas the poller node has to be gone
  // altogether.
  EXPECT_TRUE(j["secret_enc"].is_null());
  EXPECT_FALSE(j.contains("poller_node"));
  EXPECT_TRUE(DecodePayload<connectors::registry::ConnectorUpsertPayload>(*stripped))
      << "still reads as a record";
}

class FederationStoreTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion or a skip in the base SetUp only returns from that function, so it has to
    // be checked before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // The tables come from the same definitions as in production, so the upserts meet the primary
    // keys that they depend on.
    ASSERT_TRUE(db::AutoMigrate(Db(), BridgeMirrorTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BridgeGlobalLogTable()));
  }
  // Adds the database's message to a failed read and then returns no rows, so the caller's size
  // check fails instead of dereferencing an error.
  std::vector<BridgeMirror> Mirror(const std::string& kind = "") {
    auto rows = ListMirror(ctx_, Db(), kind);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<BridgeMirror>{};
  }
  // Type, payload and time are the same for all entries; only the sequence and the origin matter
  // to the paging tests.
  keldra::Status Append(std::uint64_t seq, std::string origin = "site-a") {
    return AppendGlobalLog(ctx_, &Db(),
                           {.Seq = seq,
                            .OriginClusterID = std::move(origin),
                            .Type = auth::users::command::kUserUpsert,
                            .Payload = "{}",
                            .Timestamp = TimePoint{} + 1'700'000'000s});
  }
  Context ctx_ = Context::Background();
  std::shared_ptr<const CommandRegistry> declared_ = Declared();
  // Two distinct times, so that a test can tell which of two writes a row holds.
  TimePoint t1_ = TimePoint{} + 1'700'000'001s, t2_ = TimePoint{} + 1'700'000'002s;
};

TEST_P(FederationStoreTest, MirrorKeepsTheLatestCopyOfEachSiteRecord) {
  using namespace command;
  using namespace auth::users::command;
  using namespace connectors::registry::command;
  using namespace gateway::command;
  using namespace hosts::command;
  using metricstream::command::kMetricBatch;
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kPeerNodeAdvertise,
                          J({{"node_id", "n1"}, {"url", "http://old"}}), t1_));
  // Same site, kind and id as the call before, so this must overwrite that row and not add
  // another.
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kPeerNodeAdvertise,
                          J({{"node_id", "n1"}, {"url", "http://new"}}), t2_));
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-b", kPeerNodeAdvertise,
                          J({{"node_id", "n1"}, {"url", "http://b"}}), t1_));
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kConnectorUpsert,
                          J({{"type", "proxmox"}, {"fingerprint", "fp"}, {"secret_enc", "c2Vj"}}),
                          t1_));
  // A connector of a shared type is accepted but gets no mirror row; the count below would be five
  // otherwise.
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kConnectorUpsert,
                          J({{"type", "netbird"}, {"fingerprint", "nb"}}), t1_));
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kGatewayRouteUpsert,
                          J({{"route_id", "r1"}, {"basic_auth", "x"}}), t1_));
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kHostPendingUpsert,
                          J({{"change_id", ""}}), t1_))
      << "no record id, no row";
  // An empty site id also succeeds without writing.
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "", kPeerNodeAdvertise,
                          J({{"node_id", "n9"}}), t1_));

  auto rows = Mirror();
  // Eight calls leave four rows: the two advertisements of site-a's n1 merge, and the shared
  // connector, the empty change id and the empty site add nothing. What remains is site-a's
  // connector, route and node, then site-b's node.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Kind, "connector");
  EXPECT_EQ(rows[0].RecordID, "proxmox:fp");
  // The owner's mirror hook removes credentials before the row is written, so the hub's database
  // never receives the connector's secret or, below, the route's basic_auth.
  EXPECT_TRUE(nlohmann::json::parse(rows[0].Payload)["secret_enc"].is_null());
  EXPECT_EQ(rows[1].Kind, "gateway_route");
  EXPECT_EQ(nlohmann::json::parse(rows[1].Payload)["basic_auth"], "");
  EXPECT_EQ(rows[2].Kind, "node");
  EXPECT_EQ(nlohmann::json::parse(rows[2].Payload)["url"], "http://new");
  // The time moves along with the payload, since the upsert updates both columns.
  EXPECT_EQ(rows[2].UpdatedAt, t2_);
  EXPECT_EQ(rows[3].SiteID, "site-b");

  // Both sites have a node n1; the removal is limited to the site that sent it.
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kPeerNodeRemove,
                          J({{"node_id", "n1"}}), t2_));
  EXPECT_EQ(Mirror("node").size(), 1u) << "only site-b's node is left";

  // Takes no site, unlike the removal above: it forgets the record wherever it is mirrored.
  ASSERT_TRUE(DropMirrorRecord(ctx_, &Db(), "connector", "proxmox:fp"));
  EXPECT_TRUE(Mirror("connector").empty());
}

TEST_P(FederationStoreTest, SnapshotReplacesEverythingTheSiteHad) {
  using namespace command;
  using namespace auth::users::command;
  using namespace connectors::registry::command;
  using namespace gateway::command;
  using namespace hosts::command;
  using metricstream::command::kMetricBatch;
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", kHostPendingUpsert,
                          J({{"change_id", "c1"}}), t1_));
  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-b", kHostPendingUpsert,
                          J({{"change_id", "c2"}}), t1_));
  // Only the first entry has a mirror record. The user entry checks that the snapshot passes over
  // such commands and does not fail on them.
  std::vector<MirrorSnapshotEntry> entries = {
      {.Type = kConfigSet, .Payload = {{"key", "gateway_config"}, {"value", "v"}}},
      {.Type = kUserUpsert, .Payload = {{"email", "x"}}},
  };
  ASSERT_TRUE(ReplaceMirror(ctx_, &Db(), declared_.get(), "site-a", entries, t2_));
  auto rows = Mirror();
  // The pending host change c1 is gone although the snapshot never mentions it, which shows a
  // replacement and not a merge.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SiteID, "site-a");
  EXPECT_EQ(rows[0].Kind, "config");
  EXPECT_EQ(rows[1].SiteID, "site-b") << "another site's rows stay";

  ASSERT_TRUE(ReplaceMirror(ctx_, &Db(), declared_.get(), "site-a", {}, t2_));
  EXPECT_EQ(Mirror().size(), 1u) << "an empty snapshot clears the site";
}

TEST_P(FederationStoreTest, MirrorViewShowsPayloadAsJsonOrNull) {
  // Built by hand, without the database, to pair a payload that is not JSON with a time that has
  // half a second to drop.
  BridgeMirror row{.SiteID = "s",
                   .Kind = "node",
                   .RecordID = "n",
                   .Payload = "{not json",
                   .UpdatedAt = TimePoint{} + 1'735'787'045s + 500ms};
  auto j = MirrorRecordJSON(row);
  EXPECT_TRUE(j["payload"].is_null());
  EXPECT_EQ(j["updated_at"], "2025-01-02T03:04:05Z");

  ASSERT_TRUE(ApplyMirror(ctx_, &Db(), declared_.get(), "site-a", command::kPeerNodeAdvertise,
                          J({{"node_id", "n1"}}), t1_));
  // The callback returns a fixed status, so the handler is tested without the code that works it
  // out in a server.
  FederationHandler h(&Db(), [](const Context&) {
    return FederationStatus{.Role = "hub", .SiteID = "hub-1", .GlobalHead = 0};
  });
  http::Request req;
  req.SetTarget("/api/v1/federation/mirror?kind=node");
  http::Response res;
  h.HandleMirror(req, res);
  EXPECT_EQ(res.status, 200);
  auto body = nlohmann::json::parse(res.body);
  ASSERT_EQ(body["records"].size(), 1u);
  EXPECT_EQ(body["records"][0]["payload"]["node_id"], "n1");

  // The head of 0 and the empty lists must not appear, which leaves exactly two keys.
  h.HandleStatus(req, res);
  EXPECT_EQ(nlohmann::json::parse(res.body),
            nlohmann::json::parse(R"({"role":"hub","site_id":"hub-1"})"));
}

TEST_P(FederationStoreTest, GlobalLogRecordsOnceAndServesPagesAfterACursor) {
  // Three entries of one log index have consecutive sequences. The fourth append repeats the first
  // with another origin, and the page read from cursor 0 further down shows that "site-a" was
  // kept.
  ASSERT_TRUE(Append(GlobalSeq(5, 1)));
  ASSERT_TRUE(Append(GlobalSeq(5, 2), "site-b"));
  ASSERT_TRUE(Append(GlobalSeq(5, 3)));
  ASSERT_TRUE(Append(GlobalSeq(5, 1), "other")) << "a repeated sequence is no error";

  auto page = GlobalLogSince(ctx_, Db(), 0, "site-a", 500);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->TooOld);
  ASSERT_EQ(page->Entries.size(), 1u) << "the asking site's own entries stay away";
  EXPECT_EQ(page->Entries[0].OriginClusterID, "site-b");
  EXPECT_EQ(page->Next, GlobalSeq(5, 3)) << "but the cursor moves past them";

  // The limit cuts the page after the second entry, and Next names that entry, so the following
  // page would start at the third.
  page = GlobalLogSince(ctx_, Db(), 0, "", 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[0].OriginClusterID, "site-a") << "the first write stays";
  EXPECT_EQ(page->Next, GlobalSeq(5, 2));

  // The two cursors sit on either side of the limit: low - 1 directly precedes the oldest row and
  // misses nothing, while for low - 2 the sequence low - 1 might have been pruned.
  const std::uint64_t low = GlobalSeq(5, 1);
  auto at = GlobalLogSince(ctx_, Db(), low - 1, "", 500);
  ASSERT_TRUE(at);
  EXPECT_FALSE(at->TooOld);
  auto before = GlobalLogSince(ctx_, Db(), low - 2, "", 500);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->TooOld);
  EXPECT_EQ(before->Next, low - 2);
  EXPECT_EQ(GlobalLogHead(ctx_, Db()), GlobalSeq(5, 3));
}

TEST_P(FederationStoreTest, GlobalLogKeepsTheNewestTwentyThousand) {
  // Bulk-load through one statement: appending 20,050 rows one by one is slow on PostgreSQL.
  ASSERT_TRUE(Db().InTransaction([](db::Session& s) -> keldra::Status {
    for (long long i = 1; i <= 20050; ++i) {
      // All 20,050 numbers fit into the 16 bits for entries, so these rows stay within log index 1
      // and are older than the two appended below.
      long long seq = static_cast<long long>(GlobalSeq(1, 0)) + i;
      s.Sql() << "INSERT INTO bridge_global_log (seq, origin_cluster_id, origin_node_id, type, "
                 "payload, timestamp) VALUES (:s, 'x', '', 40, '{}', 0)",
          soci::use(seq, "s");
    }
    return Ok();
  }));
  auto count = [&] {
    long long n = 0;
    EXPECT_TRUE(Db().With([&](db::Session& s) -> keldra::Status {
      s.Sql() << "SELECT COUNT(*) FROM bridge_global_log", soci::into(n);
      return Ok();
    }));
    return n;
  };
  ASSERT_TRUE(Append(GlobalSeq(201, 0)));
  EXPECT_EQ(count(), 20051) << "log index 201 prunes nothing";
  // 400 is a multiple of 200, so this append prunes. It brings the table to 20,052 rows, of which
  // the 52 lowest are deleted.
  ASSERT_TRUE(Append(GlobalSeq(400, 0)));
  EXPECT_EQ(count(), 20000);
  // Pruning takes rows from the low end, so the entry that set it off is still the head.
  EXPECT_EQ(GlobalLogHead(ctx_, Db()), GlobalSeq(400, 0));
}

// The store tests are written with TEST_P and run only once their suite is instantiated with
// parameters.
KELDRA_DB_TEST_SUITE(FederationStoreTest);

}  // namespace
}  // namespace keldra::cluster::raft
