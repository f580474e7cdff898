/*
 * Runs a site's puller against a real receiver in one process, so signing, headers, JSON and
 * appliers are exercised on both ends. The hub and the site have separate databases, and ToHub is
 * the link between them, turning each client request into a server request. A user seen on the
 * site therefore came over by a pull. The flags on the fixture make that link fail, answer 404 or
 * have the hub refused. Tests call PullOnce directly, so no timing or leadership is involved.
 */
#include "cluster/bridge/puller.h"

#include <gtest/gtest.h>

#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "cluster/bridge/applied_log.h"
#include "cluster/bridge/signing.h"
#include "cluster/hosts/repository.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "connectors/registry/entities.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/local_raft_log.h"
#include "testing/replicated_state.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;
using namespace raft::command;
using namespace auth::users::command;

// Both ends must share it: it signs and verifies requests and also feeds the codecs.
constexpr std::string_view kPullerSecret = "bridge-secret";

// One cluster of one node: its database, appliers and a log that applies every submit at once.
struct OneNodeCluster {
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  OneNodeCluster(db::Database& database, std::string id, bool hub) : db(database) {
    for (const auto& t : keldra::testing::ReplicatedStateTables())
      EXPECT_TRUE(db::AutoMigrate(db, t));
    EXPECT_TRUE(db::AutoMigrate(db, connectors::registry::ConnectorsTable()));
    EXPECT_TRUE(db::AutoMigrate(db, raft::BridgeMirrorTable()));
    EXPECT_TRUE(db::AutoMigrate(db, raft::BridgeGlobalLogTable()));
    EXPECT_TRUE(AutoMigrate(db));
    hosts = hosts::NewRepository(db, {.clock = &clock});
    users = auth::users::NewUserRepository(db, clock);
    tokens = auth::users::NewRefreshTokenRepository(db, clock);
    // The appliers get raw pointers to the repositories, so those are created first. IsHub copies
    // the flag, since the parameter is gone once the constructor ends.
    EXPECT_TRUE(keldra::testing::RegisterAppliers(&fsm, {.DB = &db,
                                                         .ClusterID = id,
                                                         .HostRepo = hosts.get(),
                                                         .UserRepo = users.get(),
                                                         .RefreshTokenRepo = tokens.get(),
                                                         .Clock = &clock,
                                                         .IsHub = [hub] { return hub; }}));
  }
  // Goes through the log instead of the repository, so the appliers run as they would for a
  // replicated write.
  void AddUser(const std::string& email) {
    raft::Command c{.Type = kUserUpsert,
                    .Timestamp = std::chrono::system_clock::now(),
                    .Payload = raft::EncodePayload(auth::users::UserUpsertPayload{
                        .Email = email, .PasswordHash = "$2b$10$x", .Role = "USER"})};
    EXPECT_TRUE(log.SubmitCommand(Context::Background(), c, 5s));
  }
  // A failed lookup and a missing user both give false.
  bool HasUser(const std::string& email) {
    auto u = users->FindByEmail(Context::Background(), email);
    return u && u->has_value();
  }
  // The key must already be stored, as the lookup result is dereferenced unchecked.
  std::string Config(const std::string& key) {
    return *raft::LookupClusterConfig(Context::Background(), db, key);
  }

  db::Database& db;
  raft::CommandClock clock;
  // Declaration order is construction order: fsm needs quiet, and log needs fsm.
  log::Logger quiet{log::Options{.level = log::Level::kFatal, .to_stderr = false}};
  raft::FSM fsm{quiet};
  keldra::testing::LocalRaftLog log{fsm};
  std::unique_ptr<hosts::Repository> hosts;
  std::unique_ptr<auth::users::UserRepository> users;
  std::unique_ptr<auth::users::RefreshTokenRepository> tokens;
};

// A hub and a site, the site's requests carried straight into the hub's receiver.
class PullerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure or skip in the base SetUp returns from that function only, so it is checked
    // here before Db() is used.
    if (HasFatalFailure() || IsSkipped()) return;
    hub_ = std::make_unique<OneNodeCluster>(Db(), "hub", true);
    // The hub uses the suite's database, while the site gets its own SQLite file in the temporary
    // directory.
    site_db_ = *db::Database::OpenSQLite(dir_.Join("site.db"));
    site_ = std::make_unique<OneNodeCluster>(*site_db_, "site-s", false);
    receiver_ =
        std::make_unique<Receiver>(quiet_, &hub_->log, &Db(), std::string(kPullerSecret), "hub");
    receiver_->WithFederation(SecretCodec{.BridgeSecret = std::string(kPullerSecret)},
                              [](const Context&) { return HubInfo{.ClusterID = "hub"}; });
    // The URL ends in a slash on purpose: ToHub expects the joined address to have just one there.
    // The stub answers each probe with 204.
    auto picker = std::make_shared<Picker>(
        quiet_, nullptr, "site-s", std::vector<std::string>{"http://hub/"}, "",
        [](const httpclient::Request&) -> Result<httpclient::Response> {
          return httpclient::Response{.status = 204, .status_text = "204 No Content"};
        });
    picker->ProbeOnce(Context::Background());
    // No test runs this sender, so publishing is checked through the stored key and not through
    // what reaches the hub.
    sender_ = std::make_shared<Sender>(quiet_, &site_->log, nullptr, picker,
                                       std::string(kPullerSecret), "site-s", "n1");
    puller_ = std::make_unique<Puller>(
        quiet_, &site_->log, site_db_.get(), picker, std::string(kPullerSecret), "site-s", "n1",
        SecretCodec{.BridgeSecret = std::string(kPullerSecret)}, sender_,
        [this](const Context&, const HubInfo& h) -> Status {
          // Recorded before the refusal, so adopted_ lists refused hubs too.
          adopted_.push_back(h.ClusterID);
          if (refuse_hub_) return Failf("federation: the hub's signing key changed; refusing it");
          return Ok();
        },
        [this](const httpclient::Request& req) { return ToHub(req); });
  }

  Result<httpclient::Response> ToHub(const httpclient::Request& out) {
    // Stands for a transport failure: the puller gets an error and no response at all.
    if (hub_down_) return Failf("connection refused");
    ++requests_;
    EXPECT_EQ(out.url, "http://hub/api/v1/raft/bridge/sync");
    if (hub_404_) {
      return httpclient::Response{
          .status = 404, .status_text = "404 Not Found", .body = hub_404_body_};
    }
    // The handler is called directly, so only the method, body and headers are carried over. The
    // headers must be complete for the signature to verify.
    http::Request req;
    req.method = out.method;
    req.body = out.body;
    for (const auto& [k, v] : out.headers) req.headers.Set(k, v);
    http::Response res;
    receiver_->HandleSync(req, res);
    return httpclient::Response{
        .status = res.status, .status_text = std::to_string(res.status), .body = res.body};
  }
  // A site's entry as its sender would have shipped it to the hub.
  void FromSite(const std::string& site, std::uint64_t index, const std::string& email) {
    // Submitted straight to the hub's log, past Receiver::Handle, so no signature or duplicate
    // check takes part.
    raft::Command c{.Type = kBridgeEnvelopeBatch,
                    .OriginClusterID = site,
                    .Timestamp = std::chrono::system_clock::now()};
    raft::BridgeEnvelopeBatchPayload batch{
        .Entries = {{.Type = kUserUpsert,
                     .OriginClusterID = site,
                     .OriginIndex = index,
                     .Ts = c.Timestamp,
                     .Payload = raft::PayloadJson(auth::users::UserUpsertPayload{
                         .Email = email, .PasswordHash = "$2b$10$y", .Role = "USER"})}}};
    c.Payload = raft::EncodePayload(batch);
    ASSERT_TRUE(hub_->log.SubmitCommand(Context::Background(), c, 5s));
  }

  log::Logger quiet_{log::Options{.level = log::Level::kFatal, .to_stderr = false}};
  // Members are destroyed in reverse: the puller goes before the clusters it points into, the site
  // before its database, and the database before the directory holding its file.
  keldra::testing::TempDir dir_;
  std::unique_ptr<OneNodeCluster> hub_;
  std::unique_ptr<db::Database> site_db_;
  std::unique_ptr<OneNodeCluster> site_;
  std::unique_ptr<Receiver> receiver_;
  std::shared_ptr<Sender> sender_;
  std::unique_ptr<Puller> puller_;
  std::vector<std::string> adopted_;
  bool hub_down_ = false, hub_404_ = false, refuse_hub_ = false;
  std::string hub_404_body_;
  int requests_ = 0;
  Context ctx_ = Context::Background();
};

TEST_P(PullerTest, ASiteCatchesUpWithTheHubsSharedState) {
  hub_->AddUser("ann@example.com");
  EXPECT_FALSE(GlobalsReady(ctx_, site_db_.get()));

  ASSERT_TRUE(puller_->PullOnce(ctx_));
  EXPECT_TRUE(site_->HasUser("ann@example.com")) << "the full state on the first pull";
  EXPECT_TRUE(GlobalsReady(ctx_, site_db_.get()));
  EXPECT_EQ(site_->Config("bridge_globals_pushed"), "hub") << "published once to this hub";
  EXPECT_EQ(adopted_, std::vector<std::string>{"hub"});
  auto status = puller_->GetStatus(ctx_);
  EXPECT_EQ(status.Pulled, 2u);
  // A full reply gives the head of the hub's global log as the next cursor.
  EXPECT_EQ(status.Cursor, raft::GlobalLogHead(ctx_, Db()));

  // While the hub is away, another site's account reaches it; the site catches up afterwards.
  hub_down_ = true;
  // The failed pull leaves the cursor where it was, so the next one asks from the same place and
  // finds tom's entry.
  EXPECT_FALSE(puller_->PullOnce(ctx_));
  FromSite("site-t", 1, "tom@example.com");
  hub_down_ = false;
  ASSERT_TRUE(puller_->PullOnce(ctx_));
  EXPECT_TRUE(site_->HasUser("tom@example.com"));
  // Two entries from the first pull plus tom's; the failed pull added none.
  EXPECT_EQ(puller_->GetStatus(ctx_).Pulled, 3u);

  // The site's own entries come back to nobody; the cursor moves past them.
  FromSite("site-s", 2, "own@example.com");
  ASSERT_TRUE(puller_->PullOnce(ctx_));
  EXPECT_FALSE(site_->HasUser("own@example.com"));
  EXPECT_EQ(puller_->GetStatus(ctx_).Cursor, raft::GlobalLogHead(ctx_, Db()));
  // Still 3, because the entry was dropped before it reached the batch.
  EXPECT_EQ(puller_->GetStatus(ctx_).Pulled, 3u);
}

TEST_P(PullerTest, NothingComesFromAHubThatIsNotTheOneTrusted) {
  hub_->AddUser("ann@example.com");
  refuse_hub_ = true;
  auto st = puller_->PullOnce(ctx_);
  ASSERT_FALSE(st);
  // The callback's error comes back as it is, with no prefix added by the puller.
  EXPECT_EQ(st.error().Message(), "federation: the hub's signing key changed; refusing it");
  EXPECT_FALSE(site_->HasUser("ann@example.com"));
  // The refusal came before the cursor was stored, so the next pull would again ask for the full
  // state.
  EXPECT_FALSE(GlobalsReady(ctx_, site_db_.get()));
}

TEST_P(PullerTest, PullFailuresSayWhy) {
  hub_404_ = true;
  // A release without the route, and a node that has it but receives nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "hub does not support pulling shared state yet (upgrade it)"},
      {"404 page not found", "hub does not support pulling shared state yet (upgrade it)"},
      {R"({"error":"API endpoint not found"})",
       "hub does not support pulling shared state yet (upgrade it)"},
      {R"({"error":"this node is not a hub"})",
       R"(hub returned 404 Not Found: {"error":"this node is not a hub"})"},
  };
  // The first three bodies take the "upgrade" message: one is empty, one is not JSON and one has
  // the error text of an unknown route. The last gives a reason of its own, so status and body are
  // passed on.
  for (const auto& [body, want] : cases) {
    hub_404_body_ = body;
    auto st = puller_->PullOnce(ctx_);
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().Message(), want) << body;
  }
  // None of the four failures moved the cursor.
  EXPECT_FALSE(GlobalsReady(ctx_, site_db_.get()));

  // Without a picker the pull ends before post is reached, so a null Post is fine here.
  Puller no_hub(quiet_, &site_->log, site_db_.get(), nullptr, std::string(kPullerSecret), "site-s",
                "n1", {}, nullptr, nullptr);
  EXPECT_EQ(no_hub.PullOnce(ctx_).error().Message(), "no hub URL");
}

// TEST_P only defines the tests; without an instantiation of the suite none of them would run.
KELDRA_DB_TEST_SUITE(PullerTest);

}  // namespace
}  // namespace keldra::cluster::bridge
