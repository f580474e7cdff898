#include "cluster/raft/control/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cluster/raft/activation.h"
#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/join.h"
#include "cluster/raft/control/leave.h"
#include "cluster/raft/control/reattach.h"
#include "lib/db/schema.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/solo_leader.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft::control {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Reply {
  int status = 0;
  json body;
  http::Headers headers;
};

Reply Call(Handler& h, void (Handler::*fn)(http::Request&, http::Response&), std::string body,
           std::string remote_ip = "127.0.0.1", bool tls = false) {
  http::Request req;
  req.body = std::move(body);
  req.remote_ip = std::move(remote_ip);
  req.tls = tls;
  http::Response res;
  (h.*fn)(req, res);
  Reply r{.status = res.status, .headers = res.headers};
  if (!res.body.empty()) r.body = json::parse(res.body, nullptr, false);
  return r;
}

log::Logger Quiet() {
  return log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
}

// A single-node cluster on a loopback port, with the cluster tables, and a handler over it.
class ClusterHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(*db::Database::OpenSQLite(dir_.Join("app.db")));
    for (const auto& t : {ClusterConfigTable(), RaftApplyStateTable(), PeerNodeAdvertiseTable(),
                          ClusterJoinTokensTable()}) {
      ASSERT_TRUE(db::AutoMigrate(*db_, t));
    }
    clock_.Set(std::chrono::system_clock::now());
    auto a = Activate(Context::Background(), holder_.get(),
                      {.Logger = Quiet(),
                       .DB = db_.get(),
                       .Config = keldra::testing::SoloLeader(dir_, "c1", "leader")});
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(holder_->IsLeader());
  }
  void TearDown() override { (void)holder_->Close(); }

  Handler& H() {
    if (!handler_) {
      handler_ = std::make_unique<Handler>(
          HandlerDeps{.svc = holder_.get(),
                      .replicator = &replicator_,
                      .db = db_.get(),
                      .logger = Quiet(),
                      .cluster_id = "c1",
                      .boot_error = [] { return std::string(); },
                      .transport_key = [] { return Result<std::string>(std::string(64, 'a')); },
                      .clock = &clock_,
                      .version = "1.4.2",
                      .forward_secret = [this] { return secret_; },
                      .reset_config = reset_config_,
                      .wipe_state = wipe_state_,
                      .factory_reset = factory_reset_});
    }
    return *handler_;
  }

  std::string Token(std::string body = "{}") {
    auto r = Call(H(), &Handler::IssueJoinToken, std::move(body));
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("token", "");
  }

  static std::string JoinBody(const std::string& token, const std::string& id,
                              const std::string& addr, const std::string& url = "") {
    json j = {{"token", token}, {"node_id", id}, {"advertise_addr", addr}};
    if (!url.empty()) j["http_url"] = url;
    return j.dump();
  }

  keldra::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<SwappableService> holder_ = NewSwappableService();
  Replicator replicator_{holder_.get()};
  // A request signed the way another node of the cluster signs it, at `at` (now when unset).
  http::Request SignedTo(std::string_view path, std::string body,
                         std::optional<std::chrono::system_clock::time_point> at = {},
                         const std::string& secret = "cluster-secret", SignedRoute route = {}) {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    for (auto& [k, v] :
         SignedHeaders(secret, path, "c1", req.body, at.value_or(clock_.Now()), route)) {
      req.headers.Set(k, v);
    }
    return req;
  }
  Reply Serve(void (Handler::*fn)(http::Request&, http::Response&), http::Request req) {
    http::Response res;
    (H().*fn)(req, res);
    Reply r{.status = res.status, .headers = res.headers};
    if (!res.body.empty()) r.body = json::parse(res.body, nullptr, false);
    return r;
  }
  bool Lists(const std::string& id, const std::string& addr = "") const {
    for (const Peer& p : holder_->Status().Peers) {
      if (p.ID == id && (addr.empty() || p.Addr == addr)) return true;
    }
    return false;
  }

  keldra::testing::FakeClock clock_;
  std::string secret_ = "cluster-secret";
  std::function<keldra::Status()> reset_config_, wipe_state_, factory_reset_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(ClusterHandlerTest, IssuedTokenIsStoredOnlyAsItsHashWithACappedLifetime) {
  auto r = Call(H(), &Handler::IssueJoinToken, R"({"ttl_minutes": 99999999999999999999})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string token = r.body["token"];
  EXPECT_EQ(r.body["cluster_id"], "c1");
  auto row = LookupJoinToken(Context::Background(), *db_, HashJoinToken(token));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(std::chrono::round<std::chrono::minutes>((*row)->ExpiresAt - clock_.Now()),
            kMaxJoinTokenTTL);
  auto by_text = LookupJoinToken(Context::Background(), *db_, token);
  ASSERT_TRUE(by_text);
  EXPECT_FALSE(*by_text) << "the token itself is never a key";

  auto plain = Call(H(), &Handler::IssueJoinToken, "not json");
  ASSERT_EQ(plain.status, 200);
  row = LookupJoinToken(Context::Background(), *db_,
                        HashJoinToken(plain.body["token"].get<std::string>()));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(std::chrono::round<std::chrono::minutes>((*row)->ExpiresAt - clock_.Now()), 60min);
}

TEST_F(ClusterHandlerTest, JoinAdmitsANonvoterOnceAndRefusesBadRequests) {
  const std::string token = Token();
  const std::string expiring = Token(R"({"ttl_minutes": 1})");
  struct Case {
    std::string name, body, remote = "127.0.0.1";
    bool tls = false;
    int status;
    std::string error, code;
  } refused[] = {
      {"unknown token", JoinBody(std::string(64, 'f'), "b", "127.0.0.1:7101"), "127.0.0.1", false,
       401, "unknown join token"},
      {"leader's own id", JoinBody(token, "leader", "127.0.0.1:7101"), "127.0.0.1", false, 409,
       "node id \"leader\" is the leader's own — give the new node another id", "node_id_taken"},
      {"plain HTTP from the network", JoinBody(token, "b", "127.0.0.1:7101"), "10.0.0.7", false,
       403,
       "joining over plain HTTP is only accepted from this machine; use the node's https:// URL"},
      {"not a node URL", JoinBody(token, "b", "127.0.0.1:7101", "file:///etc/passwd"), "127.0.0.1",
       false, 400, "http_url must be an http:// or https:// URL with a host"},
  };
  for (const Case& c : refused) {
    auto r = Call(H(), &Handler::Join, c.body, c.remote, c.tls);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
    EXPECT_EQ(r.body.value("code", ""), c.code) << c.name;
  }
  // A joiner of a newer release is turned away; the same release, an older one or a build
  // without a release number is not.
  auto newer = json::parse(JoinBody(token, "b", "127.0.0.1:7101"));
  newer["version"] = "v1.5.0";
  auto refused_newer = Call(H(), &Handler::Join, newer.dump());
  EXPECT_EQ(refused_newer.status, 409) << refused_newer.body.dump();
  EXPECT_EQ(refused_newer.body.value("code", ""), "mixed_versions");
  EXPECT_EQ(refused_newer.body.value("error", ""),
            "the cluster runs v1.4.2, this machine v1.5.0: update the cluster's nodes (leader) to "
            "v1.5.0 first, or join with a package of v1.4.2; older nodes would silently skip what "
            "a newer one writes");
  EXPECT_EQ(refused_newer.body.value("cluster_version", ""), "v1.4.2");
  EXPECT_EQ(refused_newer.body.value("version", ""), "v1.5.0");
  auto missing = Call(H(), &Handler::Join, R"({"token":"x","node_id":"b"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(holder_->Status().Peers.size(), 1u) << "a refused join changes nothing";

  // Over TLS from another machine, the join goes through and hands over the transport key.
  auto same = json::parse(JoinBody(token, "b", "127.0.0.1:7101", "http://10.0.0.2:8080"));
  same["version"] = "1.4.2";
  auto ok = Call(H(), &Handler::Join, same.dump(), "10.0.0.2", true);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["cluster_id"], "c1");
  EXPECT_EQ(ok.body["leader_id"], "leader");
  EXPECT_EQ(ok.body["transport_key"], std::string(64, 'a'));
  bool nonvoter = false;
  for (const auto& p : ok.body["peers"]) nonvoter |= p["id"] == "b" && p["suffrage"] == "nonvoter";
  EXPECT_TRUE(nonvoter) << ok.body.dump();
  EXPECT_EQ(*LookupPeerURL(Context::Background(), *db_, "c1", "b"), "http://10.0.0.2:8080");

  auto reused = Call(H(), &Handler::Join, JoinBody(token, "b", "127.0.0.1:7101"));
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body["error"], "token already used");

  // A member's id from another address is refused; the expiry instant itself still admits.
  const std::string fresh = Token();
  auto taken = Call(H(), &Handler::Join, JoinBody(fresh, "b", "127.0.0.1:7999"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["error"],
            "node id \"b\" already belongs to the member at 127.0.0.1:7101 — give the new node "
            "another id");
  clock_.Advance(2min);
  auto expired = Call(H(), &Handler::Join, JoinBody(expiring, "c", "127.0.0.1:7102"));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body["error"], "token expired");
}

// A node reset and joined again under a new id finds its old membership at its own address and
// takes its place; an address a live member answers at is refused.
TEST_F(ClusterHandlerTest, AJoinReplacesAStaleMemberAtItsAddressButNotALiveOne) {
  const std::string stale_addr = "127.0.0.1:" + std::to_string(keldra::testing::FreePort());
  ASSERT_TRUE(holder_->AddNonvoter("old", stale_addr));
  ASSERT_TRUE(replicator_.SubmitPeerNodeAdvertise(Context::Background(), "c1", "old",
                                                  "http://10.0.0.2:8080", {}));
  auto joined = Call(H(), &Handler::Join, JoinBody(Token(), "new", stale_addr));
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_TRUE(Lists("new", stale_addr));
  EXPECT_FALSE(Lists("old"));
  EXPECT_EQ(*LookupPeerURL(Context::Background(), *db_, "c1", "old"), "");

  const std::string leader_addr = holder_->Status().Peers.front().Addr;
  auto live = Call(H(), &Handler::Join, JoinBody(Token(), "other", leader_addr));
  EXPECT_EQ(live.status, 409) << live.body.dump();
  EXPECT_EQ(live.body.value("code", ""), "node_addr_taken");
  EXPECT_FALSE(Lists("other"));
  EXPECT_TRUE(Lists("leader"));
}

TEST_F(ClusterHandlerTest, MembersWithoutTheWordInThisClustersCatalogRowAreMissing) {
  ASSERT_TRUE(holder_->AddNonvoter("b", "127.0.0.1:7301"));
  ASSERT_TRUE(holder_->AddNonvoter("c", "127.0.0.1:7302"));
  const auto ctx = Context::Background();
  auto no = MissingCapability(ctx, db_.get(), holder_.get(), "c1", "federation");
  EXPECT_EQ(no, (std::vector<std::string>{"leader", "b", "c"})) << "nobody advertised yet";
  ASSERT_TRUE(replicator_.SubmitPeerNodeAdvertise(ctx, "c1", "leader", "http://127.0.0.1:1",
                                                  {"federation", "https"}));
  ASSERT_TRUE(replicator_.SubmitPeerNodeAdvertise(ctx, "c1", "b", "http://127.0.0.1:2", {"https"}));
  // The same id in another cluster says nothing about this one.
  ASSERT_TRUE(
      replicator_.SubmitPeerNodeAdvertise(ctx, "other", "c", "http://127.0.0.1:3", {"federation"}));
  EXPECT_EQ(MissingCapability(ctx, db_.get(), holder_.get(), "c1", "federation"),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(MissingCapability(ctx, db_.get(), holder_.get(), "c1", "https"),
            (std::vector<std::string>{"c"}));
  DisabledService off;
  EXPECT_TRUE(MissingCapability(ctx, db_.get(), &off, "c1", "federation").empty());
}

TEST_F(ClusterHandlerTest, OneTokenPresentedTwiceAtOnceAdmitsExactlyOneNode) {
  const std::string token = Token();
  std::atomic<int> admitted{0}, used{0};
  std::vector<std::jthread> joins;
  for (int i = 0; i < 4; i++) {
    joins.emplace_back([&, i] {
      auto r =
          Call(H(), &Handler::Join,
               JoinBody(token, "n" + std::to_string(i), "127.0.0.1:" + std::to_string(7200 + i)));
      if (r.status == 200) admitted++;
      if (r.status == 401 && r.body["error"] == "token already used") used++;
    });
  }
  joins.clear();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(used, 3);
  EXPECT_EQ(holder_->Status().Peers.size(), 2u);
}

// A node that is not the leader, or has no cluster, answers without reading anything.
class Follower : public DisabledService {
 public:
  bool Enabled() const override { return true; }
  RaftStatus Status() const override {
    return {.Enabled = true,
            .ClusterID = "c1",
            .NodeID = "f",
            .State = "Follower",
            .LeaderID = "leader"};
  }
};

TEST_F(ClusterHandlerTest, SignedLeaveRemovesAMemberOnceAndRefusesTheRest) {
  ASSERT_TRUE(holder_->AddNonvoter("b", "127.0.0.1:7102"));
  auto leave = [](const std::string& cluster, const std::string& id) {
    return json{{"cluster_id", cluster}, {"node_id", id}}.dump();
  };
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string error;
  } refused[] = {
      {"stale", SignedTo(kClusterLeavePath, leave("c1", "b"), clock_.Now() - 6min), 401,
       "raft: forward timestamp outside the allowed clock skew of 5m0s"},
      {"another secret", SignedTo(kClusterLeavePath, leave("c1", "b"), {}, "guess"), 401,
       "raft: forward signature mismatch"},
      {"signed for the forward endpoint", SignedTo(kForwardPath, leave("c1", "b")), 401,
       "raft: forward signature mismatch"},
      {"the leader itself", SignedTo(kClusterLeavePath, leave("c1", "leader")), 400,
       "leave: the leader cannot remove itself this way"},
      {"another cluster", SignedTo(kClusterLeavePath, leave("c2", "b")), 403,
       "leave: different cluster"},
      {"no node", SignedTo(kClusterLeavePath, leave("c1", "")), 400, "node_id is required"},
      {"not json", SignedTo(kClusterLeavePath, "b"), 400, "node_id is required"},
      // It still holds the secret; only the membership tells that it speaks for nobody.
      {"signed by a node that is no member",
       SignedTo(kClusterLeavePath, leave("c1", "b"), {}, "cluster-secret",
                {.from = "gone", .to = "leader"}),
       403, "raft: gone is not a member of this cluster"},
  };
  for (auto& c : refused) {
    auto r = Serve(&Handler::ClusterLeave, std::move(c.req));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  EXPECT_TRUE(Lists("b"));

  http::Request ok = SignedTo(kClusterLeavePath, leave("c1", "b"));
  auto removed = Serve(&Handler::ClusterLeave, ok);
  EXPECT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_EQ(removed.body.value("removed", ""), "b");
  EXPECT_FALSE(Lists("b"));
  auto again = Serve(&Handler::ClusterLeave, ok);
  EXPECT_EQ(again.status, 401) << "a recorded request is taken once";
  EXPECT_EQ(again.body.value("error", ""), "raft: forward request already seen");
}

TEST_F(ClusterHandlerTest, LeaveOfTheOnlyVoterResetsAtOnceAndResetsAnswerTheirHooks) {
  auto leave = Call(H(), &Handler::Leave, "");
  EXPECT_EQ(leave.status, 503);
  EXPECT_EQ(leave.body.value("error", ""), "leave not wired");
  struct Case {
    void (Handler::*fn)(http::Request&, http::Response&);
    std::string not_wired;
  } hooks[] = {{&Handler::ResetConfig, "reset not wired"},
               {&Handler::WipeState, "wipe-state not wired"},
               {&Handler::FactoryReset, "factory-reset not wired"},
               {&Handler::Reattach, "reattach not wired"}};
  for (const Case& c : hooks) {
    auto r = Call(H(), c.fn, "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body.value("error", ""), c.not_wired);
  }

  handler_.reset();
  int resets = 0;
  factory_reset_ = [&]() -> keldra::Status {
    ++resets;
    return Ok();
  };
  wipe_state_ = [] {
    return keldra::Status(Failf("raft: nothing to wipe (layer never activated)"));
  };
  auto wiped = Call(H(), &Handler::WipeState, "");
  EXPECT_EQ(wiped.status, 500);
  EXPECT_EQ(wiped.body.value("error", ""), "raft: nothing to wipe (layer never activated)");
  leave = Call(H(), &Handler::Leave, "");
  EXPECT_EQ(leave.status, 200) << leave.body.dump();
  EXPECT_EQ(leave.body.value("left", false), true);
  EXPECT_EQ(leave.body.value("node_id", ""), "leader");
  EXPECT_EQ(resets, 1) << "the only voter tells nobody and resets";
}

TEST_F(ClusterHandlerTest, SignedReattachMovesAMemberAndRefusesBadRequests) {
  ASSERT_TRUE(holder_->AddNonvoter("b", "127.0.0.1:7102"));
  auto payload = [](const std::string& cluster, const std::string& id, const std::string& addr) {
    return json{{"cluster_id", cluster}, {"node_id", id}, {"raft_addr", addr}}.dump();
  };
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string error;
  } refused[] = {
      {"port 0", SignedTo(kClusterReattachPath, payload("c1", "b", "127.0.0.1:0")), 400,
       "reattach: \"0\" is not a valid port"},
      {"port 65536", SignedTo(kClusterReattachPath, payload("c1", "b", "127.0.0.1:65536")), 400,
       "reattach: \"65536\" is not a valid port"},
      {"empty port", SignedTo(kClusterReattachPath, payload("c1", "b", "127.0.0.1:")), 400,
       "reattach: \"\" is not a valid port"},
      {"no host", SignedTo(kClusterReattachPath, payload("c1", "b", ":7000")), 400,
       "reattach: raft address needs a host, got \":7000\""},
      {"no port", SignedTo(kClusterReattachPath, payload("c1", "b", "10.0.0.5")), 400,
       "reattach: raft address must be host:port, got \"10.0.0.5\""},
      {"no node", SignedTo(kClusterReattachPath, payload("c1", " ", "10.0.0.5:7000")), 400,
       "reattach: cluster id and node id are required"},
      {"another cluster", SignedTo(kClusterReattachPath, payload("c2", "b", "10.0.0.5:7000")), 403,
       "reattach: different cluster"},
      {"itself", SignedTo(kClusterReattachPath, payload("c1", "leader", "10.0.0.5:7000")), 400,
       "reattach: a node cannot ask itself"},
      {"another secret",
       SignedTo(kClusterReattachPath, payload("c1", "b", "10.0.0.5:7000"), {}, "guess"), 401,
       "raft: forward signature mismatch"},
  };
  for (auto& c : refused) {
    auto r = Serve(&Handler::ClusterReattach, std::move(c.req));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.name;
  }
  EXPECT_TRUE(Lists("b", "127.0.0.1:7102"));

  // Where nobody answers, the member would leave the configuration and not come back.
  const std::string silent = "127.0.0.1:" + std::to_string(keldra::testing::FreePort());
  auto unanswered =
      Serve(&Handler::ClusterReattach, SignedTo(kClusterReattachPath, payload("c1", "b", silent)));
  EXPECT_EQ(unanswered.status, 502) << unanswered.body.dump();
  EXPECT_TRUE(
      unanswered.body.value("error", "").starts_with("reattach: " + silent + " does not answer ("))
      << unanswered.body.dump();
  EXPECT_TRUE(Lists("b", "127.0.0.1:7102")) << "the membership is as it was";

  // Something listens at the new address, as the moved node's consensus port does.
  keldra::testing::LoopbackServer listening(
      [](http::Request&, http::Response& res) { res.status = 204; });
  const std::string there = "127.0.0.1:" + std::to_string(listening.Port());
  auto moved =
      Serve(&Handler::ClusterReattach, SignedTo(kClusterReattachPath, payload("c1", "b", there)));
  EXPECT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body.value("applied", ""), "b");
  EXPECT_TRUE(Lists("b", there)) << "the engine keeps no stale address";
  EXPECT_FALSE(Lists("b", "127.0.0.1:7102"));

  secret_.clear();
  auto unsigned_here = Serve(&Handler::ClusterReattach,
                             SignedTo(kClusterReattachPath, payload("c1", "b", "10.0.0.5:7000")));
  EXPECT_EQ(unsigned_here.status, 503);
  EXPECT_EQ(unsigned_here.body.value("error", ""), "no cluster secret configured");
}

// A follower whose leader is another node, with that leader's URL in the catalog.
class FollowerOf : public DisabledService {
 public:
  bool Enabled() const override { return true; }
  RaftStatus Status() const override {
    return {.Enabled = true,
            .ClusterID = "c1",
            .NodeID = "b",
            .State = "Follower",
            .LeaderID = "a",
            .Peers = {{"a", "127.0.0.1:1", "voter"}, {"b", "127.0.0.1:2", "voter"}}};
  }
};

// A catalog in which `node` is reached at the loopback port.
std::unique_ptr<db::Database> CatalogWith(const keldra::testing::TempDir& dir,
                                          const std::string& node, int port) {
  auto db = std::move(*db::Database::OpenSQLite(dir.Join("app.db")));
  EXPECT_TRUE(db::AutoMigrate(*db, PeerNodeAdvertiseTable()));
  EXPECT_TRUE(
      db->Exec("INSERT INTO peer_node_advertise (cluster_id, node_id, url) VALUES ('c1', '" + node +
               "', 'http://127.0.0.1:" + std::to_string(port) + "')"));
  return db;
}

// A catalog in which node "a" (the leader of FollowerOf) is reached at the loopback port.
std::unique_ptr<db::Database> CatalogOfLeaderAt(const keldra::testing::TempDir& dir, int port) {
  return CatalogWith(dir, "a", port);
}

// A node of cluster c1 whose factory resets are counted in `resets`.
HandlerDeps CountingResets(Service* svc, db::Database* db, int& resets) {
  return {.svc = svc,
          .db = db,
          .logger = Quiet(),
          .cluster_id = "c1",
          .forward_secret = [] { return std::string("cluster-secret"); },
          .factory_reset = [&resets]() -> keldra::Status {
            ++resets;
            return Ok();
          }};
}

// One of three voters a, b and c at the given consensus addresses; "a" leads until it hands
// the leadership over (to "b"), when it is allowed to.
class VoterOfThree : public DisabledService {
 public:
  VoterOfThree(std::string self, std::map<std::string, std::string> addrs)
      : self_(std::move(self)), addrs_(std::move(addrs)) {}
  bool Enabled() const override { return true; }
  bool IsLeader() const override { return self_ == leader_; }
  RaftStatus Status() const override {
    RaftStatus st{.Enabled = true,
                  .ClusterID = "c1",
                  .NodeID = self_,
                  .State = IsLeader() ? "Leader" : "Follower",
                  .LeaderID = leader_};
    for (const auto& [id, addr] : addrs_) st.Peers.push_back({id, addr, "voter"});
    // The leader's judgement: every member answers it but the silent one.
    if (IsLeader()) {
      for (const auto& [id, addr] : addrs_)
        st.Contacts.push_back({.ID = id, .Answering = id != silent});
    }
    return st;
  }
  keldra::Status ReaddressPeer(const std::string&, const std::string&) override {
    ++changes;
    return Ok();
  }
  keldra::Status RemovePeer(const std::string& id) override {
    removed.push_back(id);
    return remove_fails.empty() ? Ok() : Fail(Error(remove_fails));
  }
  keldra::Status TransferLeadership() override {
    ++transfers;
    if (!hands_over) return Failf("raft: leadership did not move");
    leader_ = "b";
    return Ok();
  }
  bool hands_over = true;
  // The member the leader has not heard from lately; none when empty.
  std::string silent;
  std::atomic<int> changes{0}, transfers{0};
  // The members the consensus layer was asked to remove, and why it fails to when set.
  std::vector<std::string> removed;
  std::string remove_fails;

 private:
  std::string self_;
  std::map<std::string, std::string> addrs_;
  std::string leader_ = "a";
};

// A move takes the member out of the configuration and back in: while the voters other than the
// mover cannot form a majority that answers, the node that moves (asking the leader which
// members answer it) and the leader both refuse it, naming the voters that do not answer, and
// nothing is handed over, restarted or changed. A voter answers when the leader heard from it
// lately and its server answers a ping now: the silent voter's port takes connections all the
// while, as a frozen process's does, and a voter the leader heard a moment ago may not answer now.
TEST(ReattachQuorumTest, AMoveTheOtherVotersCannotCommitIsRefusedBeforeAnythingChanges) {
  keldra::testing::LoopbackServer listening(
      [](http::Request&, http::Response& res) { res.status = 204; });
  const std::string up = "127.0.0.1:" + std::to_string(listening.Port());
  const std::map<std::string, std::string> addrs = {{"a", up}, {"b", up}, {"c", up}};
  struct Case {
    const char* name;
    bool heard;        // the leader heard from c lately
    bool answers_now;  // c's server answers a ping now
  } cases[] = {{"the leader does not hear from c", false, true},
               {"the leader heard from c, which does not answer now", true, false},
               {"c answers", true, true}};

  for (const Case& tc : cases) {
    const bool refused = !tc.heard || !tc.answers_now;
    SCOPED_TRACE(tc.name);
    // The leader ("a") and its HTTP endpoint, listed in the catalog both nodes read.
    VoterOfThree leader("a", addrs);
    leader.silent = tc.heard ? "" : "c";
    std::atomic<Handler*> on_leader{nullptr};
    keldra::testing::LoopbackServer leader_http([&](http::Request& req, http::Response& res) {
      if (req.path == kClusterContactsPath) return on_leader.load()->ClusterContacts(req, res);
      if (req.path == "/api/v1/raft/ping") {
        res.headers.Set("X-Raft-Node-ID", "a");
        res.status = 204;
        return;
      }
      res.status = 404;
    });
    keldra::testing::TempDir dir;
    auto db = CatalogWith(dir, "a", leader_http.Port());
    if (!tc.answers_now) {
      // Nothing serves where c published its URL.
      ASSERT_TRUE(
          db->Exec("INSERT INTO peer_node_advertise (cluster_id, node_id, url) VALUES ('c1', 'c', "
                   "'http://127.0.0.1:" +
                   std::to_string(keldra::testing::FreePort()) + "')"));
    }
    Handler leader_handler(
        HandlerDeps{.svc = &leader,
                    .db = db.get(),
                    .logger = Quiet(),
                    .cluster_id = "c1",
                    .forward_secret = [] { return std::string("cluster-secret"); }});
    on_leader = &leader_handler;

    // On the node that moves ("b"); its hook stands for the restart and the request to the
    // cluster, and says the cluster did not take the move.
    VoterOfThree mover("b", addrs);
    int hooked = 0;
    Handler on_mover(HandlerDeps{
        .svc = &mover,
        .db = db.get(),
        .logger = Quiet(),
        .cluster_id = "c1",
        .forward_secret = [] { return std::string("cluster-secret"); },
        .reattach = [&](const Context&, const std::string&) -> Result<nlohmann::ordered_json> {
          ++hooked;
          return nlohmann::ordered_json{{"reverted", true}, {"raft_addr", up}};
        }});
    http::Request ask;
    ask.body = json{{"raft_addr", "127.0.0.1:7999"}}.dump();
    http::Response answer;
    on_mover.Reattach(ask, answer);
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(answer.status, refused ? 503 : 502) << answer.body;
    EXPECT_EQ(hooked, refused ? 0 : 1);
    EXPECT_EQ(mover.transfers.load(), 0);
    if (refused) {
      EXPECT_EQ(body.value("code", ""), "voters_unreachable") << answer.body;
      EXPECT_EQ(answer.headers.Get("Retry-After"), "5");
      EXPECT_EQ(body.value("unreachable", json()), json::array({"c"})) << answer.body;
      EXPECT_EQ(body.value("error", ""),
                "reattach: moving b needs a majority of the other voters, and c does not "
                "answer; nothing was changed — bring it back (or remove it from the cluster) "
                "and try again");
    } else {
      EXPECT_EQ(body.value("reverted", false), true) << "the undone move is not a success";
    }

    // The leader itself moves: its own judgement decides, and nothing is handed over.
    Handler leader_moves(HandlerDeps{
        .svc = &leader,
        .db = db.get(),
        .logger = Quiet(),
        .reattach = [&](const Context&, const std::string&) -> Result<nlohmann::ordered_json> {
          ++hooked;
          return nlohmann::ordered_json{{"raft_addr", "127.0.0.1:7998"}};
        }});
    http::Response own;
    leader_moves.Reattach(ask, own);
    EXPECT_EQ(own.status, refused ? 503 : 200) << own.body;
    EXPECT_EQ(hooked, refused ? 0 : 2);
    if (refused) {
      EXPECT_FALSE(own.headers.Get("Retry-After").empty());
    }
    EXPECT_EQ(leader.transfers.load(), 0);

    // On the leader, asked by the node that moved.
    http::Request move;
    move.method = "POST";
    move.body = json{{"cluster_id", "c1"}, {"node_id", "b"}, {"raft_addr", up}}.dump();
    for (auto& [k, v] : SignedHeaders("cluster-secret", kClusterReattachPath, "c1", move.body,
                                      std::chrono::system_clock::now())) {
      move.headers.Set(k, v);
    }
    http::Response moved;
    leader_handler.ClusterReattach(move, moved);
    EXPECT_EQ(moved.status, refused ? 503 : 200) << moved.body;
    EXPECT_EQ(leader.changes.load(), refused ? 0 : 1);
    if (refused) {
      EXPECT_EQ(json::parse(moved.body).value("unreachable", json()), json::array({"c"}));
    }
  }
}

// A removal commits in the configuration without the member: on the leader, a removal whose
// remaining voters do not answer in a majority is refused before the consensus layer is asked,
// naming the silent voter; a removal that leaves a majority goes ahead, and one the consensus
// layer fails later is answered with what became of it, never as a server fault.
TEST(RemovalQuorumTest, ARemovalTheRemainingVotersCannotCommitIsRefusedBeforeAnythingChanges) {
  keldra::testing::LoopbackServer listening(
      [](http::Request&, http::Response& res) { res.status = 204; });
  const std::string up = "127.0.0.1:" + std::to_string(listening.Port());
  VoterOfThree leader("a", {{"a", up}, {"b", up}, {"c", up}});
  leader.silent = "c";
  Handler h(HandlerDeps{.svc = &leader, .logger = Quiet(), .cluster_id = "c1"});
  auto remove = [&](const std::string& id) {
    http::Request req;
    req.params["id"] = id;
    http::Response res;
    h.RemovePeer(req, res);
    return Reply{.status = res.status,
                 .body = json::parse(res.body, nullptr, false),
                 .headers = res.headers};
  };

  auto refused = remove("b");
  EXPECT_EQ(refused.status, 503) << refused.body.dump();
  EXPECT_EQ(refused.body.value("code", ""), "voters_unreachable");
  EXPECT_EQ(refused.body.value("unreachable", json()), json::array({"c"}));
  EXPECT_EQ(refused.body.value("error", ""),
            "remove: without b the cluster commits changes and keeps a leader only with a "
            "majority of its other voters, and c does not answer; nothing was changed — bring it "
            "back (or remove it first) and try again");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "5");
  EXPECT_TRUE(leader.removed.empty()) << "the consensus layer was never asked";

  auto made = remove("c");
  EXPECT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(leader.removed, std::vector<std::string>{"c"});

  leader.remove_fails = "raft: remove server: raft: server has lost leadership";
  auto failed = remove("c");
  EXPECT_EQ(failed.status, 503) << failed.body.dump();
  EXPECT_EQ(failed.body.value("code", ""), "removal_unconfirmed");
  EXPECT_NE(failed.body.value("error", "")
                .find("the removal of c was not confirmed (raft: remove "
                      "server: raft: server has lost leadership)"),
            std::string::npos)
      << failed.body.dump();
  EXPECT_FALSE(failed.headers.Get("Retry-After").empty());
}

// A move that has not ended shortly before the server must have answered is answered 202 with
// where to follow it, and a second one is refused meanwhile; it ends in the background, and how
// it ended is read there.
TEST(ReattachQuorumTest, AMoveThatOutlastsTheWriteDeadlineIsAnsweredAndEndsInTheBackground) {
  DisabledService alone;  // nobody to ask: the check passes
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Handler h(HandlerDeps{
      .svc = &alone,
      .logger = Quiet(),
      .reattach = [released](const Context&,
                             const std::string& addr) -> Result<nlohmann::ordered_json> {
        released.wait();
        return nlohmann::ordered_json{{"raft_addr", addr}, {"cluster_updated", true}};
      }});
  auto ask = [&] {
    http::Request req;
    req.body = json{{"raft_addr", "10.0.0.9:7000"}}.dump();
    // The server's write deadline is moments away.
    req.write_deadline = std::chrono::steady_clock::now() + 11s;
    http::Response res;
    h.Reattach(req, res);
    return std::pair{res.status, json::parse(res.body, nullptr, false)};
  };
  auto outcome = [&] {
    http::Request req;
    http::Response res;
    h.ReattachOutcome(req, res);
    return json::parse(res.body, nullptr, false);
  };
  EXPECT_EQ(outcome().value("state", ""), "none");

  auto [status, body] = ask();
  EXPECT_EQ(status, 202) << body.dump();
  EXPECT_EQ(body.value("state", ""), "running");
  EXPECT_EQ(body.value("follow", ""), "/api/v1/raft/reattach");
  EXPECT_EQ(body.value("raft_addr", ""), "10.0.0.9:7000");
  auto [again, refusal] = ask();
  EXPECT_EQ(again, 409) << refusal.dump();
  EXPECT_EQ(refusal.value("code", ""), "move_in_progress");
  EXPECT_EQ(outcome().value("state", ""), "running");

  release.set_value();
  json done = json::object();
  for (int i = 0; i < 200 && done.value("state", "") != "done"; ++i) {
    done = outcome();
    if (done.value("state", "") != "done") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(done.value("state", ""), "done") << done.dump();
  EXPECT_EQ(done.value("status", 0), 200);
  EXPECT_EQ(done["result"].value("cluster_updated", false), true) << done.dump();
}

// Without a leader to tell which voters answer, a move is refused before anything changes, as
// a write that cannot reach a leader is: with the documented code and a Retry-After.
TEST(ReattachQuorumTest, AMoveNoLeaderCanJudgeIsRefusedWithARetryAfter) {
  keldra::testing::TempDir dir;
  keldra::testing::LoopbackServer follower_http([](http::Request&, http::Response& res) {
    res.status = 409;
    res.body = R"({"error":"contacts: not the leader"})";
  });
  auto db = CatalogWith(dir, "a", follower_http.Port());
  VoterOfThree mover("b", {{"a", "127.0.0.1:1"}, {"b", "127.0.0.1:2"}, {"c", "127.0.0.1:3"}});
  int hooked = 0;
  Handler on_mover(HandlerDeps{
      .svc = &mover,
      .db = db.get(),
      .logger = Quiet(),
      .cluster_id = "c1",
      .forward_secret = [] { return std::string("cluster-secret"); },
      .reattach = [&](const Context&, const std::string&) -> Result<nlohmann::ordered_json> {
        ++hooked;
        return nlohmann::ordered_json::object();
      }});
  auto r = Call(on_mover, &Handler::Reattach, json{{"raft_addr", "127.0.0.1:7999"}}.dump());
  EXPECT_EQ(r.status, 503) << r.body.dump();
  EXPECT_EQ(r.body.value("code", ""), "leader_unavailable") << r.body.dump();
  EXPECT_EQ(r.headers.Get("Retry-After"), "5");
  EXPECT_TRUE(r.body.value("error", "")
                  .ends_with("nothing was changed — try again once the cluster has a leader"))
      << r.body.dump();
  EXPECT_EQ(hooked, 0);
}

// While a member's layer is down, the routes that write, and those its peers call on a leader,
// tell the caller why and to come back (the documented code and a Retry-After); a node in no
// cluster says the layer is off.
TEST(RefuseDisabledTest, APausedMemberAsksForARetryAndAnOffOneSaysDisabled) {
  DisabledService off;
  Replicator replicator(&off);
  const MemberState restart{.member = true, .pause = LayerPause::kStorageRestart};
  const std::string why = PauseText(restart);
  for (const bool restarting : {true, false}) {
    SCOPED_TRACE(restarting ? "restarting" : "off");
    Handler h(HandlerDeps{
        .svc = &off,
        .replicator = &replicator,
        .logger = Quiet(),
        .membership_state = [&, restarting] { return restarting ? restart : MemberState{}; }});
    for (auto fn :
         {&Handler::IssueJoinToken, &Handler::AddPeer, &Handler::RemovePeer, &Handler::Join,
          &Handler::ClusterReattach, &Handler::ClusterLeave, &Handler::ClusterContacts}) {
      auto r = Call(h, fn, R"({"id":"b","addr":"127.0.0.1:7000"})");
      EXPECT_EQ(r.status, 503) << r.body.dump();
      EXPECT_EQ(r.body.value("code", ""), restarting ? "leader_unavailable" : "") << r.body.dump();
      EXPECT_EQ(r.headers.Get("Retry-After"), restarting ? "5" : "");
      EXPECT_EQ(r.body.value("error", ""), restarting ? why : "raft disabled");
    }
  }
}

// A leader that is reset hands the leadership over and has the new leader take it out, as a
// leave does; one whose leadership stays is reset all the same, a member left behind.
TEST(FactoryResetTest, ALeaderHandsOverAndIsRemovedByTheNewLeaderFirst) {
  for (const bool hands_over : {true, false}) {
    SCOPED_TRACE(hands_over ? "the leadership moves" : "the leadership stays");
    keldra::testing::TempDir dir;
    std::mutex mu;
    std::vector<std::string> leaves;
    keldra::testing::LoopbackServer new_leader([&](http::Request& req, http::Response& res) {
      std::lock_guard lock(mu);
      leaves.push_back(req.path + " " + json::parse(req.body).value("node_id", ""));
      res.status = 200;
      res.body = R"({"removed":"a"})";
    });
    auto db = CatalogWith(dir, "b", new_leader.Port());
    VoterOfThree leader("a", {{"a", "127.0.0.1:1"}, {"b", "127.0.0.1:2"}, {"c", "127.0.0.1:3"}});
    leader.hands_over = hands_over;
    int resets = 0;
    Handler h(CountingResets(&leader, db.get(), resets));
    auto r = Call(h, &Handler::FactoryReset, "");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body.value("removed_from_cluster", !hands_over), hands_over) << r.body.dump();
    EXPECT_EQ(leader.transfers.load(), 1);
    EXPECT_EQ(resets, 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(leaves, hands_over ? std::vector<std::string>{"/api/v1/cluster/leave a"}
                                 : std::vector<std::string>{});
  }
}

// A follower that still takes the moving node for its leader cannot forward the move to it: the
// node asks again once the leadership it handed over has reached this follower.
TEST(ClusterReattachForwardTest, AFollowerWhoseLeaderIsTheMovingNodeAsksForLater) {
  keldra::testing::TempDir dir;
  std::atomic<int> forwarded{0};
  keldra::testing::LoopbackServer old_address([&](http::Request&, http::Response& res) {
    ++forwarded;
    res.status = 200;
  });
  auto db = CatalogOfLeaderAt(dir, old_address.Port());
  FollowerOf svc;
  Handler h(HandlerDeps{
      .svc = &svc, .db = db.get(), .logger = Quiet(), .cluster_id = "c1", .forward_secret = [] {
        return std::string("cluster-secret");
      }});
  const std::string body =
      json{{"cluster_id", "c1"}, {"node_id", "a"}, {"raft_addr", "127.0.0.1:7300"}}.dump();
  http::Request req;
  req.method = "POST";
  req.body = body;
  for (auto& [k, v] : SignedHeaders("cluster-secret", kClusterReattachPath, "c1", body,
                                    std::chrono::system_clock::now())) {
    req.headers.Set(k, v);
  }
  http::Response res;
  h.ClusterReattach(req, res);
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(json::parse(res.body).value("error", ""),
            "reattach: the moving node still leads as far as this node knows; ask again once "
            "another node leads");
  EXPECT_EQ(forwarded.load(), 0) << "nothing went to the moving node's old address";
}

// A leader of an older release has no signed leave; the leaving node must not hand the
// administrator's cookie or authorization to a URL it read from the peer catalog.
TEST(ClusterLeaveFallbackTest, NeverSendsTheCallersCredentialsToTheCatalogsURL) {
  keldra::testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> seen;
  keldra::testing::LoopbackServer leader([&](http::Request& req, http::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path +
                   " cookie=" + std::string(req.headers.Get("Cookie")) +
                   " authorization=" + std::string(req.headers.Get("Authorization")));
    res.status = 404;
  });
  auto db = CatalogOfLeaderAt(dir, leader.Port());
  FollowerOf svc;
  int resets = 0;
  Handler h(CountingResets(&svc, db.get(), resets));
  http::Request req;
  req.method = "POST";
  req.headers.Set("Cookie", "access_token=admin-session");
  req.headers.Set("Authorization", "Bearer admin-token");
  http::Response res;
  h.Leave(req, res);
  EXPECT_EQ(res.status, 502) << res.body;
  const std::string error = json::parse(res.body).value("error", "");
  EXPECT_TRUE(error.starts_with(
      "leader did not remove this node (it stays in the cluster): leader does not support "
      "signed leave"))
      << error;
  EXPECT_EQ(resets, 0) << "the node stays a member";
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "POST /api/v1/cluster/leave cookie= authorization=");
}

// A node its cluster removed hears no leader and still holds the membership it had: its Leave
// and Remove say that it was removed, at once, instead of blaming a quorum or a leader the
// cluster has; nothing is reset and nobody is asked.
TEST(RemovedNodeTest, LeaveAndRemoveSayTheNodeWasRemoved) {
  keldra::testing::TempDir dir;
  std::atomic<int> asked{0};
  keldra::testing::LoopbackServer leader([&](http::Request&, http::Response& res) {
    ++asked;
    res.status = 200;
  });
  auto db = CatalogOfLeaderAt(dir, leader.Port());
  VoterOfThree removed("b", {{"a", "127.0.0.1:1"}, {"b", "127.0.0.1:2"}, {"c", "127.0.0.1:3"}});
  removed.hands_over = false;
  int resets = 0;
  HandlerDeps deps = CountingResets(&removed, db.get(), resets);
  deps.membership_state = [] { return MemberState{.member = true, .pause = LayerPause::kRemoved}; };
  Handler h(std::move(deps));

  auto left = Call(h, &Handler::Leave, "{}");
  EXPECT_EQ(left.status, 409) << left.body.dump();
  EXPECT_TRUE(left.body.value("error", "")
                  .starts_with("This node (b) was already removed from cluster c1 (or left it): "
                               "there is nothing to leave"))
      << left.body.dump();

  http::Request req;
  req.params["id"] = "c";
  http::Response res;
  h.RemovePeer(req, res);
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_NE(res.body.find("This node was removed from its cluster (or left it) and changes its "
                          "membership no more; remove c on a member of the cluster"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(removed.transfers, 0);
  EXPECT_EQ(asked, 0);
}

TEST(ClusterHandlerRoutingTest, PingHeadersAndRefusalsOffTheLeader) {
  Follower follower;
  DisabledService off;
  Handler on_follower({.svc = &follower, .logger = Quiet()});
  Handler on_off({.svc = &off, .logger = Quiet()});

  auto ping = Call(on_follower, &Handler::Ping, "");
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.headers.Get("X-Raft-Cluster-ID"), "c1");
  EXPECT_EQ(ping.headers.Get("X-Raft-Node-ID"), "f");
  EXPECT_EQ(ping.headers.Get("X-Raft-State"), "Follower");
  EXPECT_EQ(ping.headers.Get("X-Raft-Leader-ID"), "leader");
  EXPECT_EQ(ping.headers.Get("X-Bridge-Receiving"), "") << "no receiver here";
  Handler receiving({.svc = &follower, .logger = Quiet(), .bridge_receiving = [] { return true; }});
  EXPECT_EQ(Call(receiving, &Handler::Ping, "").headers.Get("X-Bridge-Receiving"), "true");
  auto bare = Call(on_off, &Handler::Ping, "");
  EXPECT_EQ(bare.status, 204);
  EXPECT_TRUE(bare.headers.Empty());

  HandlerDeps with_db{.svc = &follower, .logger = Quiet()};
  keldra::testing::TempDir dir;
  auto db = db::Database::OpenSQLite(dir.Join("x.db"));
  with_db.db = db->get();
  Replicator replicator(&follower);
  with_db.replicator = &replicator;
  Handler follower_full(with_db);
  auto join = Call(follower_full, &Handler::Join, "{}");
  EXPECT_EQ(join.status, 503);
  EXPECT_EQ(join.body["error"], "not the leader; retry against the cluster leader");
  auto join_off = Call(on_off, &Handler::Join, "{}");
  EXPECT_EQ(join_off.status, 503);
  EXPECT_EQ(join_off.body["error"], "raft disabled");

  auto status = Call(on_off, &Handler::Status, "");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body["status"]["enabled"], false);
  EXPECT_TRUE(status.body["bridge_samples"].is_null());
  EXPECT_FALSE(status.body.contains("raft_stats"));

  auto probe = Call(on_off, &Handler::ProbeVoter,
                    R"({"addr":"127.0.0.1:)" + std::to_string(keldra::testing::FreePort()) + "\"}");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body["reachable"], false);
  EXPECT_FALSE(probe.body.value("error", "").empty());
}

}  // namespace
}  // namespace keldra::cluster::raft::control
