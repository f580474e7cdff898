/*
 * Sends signed requests to a Receiver and checks the reply, the commands submitted to the log and
 * the rows left in a real database. Post signs the body and calls Handle or HandleSync. Accepted
 * entries pass through log_ to the appliers registered on fsm_, which write the tables that the
 * tests then read through the repositories and the bridge's own queries. Each test starts from the
 * state SetUp builds, and the tests steer the receiver by changing log_'s leader and enabled flags
 * or by installing a mirror gate.
 */
#include "cluster/bridge/receiver.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "cluster/bridge/applied_log.h"
#include "cluster/bridge/signing.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/commands.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "connectors/registry/entities.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/local_raft_log.h"
#include "testing/replicated_state.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;
using namespace raft::command;
using namespace auth::users::command;
using namespace hosts::command;
using namespace metricstream::command;

using LocalLog = keldra::testing::LocalRaftLog;

// Post signs with this key and the receiver is built with it, so a refused signature in these
// tests comes from the signed content and not from the key.
constexpr std::string_view kSecret = "bridge-secret";

// A hub: real appliers over a real database, its receiver in front.
class ReceiverTest : public keldra::testing::DatabaseTest {
 protected:
  // Order matters here: the tables come first, then the repositories over them, then the appliers
  // that borrow the repositories, and the receiver last.
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion or a skip in the base SetUp returns only from that function, so it has to
    // be checked here before Db() is used.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    ASSERT_TRUE(db::AutoMigrate(Db(), connectors::registry::ConnectorsTable()));
    // The tests read these two tables back through ListMirror and GlobalLogHead, to see what was
    // mirrored and what sites can pull.
    for (const auto& t : {raft::BridgeMirrorTable(), raft::BridgeGlobalLogTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    ASSERT_TRUE(AutoMigrate(Db()));
    hosts_ = hosts::NewRepository(Db(), {.clock = &clock_});
    users_ = auth::users::NewUserRepository(Db(), clock_);
    tokens_ = auth::users::NewRefreshTokenRepository(Db(), clock_);
    // The appliers get raw pointers to objects the fixture owns. The cluster id must be the one
    // given to the receiver below, because both stand for the same hub.
    EXPECT_TRUE(keldra::testing::RegisterAppliers(&fsm_, {.DB = &Db(),
                                                          .ClusterID = "hub",
                                                          .HostRepo = hosts_.get(),
                                                          .UserRepo = users_.get(),
                                                          .RefreshTokenRepo = tokens_.get(),
                                                          .Clock = &clock_,
                                                          .IsHub = [] { return true; }}));
    receiver_ = std::make_unique<Receiver>(quiet_, &log_, &Db(), std::string(kSecret), "hub");
    receiver_->WithFederation(SecretCodec{.BridgeSecret = std::string(kSecret)},
                              [](const Context&) { return HubInfo{.ClusterID = "hub"}; });
  }

  // Sends one request as the cluster named by site. The body is signed exactly as it travels, so
  // compression has to come before signing.
  http::Response Post(const std::string& body, const std::string& site = "site-s",
                      bool gzip = false, bool sync = false) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    if (gzip) {
      req.body = Gzip(body).first;
      req.headers.Set("Content-Encoding", "gzip");
    }
    // Nanoseconds since the Unix epoch. The same number goes into the header and the signature; a
    // difference between them would fail as a signature mismatch.
    auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    req.headers.Set(kTimestampHeader, std::to_string(ts));
    req.headers.Set(kSignatureHeader, Sign(kSecret, ts, site, req.body));
    req.headers.Set(kClusterIDHeader, site);
    http::Response res;
    if (sync) {
      receiver_->HandleSync(req, res);
    } else {
      receiver_->Handle(req, res);
    }
    return res;
  }
  // The default origin equals the default sender of Post, so an entry built without an origin
  // argument speaks for the cluster that sends it. The payload is stored as JSON text.
  static Envelope Entry(std::uint64_t index, raft::CommandType type, nlohmann::ordered_json payload,
                        std::string origin = "site-s") {
    return {.OriginIndex = index,
            .OriginClusterID = std::move(origin),
            .OriginNodeID = "n1",
            .Timestamp = std::chrono::system_clock::now(),
            .Type = type,
            .Payload = payload.dump()};
  }
  static nlohmann::ordered_json User(const std::string& email) {
    return {{"email", email}, {"password_hash", "$2b$10$x"}, {"role", "USER"}};
  }
  // False when the lookup fails as well as when no such account exists.
  bool HasUser(const std::string& email) {
    auto u = users_->FindByEmail(ctx_, email);
    return u && u->has_value();
  }
  static nlohmann::json Body(const http::Response& res) { return nlohmann::json::parse(res.body); }

  // Members are built in this order and destroyed in reverse. log_ needs fsm_ to exist first, and
  // receiver_, which holds a pointer to log_, is the first to go.
  Context ctx_ = Context::Background();
  raft::CommandClock clock_;
  log::Logger quiet_{log::Options{.level = log::Level::kFatal, .to_stderr = false}};
  raft::FSM fsm_{quiet_};
  LocalLog log_{fsm_};
  std::unique_ptr<hosts::Repository> hosts_;
  std::unique_ptr<auth::users::UserRepository> users_;
  std::unique_ptr<auth::users::RefreshTokenRepository> tokens_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_P(ReceiverTest, RefusesWhatItCannotTrust) {
  std::string good = EncodeBatch({Entry(1, kUserUpsert, User("a@example.com"))});
  // Each case builds its request only when the loop calls send. The cases made with Post carry a
  // valid signature and a fresh time, so the expected error comes from the one thing the case gets
  // wrong.
  struct Case {
    std::string name;
    std::function<http::Response()> send;
    int status;
    std::string error;
  } cases[] = {
      {"own cluster id", [&] { return Post(good, "hub"); }, 400,
       "sender cluster id \"hub\" equals this receiver's own RAFT_CLUSTER_ID — every site needs "
       "a unique id; change it on one side (on all of that site's nodes) and restart"},
      {"no cluster id", [&] { return Post(good, ""); }, 400, "missing sender cluster id header"},
      {"not a batch", [&] { return Post("[1]"); }, 400, "decode batch: batch is not an object"},
      {"signed under another cluster's name",
       [&] {
         http::Request req;
         req.body = good;
         // One nanosecond after the epoch, far outside the allowed skew. The signature matches
         // this time, name and body, so only the age of the request can refuse it.
         req.headers.Set(kTimestampHeader, "1");
         req.headers.Set(kSignatureHeader, Sign(kSecret, 1, "site-s", good));
         req.headers.Set(kClusterIDHeader, "site-s");
         http::Response res;
         receiver_->Handle(req, res);
         return res;
       },
       401, "bridge: timestamp out of allowed clock skew"},
      {"bad timestamp",
       [&] {
         http::Request req;
         req.body = good;
         // Neither a signature nor a cluster id is set, yet the expected error is about the
         // timestamp: it is parsed before the other two are missed.
         req.headers.Set(kTimestampHeader, "soon");
         http::Response res;
         receiver_->Handle(req, res);
         return res;
       },
       400, "invalid timestamp header"},
  };
  for (auto& c : cases) {
    auto res = c.send();
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(Body(res)["error"], c.error) << c.name;
  }

  // The signature covers the sender's name: the same body and signature under another id fail.
  http::Request req;
  req.body = good;
  // A current time is needed here, or the clock check would answer first and hide the signature
  // mismatch.
  auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  req.headers.Set(kTimestampHeader, std::to_string(ts));
  req.headers.Set(kSignatureHeader, Sign(kSecret, ts, "site-s", good));
  req.headers.Set(kClusterIDHeader, "site-t");
  http::Response res;
  receiver_->Handle(req, res);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Body(res)["error"], "bridge: signature mismatch");

  // The same batch is now correctly signed and sent, so the state of the log alone decides the
  // answer.
  log_.leader = false;
  res = Post(good);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Body(res)["error"], "not the leader; retry on the cluster leader");
  // leader is still false at this point, so the expected text also shows that a disabled log is
  // reported ahead of a missing leadership.
  log_.enabled = false;
  EXPECT_EQ(Body(Post(good))["error"], "raft disabled");
  // Covers every request above: none of the refusals may leave a command in the log or an account
  // in the database.
  EXPECT_TRUE(log_.submitted.empty());
  EXPECT_FALSE(HasUser("a@example.com"));
}

TEST_P(ReceiverTest, AppliesABatchOnceWhateverTheRepeats) {
  std::string body =
      EncodeBatch({Entry(7, kUserUpsert, User("ann@example.com")),
                   Entry(8, kHostUpsert, {{"name", "box"}, {"mac_address", "02:00:00:00:00:42"}}),
                   Entry(9, kMetricBatch, nlohmann::ordered_json::object())});
  // Sent compressed. The metric batch counts as neither applied, deduped nor skipped, which is why
  // three entries give an applied count of 2.
  auto res = Post(body, "site-s", true);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res), nlohmann::json::parse(R"({"applied":2,"deduped":0,"skipped":0})"));
  EXPECT_TRUE(HasUser("ann@example.com"));
  // Both applied entries travel in a single command that carries the sender's id as its origin,
  // not one command for each entry.
  ASSERT_EQ(log_.submitted.size(), 1u);
  EXPECT_EQ(log_.submitted[0].Type, kBridgeEnvelopeBatch);
  EXPECT_EQ(log_.submitted[0].OriginClusterID, "site-s");

  // The replay goes uncompressed, so the bytes differ from the first request: repeats are
  // recognised by origin and index (7 and 8), not by comparing bodies.
  res = Post(body);
  EXPECT_EQ(Body(res), nlohmann::json::parse(R"({"applied":0,"deduped":2,"skipped":0})"))
      << "a replayed batch applies nothing";
  // Still one command, so a batch made up of repeats is dropped before it costs a log entry.
  EXPECT_EQ(log_.submitted.size(), 1u);

  // Entries without an origin belong to the sender; they are recorded under its name.
  auto anonymous = Entry(10, kUserUpsert, User("bob@example.com"), "");
  ASSERT_EQ(Post(EncodeBatch({anonymous})).status, 200);
  // Index 10 is looked up under the sender's id, although the entry itself named no origin.
  auto seen = AppliedIndexSet(ctx_, Db(), "site-s", {10});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 1u);
}

TEST_P(ReceiverTest, ASiteSpeaksOnlyForItself) {
  auto res = Post(EncodeBatch(
      {Entry(1, kPeerNodeAdvertise, {{"cluster_id", "site-t"}, {"node_id", "x"}}, "site-t"),
       Entry(2, kUserUpsert, User("evil@example.com"), "site-t")}));
  // Entries in another site's name do not fail the request. The reply is a success, and they are
  // just not applied.
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["applied"], 0);
  EXPECT_FALSE(HasUser("evil@example.com"));
  EXPECT_TRUE(raft::ListMirror(ctx_, Db(), "")->empty());

  // A snapshot names whatever site it likes; it replaces the sender's mirror all the same.
  raft::MirrorSnapshotPayload snap{
      .SiteID = "site-t",
      .Entries = {{.Type = kConfigSet, .Payload = {{"key", "gateway_config"}, {"value", "v"}}}}};
  // The envelope leaves its origin unset and only the payload names site-t, so the row checked
  // below shows which of the two identities decides.
  Envelope e{.OriginIndex = 3, .Type = kMirrorSnapshot, .Payload = raft::EncodePayload(snap)};
  ASSERT_EQ(Post(EncodeBatch({e})).status, 200);
  auto rows = raft::ListMirror(ctx_, Db(), "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].SiteID, "site-s");
}

TEST_P(ReceiverTest, SiteRecordsWaitForEveryHubNodeToKnowThem) {
  bool ready = false;
  int asked = 0;
  // The gate captures both variables by reference, so the test can open it later without
  // installing another one.
  receiver_->WithMirrorGate([&](const Context&) {
    ++asked;
    return ready;
  });
  auto node = [](std::uint64_t i) {
    return Entry(i, kPeerNodeAdvertise,
                 {{"cluster_id", "site-s"}, {"node_id", "n" + std::to_string(i)}});
  };
  // Two site records surround a shared one. With the gate closed the account still goes through,
  // so the count is 1, and both records share one question to the gate.
  auto res = Post(EncodeBatch({node(1), Entry(2, kUserUpsert, User("a@example.com")), node(3)}));
  EXPECT_EQ(Body(res)["applied"], 1);
  EXPECT_EQ(asked, 1) << "asked once per request";
  EXPECT_TRUE(raft::ListMirror(ctx_, Db(), "")->empty());
  ready = true;
  // Index 1 was already sent above. That it is applied now shows that an entry held back by the
  // gate is not recorded as seen, so the sender can deliver it later.
  EXPECT_EQ(Body(Post(EncodeBatch({node(1)})))["applied"], 1);
  EXPECT_EQ(raft::ListMirror(ctx_, Db(), "node")->size(), 1u);
}

TEST_P(ReceiverTest, SyncServesTheFullStateThenTheLogAfterTheCursor) {
  // Sends only a cursor to the sync endpoint, signed in the name of the asking site.
  auto sync = [&](std::uint64_t cursor, const std::string& site = "site-s") {
    return Post(nlohmann::json{{"cursor", cursor}}.dump(), site, false, true);
  };
  auto res = sync(0);
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = Body(res);
  EXPECT_TRUE(j["full"]);
  EXPECT_EQ(j["next"], 1) << "an empty log still moves the cursor off 0";
  EXPECT_TRUE(j["entries"].is_null());
  EXPECT_EQ(j["hub"]["cluster_id"], "hub");

  // Shared entries of this site and of another reach the global log.
  ASSERT_EQ(Post(EncodeBatch({Entry(1, kUserUpsert, User("s@example.com"))})).status, 200);
  // Remembers the head after the first account, so the later sync has exactly the next two entries
  // to choose from.
  std::uint64_t after_first = raft::GlobalLogHead(ctx_, Db());
  EXPECT_TRUE(Body(sync(1))["full"]) << "a cursor from before the oldest entry needs everything";
  ASSERT_EQ(Post(EncodeBatch({Entry(2, kUserUpsert, User("s2@example.com"))})).status, 200);
  ASSERT_EQ(
      Post(EncodeBatch({Entry(1, kUserUpsert, User("t@example.com"), "site-t")}), "site-t").status,
      200);
  // Two accounts follow this cursor, s2 from site-s and t from site-t. Only the second comes back
  // to site-s.
  j = Body(sync(after_first));
  EXPECT_FALSE(j["full"]);
  ASSERT_EQ(j["entries"].size(), 1u) << "a site never gets its own entries back";
  auto e = EnvelopeFromJson(j["entries"][0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->OriginClusterID, "site-t");
  EXPECT_EQ(j["next"], raft::GlobalLogHead(ctx_, Db())) << "but its cursor moves past them";

  // Unlike the log reply, the full state includes the asking site's own accounts: s, s2 and t at
  // two entries each make 6.
  j = Body(sync(0));
  EXPECT_TRUE(j["full"]);
  EXPECT_EQ(j["entries"].size(), 6u) << "three accounts, each as upsert and password";

  EXPECT_EQ(Body(sync(1, "hub"))["error"], "a sync must name a different site");
  // The signature is valid for this text, so the 400 comes from reading the cursor and not from
  // the signature check.
  res = Post("not json", "site-s", false, true);
  EXPECT_EQ(res.status, 400);
}

KELDRA_DB_TEST_SUITE(ReceiverTest);

}  // namespace
}  // namespace keldra::cluster::bridge
