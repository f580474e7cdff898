#include "cluster/raft/node.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/forward.h"
#include "cluster/raft/leader_unpublished.h"
#include "cluster/raft/payloads.h"
#include "lib/base/overload.h"
#include "lib/db/sql.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/raft/transport_key.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;

log::Logger Quiet() {
  return log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
}

// One node of a two-voter cluster inside this process, with its own database.
struct TestNode {
  std::string id;
  std::string raft_addr;
  std::unique_ptr<db::Database> db;
  std::shared_ptr<FSM> fsm;
  std::shared_ptr<Node> node;
};

void Catalog(db::Database& db, const std::string& node_id, const std::string& url) {
  static const std::string kUpsert = db::UpsertSQL(
      "peer_node_advertise", {"cluster_id", "node_id", "url"}, {"cluster_id", "node_id"}, {"url"});
  ASSERT_TRUE(db.With([&](db::Session& s) -> keldra::Status {
    std::string c = "c1", n = node_id, u = url;
    s.Sql() << kUpsert, soci::use(c, "cluster_id"), soci::use(n, "node_id"), soci::use(u, "url");
    return Ok();
  }));
}

// Polls until the check passes or the time is up.
bool Within(std::chrono::seconds limit, const std::function<bool()>& check) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return check();
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"alpha", "beta"}) {
      TestNode n;
      n.id = id;
      n.raft_addr = "127.0.0.1:" + std::to_string(testing::FreePort());
      auto db = db::Database::OpenSQLite(tmp_.Join(std::string(id) + ".db"));
      ASSERT_TRUE(db);
      n.db = std::move(*db);
      for (const auto& t :
           {ClusterConfigTable(), PeerNodeAdvertiseTable(), RaftApplyStateTable()}) {
        ASSERT_TRUE(db::AutoMigrate(*n.db, t));
      }
      nodes_.push_back(std::move(n));
    }
  }

  RaftConfig Config(const TestNode& n) const {
    RaftConfig cfg;
    cfg.Enabled = true;
    cfg.ClusterID = "c1";
    cfg.NodeID = n.id;
    cfg.BindAddr = n.raft_addr;
    cfg.DataDir = tmp_.Join(n.id + "-raft");
    cfg.Bootstrap = &n == &nodes_[0];
    for (const auto& p : nodes_) cfg.Peers.push_back({p.id, p.raft_addr});
    cfg.TransportKey = key_setting_;
    return cfg;
  }

  void Start(TestNode& n) {
    n.fsm = std::make_shared<FSM>(Quiet());
    RegisterAppliers(n.fsm.get(), {.DB = n.db.get()});
    n.node = std::make_shared<Node>(Quiet(), Config(n), n.fsm, n.db.get());
    n.node->SetForwardSecretProvider([] { return "secret"; });
    // What the join reply would have handed the members that do not bootstrap, unless their
    // settings carry it.
    if (key_setting_.empty()) {
      ASSERT_TRUE(keldra::raft::InstallTransportKey(Config(n).DataDir, std::string(32, 'k')));
    }
    auto st = n.node->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().Message();
  }

  void StartAll() {
    for (auto& n : nodes_) ASSERT_NO_FATAL_FAILURE(Start(n));
    // The bootstrapping node adds the other as soon as its port answers.
    auto both_voters = [&] {
      auto* l = Leader();
      if (l == nullptr) return false;
      auto peers = l->node->Status().Peers;
      return peers.size() == 2 && peers[1].Suffrage == "voter";
    };
    for (int i = 0; i < 400 && !both_voters(); i++) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(both_voters());
  }

  TestNode* Leader() {
    for (auto& n : nodes_) {
      if (n.node && n.node->IsLeader()) return &n;
    }
    return nullptr;
  }
  TestNode* Follower() { return Leader() == &nodes_[0] ? &nodes_[1] : &nodes_[0]; }

  Command ConfigSet(const std::string& key, const std::string& value) {
    return Command{.Type = 50, .Payload = EncodePayload(ConfigSetPayload{key, value})};
  }

  // An HTTP server on loopback that answers every forward with the handler given.
  std::unique_ptr<http::Server> Serve(http::Handler handler) {
    router_ = std::make_unique<http::Router>();
    router_->POST(kForwardPath, std::move(handler));
    http::ServerOptions o;
    o.plain_only = true;
    auto server = std::make_unique<http::Server>(o, router_->AsHandler(), Quiet());
    EXPECT_TRUE(server->Listen("127.0.0.1", 0));
    return server;
  }

  testing::TempDir tmp_;
  std::vector<TestNode> nodes_;
  std::string key_setting_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(NodeTest, AFollowerForwardsToTheLeaderItFindsInTheCatalog) {
  StartAll();
  TestNode* leader = Leader();
  TestNode* follower = Follower();

  // On the leader a submit is applied there before it returns.
  auto local = leader->node->SubmitCommand(Context::Background(), ConfigSet("a", "1"), 0s);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE(local->Applied);
  EXPECT_FALSE(local->Err);
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *leader->db, "a"), "1");

  // A follower whose catalog lacks the leader's URL cannot forward.
  auto unpublished = follower->node->SubmitCommand(Context::Background(), ConfigSet("b", "2"), 1s);
  ASSERT_FALSE(unpublished);
  EXPECT_TRUE(unpublished.error().Is(kErrNotLeader));
  EXPECT_TRUE(unpublished.error().Is(kErrLeaderUnpublished));
  EXPECT_EQ(unpublished.error().Message(),
            "raft: not the leader and no known leader to forward to: leader \"" + leader->id +
                "\" has not published its HTTP URL yet (peer_node_advertise empty)");

  // A leader that refuses: the status line and its body come back.
  auto refusing =
      Serve([](http::Request&, http::Response& res) { res.SetJSON(503, R"({"error":"busy"})"); });
  Catalog(*follower->db, leader->id, "http://127.0.0.1:" + std::to_string(refusing->Port()));
  auto refused = follower->node->SubmitCommand(Context::Background(), ConfigSet("b", "2"), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(raft: leader returned 503 Service Unavailable: {"error":"busy"})");
  (void)refusing->Shutdown(1s);

  // The real endpoint on the leader: signed, submitted there, applied everywhere.
  ForwardHandler forward(
      leader->node.get(), "c1", [] { return "secret"; }, Quiet());
  auto serving = Serve([&](http::Request& req, http::Response& res) { forward.Forward(req, res); });
  Catalog(*follower->db, leader->id, "http://127.0.0.1:" + std::to_string(serving->Port()) + "/");
  auto forwarded = follower->node->SubmitCommand(Context::Background(), ConfigSet("c", "3"), 0s);
  ASSERT_TRUE(forwarded) << forwarded.error().Message();
  EXPECT_TRUE(forwarded->Applied);
  EXPECT_GT(forwarded->Index, local->Index);
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *leader->db, "c"), "3");
  for (int i = 0; i < 200; i++) {
    if (*LookupClusterConfig(Context::Background(), *follower->db, "c") == "3") break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *follower->db, "c"), "3");

  // An entry of a type nobody applies is committed, and its outcome says so.
  auto unknown = leader->node->SubmitCommand(Context::Background(), Command{.Type = 999}, 0s);
  ASSERT_TRUE(unknown);
  ASSERT_TRUE(unknown->Err);
  EXPECT_TRUE(unknown->Err->Is(kErrUnknownCommandType));
  auto status = ToJson(leader->node->Status());
  EXPECT_EQ(status.value("apply_error", ""),
            "index " + std::to_string(unknown->Index) + ", type 999: raft: unknown command type");
  (void)serving->Shutdown(1s);
}

// Between one leader and the next (an election, a leader handing over or coming back) no leader
// is known for a while; a write made then waits for one within its budget instead of failing at
// once.
TEST_F(NodeTest, AWriteMadeWhileNoLeaderIsKnownWaitsForOne) {
  StartAll();
  TestNode* leader = Leader();
  TestNode* follower = Follower();
  ASSERT_NE(leader, nullptr);
  // The leader's forward endpoint, over whichever node runs there now.
  std::mutex mu;
  std::shared_ptr<Node> there = leader->node;
  auto serving = Serve([&](http::Request& req, http::Response& res) {
    std::shared_ptr<Node> n;
    {
      std::lock_guard lock(mu);
      n = there;
    }
    ForwardHandler(
        n.get(), "c1", [] { return "secret"; }, Quiet())
        .Forward(req, res);
  });
  Catalog(*follower->db, leader->id, "http://127.0.0.1:" + std::to_string(serving->Port()));

  ASSERT_TRUE(leader->node->Close());
  for (int i = 0; i < 1200 && !follower->node->Status().LeaderID.empty(); i++) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(follower->node->Status().LeaderID.empty()) << "the follower still names a leader";

  // The leader comes back while the write waits.
  std::thread back([&] {
    std::this_thread::sleep_for(500ms);
    Start(*leader);
    std::lock_guard lock(mu);
    there = leader->node;
  });
  auto written = follower->node->SubmitCommand(Context::Background(), ConfigSet("a", "1"), 30s);
  back.join();
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_TRUE(written->Applied);
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *follower->db, "a"), "1");
  (void)serving->Shutdown(1s);
}

// What waits for a node to have caught up (the authority minting certificates, a joining node's
// progress) compares the applied index with the commit index. Entries the state machine never
// sees (membership changes, the barrier that tells followers of a commit) are applied by the
// engine alone, so they must not hold the applied index below the commit index.
TEST_F(NodeTest, TheAppliedIndexReachesTheCommitIndexWhenTheLogEndsInEntriesOfTheEngine) {
  StartAll();
  auto caught_up = [&](const char* moment) {
    for (auto& n : nodes_) {
      RaftStatus st;
      for (int i = 0; i < 1200; i++) {
        st = n.node->Status();
        if (st.CommitIndex != 0 && st.AppliedIndex >= st.CommitIndex) break;
        std::this_thread::sleep_for(25ms);
      }
      EXPECT_GE(st.AppliedIndex, st.CommitIndex) << n.id << " " << moment;
      EXPECT_NE(st.CommitIndex, 0u) << n.id << " " << moment;
    }
  };
  // The cluster was just formed: its log ends in configuration changes.
  caught_up("after forming");
  auto written = Leader()->node->SubmitForwarded(Context::Background(), ConfigSet("k", "v"), 0s);
  ASSERT_TRUE(written) << written.error().Message();
  // After a write a follower waits for the leader appends a barrier, committed after it.
  for (int i = 0; i < 1200 && Leader()->node->Status().CommitIndex <= written->Index; i++) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GT(Leader()->node->Status().CommitIndex, written->Index);
  caught_up("after a write");
}

// A forward refused on its way is sent again: the leader applied it but its answer was lost
// (here: replaced by a refusal once), or it was not the leader for a moment. The state machine
// recognises the command's id and applies it once; the caller learns of success, not of a
// failure that did in fact apply or that a moment's wait mended.
TEST_F(NodeTest, AForwardRefusedOnItsWayIsSentAgainAndAppliedOnce) {
  StartAll();
  TestNode* leader = Leader();
  TestNode* follower = Follower();
  ForwardHandler forward(
      leader->node.get(), "c1", [] { return "secret"; }, Quiet());
  struct Case {
    std::string name;
    int status, refusals;
    bool applied_before_refusal;
  };
  for (const Case& c :
       {Case{"answer lost", 503, 1, true}, Case{"not leading yet", 503, 2, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto serving = Serve([&](http::Request& req, http::Response& res) {
      const bool refuse = calls.fetch_add(1) < c.refusals;
      if (!refuse || c.applied_before_refusal) forward.Forward(req, res);
      if (refuse) res.SetJSON(c.status, R"({"error":"refused"})");
    });
    Catalog(*follower->db, leader->id, "http://127.0.0.1:" + std::to_string(serving->Port()));
    while (leader->fsm->ApplyEvents().TryPop()) {
    }

    auto forwarded =
        follower->node->SubmitCommand(Context::Background(), ConfigSet(c.name, "1"), 5s);
    ASSERT_TRUE(forwarded) << forwarded.error().Message();
    EXPECT_EQ(calls.load(), c.refusals + 1);
    EXPECT_EQ(*LookupClusterConfig(Context::Background(), *leader->db, c.name), "1");
    int applied = 0;
    while (auto e = leader->fsm->ApplyEvents().TryPop()) applied += e->Cmd.Type == 50 ? 1 : 0;
    EXPECT_EQ(applied, 1) << "a repeat that reached the log must not be applied again";
    (void)serving->Shutdown(1s);
  }
}

// A leader that turns a forward away for load (this node's writes are over its limit): the
// caller learns at once that it may try again later, and after how long, rather than waiting in
// a queue behind the limit or hearing of a plain failure.
TEST_F(NodeTest, AForwardTheLeaderRefusesForLoadEndsAsBusyAtOnce) {
  StartAll();
  TestNode* follower = Follower();
  std::atomic<int> calls{0};
  auto serving = Serve([&](http::Request&, http::Response& res) {
    calls.fetch_add(1);
    res.SetJSON(429, R"({"code":"rate_limit_exceeded"})");
    res.headers.Set("Retry-After", "7");
  });
  Catalog(*follower->db, Leader()->id, "http://127.0.0.1:" + std::to_string(serving->Port()));
  (void)overload::Take();
  auto refused = follower->node->SubmitCommand(Context::Background(), ConfigSet("busy", "1"), 1s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrLeaderBusy)) << refused.error().Message();
  EXPECT_EQ(calls.load(), 1) << "not queued behind the limit";
  EXPECT_EQ(overload::Take(), std::chrono::seconds(7));
  EXPECT_EQ(overload::Take(), std::nullopt) << "taken once";
  (void)serving->Shutdown(1s);
}

// A leader that does not answer in time: the write did not get through here, and the caller is
// told to come back shortly rather than of a server fault.
TEST_F(NodeTest, AForwardTheLeaderLeavesUnansweredEndsAsUnavailable) {
  StartAll();
  TestNode* follower = Follower();
  auto silent = Serve([](http::Request&, http::Response& res) {
    std::this_thread::sleep_for(4s);
    res.SetJSON(200, "{}");
  });
  Catalog(*follower->db, Leader()->id, "http://127.0.0.1:" + std::to_string(silent->Port()));
  (void)overload::TakeUnavailable();
  auto unanswered =
      follower->node->SubmitCommand(Context::Background(), ConfigSet("late", "1"), 500ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(overload::TakeUnavailable(), std::chrono::seconds(2)) << unanswered.error().Message();
  EXPECT_EQ(overload::Take(), std::nullopt) << "not a refusal for load";
  (void)silent->Shutdown(5s);
}

// A command whose writes a node's database may refuse: while `down` holds the node's name, its
// applier fails as a database that does not answer does.
constexpr CommandType kFlaky = 9001;

void RegisterFlaky(TestNode& n, std::shared_ptr<std::mutex> mu, std::shared_ptr<std::string> down) {
  n.fsm->Register(kFlaky, [id = n.id, mu, down](std::uint64_t, const Command&) -> keldra::Status {
    std::lock_guard lock(*mu);
    if (*down == id) {
      return Fail(WrapAs(db::kErrDatabase,
                         "Cannot establish connection to the database: the database system is "
                         "starting up",
                         Error("x")));
    }
    return Ok();
  });
}

// A write the cluster committed is made, whichever node's database does not take it: the node the
// caller asked answers so (kErrAppliedLater, noted for the HTTP layer), never as one the caller
// may try again, and a leader that cannot store a write a follower forwarded leaves it to that
// follower's own state machine. Only a write whose outcome this node cannot tell is answered as
// one the caller may try again, never as a server fault; a follower told so by the leader sends
// it again under the same id until its budget ends.
TEST_F(NodeTest, ACommittedWriteIsMadeAndOnlyAnUnknownOneMayBeTriedAgain) {
  StartAll();
  auto mu = std::make_shared<std::mutex>();
  auto down = std::make_shared<std::string>();
  for (auto& n : nodes_) RegisterFlaky(n, mu, down);
  enum class Answer { kMade, kAppliedLater, kUnavailable };
  struct Case {
    std::string name;
    bool leader_down;             // the leader's database does not take the entry
    bool via_follower;            // submitted on the follower
    bool leader_answers_unknown;  // every forward is answered 503 as the leader does then
    Answer want;
  };
  const Case cases[] = {
      {"the follower cannot store what the leader applied", false, true, false,
       Answer::kAppliedLater},
      {"the leader answers that the outcome is not known", false, true, true, Answer::kUnavailable},
      {"the leader's own state machine cannot store it", true, false, false, Answer::kAppliedLater},
      {"the leader cannot store what the follower forwarded", true, true, false, Answer::kMade},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Within(30s, [&] { return Leader() != nullptr; }));
    TestNode* leader = Leader();
    TestNode* follower = Follower();
    ForwardHandler forward(
        leader->node.get(), "c1", [] { return "secret"; }, Quiet());
    std::mutex seen_mu;
    std::vector<std::string> ids;
    auto serving = Serve([&](http::Request& req, http::Response& res) {
      {
        std::lock_guard lock(seen_mu);
        auto cmd = DecodeCommand(req.body);
        ids.push_back(cmd ? cmd->ID : "");
      }
      if (c.leader_answers_unknown) {
        return res.SetJSON(503, nlohmann::json{{"error", kErrOutcomeUnknown.Message()}}.dump());
      }
      forward.Forward(req, res);
    });
    Catalog(*follower->db, leader->id, "http://127.0.0.1:" + std::to_string(serving->Port()));
    {
      std::lock_guard lock(*mu);
      *down = c.leader_down ? leader->id : follower->id;
    }
    TestNode* via = c.via_follower ? follower : leader;
    (void)overload::TakeUnavailable();
    (void)overload::TakeAppliedLater();
    auto written = via->node->SubmitCommand(Context::Background(), Command{.Type = kFlaky}, 500ms);
    const bool applied_later = overload::TakeAppliedLater();
    const auto unavailable = overload::TakeUnavailable();
    EXPECT_EQ(overload::Take(), std::nullopt) << "not a refusal for load";
    switch (c.want) {
      case Answer::kMade:
        ASSERT_TRUE(written) << written.error().Message();
        EXPECT_GT(written->Index, 0u);
        EXPECT_FALSE(written->Applied) << "the leader did not apply it";
        EXPECT_GE(via->fsm->AppliedIndex(), written->Index) << "applied where it was asked";
        EXPECT_FALSE(applied_later);
        EXPECT_EQ(unavailable, std::nullopt);
        break;
      case Answer::kAppliedLater:
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().Is(kErrAppliedLater)) << written.error().Message();
        EXPECT_TRUE(applied_later);
        EXPECT_EQ(unavailable, std::nullopt) << written.error().Message();
        break;
      case Answer::kUnavailable: {
        ASSERT_FALSE(written);
        EXPECT_EQ(unavailable, std::chrono::seconds(2)) << written.error().Message();
        EXPECT_FALSE(applied_later);
        std::lock_guard lock(seen_mu);
        EXPECT_GE(ids.size(), 2u) << "sent again within its budget";
        for (const auto& id : ids) EXPECT_EQ(id, ids.front()) << "under the same id";
        break;
      }
    }
    {
      std::lock_guard lock(*mu);
      down->clear();
    }
    for (auto& n : nodes_) {
      EXPECT_TRUE(Within(30s, [&] { return !n.fsm->Stalled(); })) << n.id;
    }
    (void)serving->Shutdown(1s);
  }
}

// A leader whose database does not take a committed entry hands the leadership to a voter that
// is up to date, shows the stall meanwhile, and catches up once its database answers again,
// without a restart.
TEST_F(NodeTest, ALeaderThatCannotStoreHandsOverAndCatchesUpOnItsOwn) {
  StartAll();
  auto mu = std::make_shared<std::mutex>();
  auto down = std::make_shared<std::string>();
  for (auto& n : nodes_) RegisterFlaky(n, mu, down);
  TestNode* stalled = Leader();
  {
    std::lock_guard lock(*mu);
    *down = stalled->id;
  }
  auto unknown =
      stalled->node->SubmitCommand(Context::Background(), Command{.Type = kFlaky}, 500ms);
  ASSERT_FALSE(unknown);
  auto status = stalled->node->Status();
  EXPECT_TRUE(status.ApplyStalled);
  EXPECT_LT(status.AppliedIndex, status.CommitIndex);
  EXPECT_NE(status.ApplyError.find("the database system is starting up"), std::string::npos)
      << status.ApplyError;
  ASSERT_TRUE(Within(30s, [&] { return Leader() != nullptr && Leader() != stalled; }))
      << "the leadership stayed with the stalled node";

  // Writes go on through the new leader; the stalled node holds them back until its database
  // answers, then applies them all in order.
  TestNode* leader = Leader();
  auto later = leader->node->SubmitCommand(Context::Background(), ConfigSet("later", "1"), 5s);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *stalled->db, "later"), "");
  {
    std::lock_guard lock(*mu);
    down->clear();
  }
  ASSERT_TRUE(Within(30s, [&] {
    return *LookupClusterConfig(Context::Background(), *stalled->db, "later") == "1";
  }));
  status = stalled->node->Status();
  EXPECT_FALSE(status.ApplyStalled);
  EXPECT_EQ(status.ApplyPassedOver, 0u);
}

TEST_F(NodeTest, StatusShowsTheClusterAndProbesTheLeaderOnlyFromFollowers) {
  StartAll();
  auto on_leader = Leader()->node->Status();
  EXPECT_EQ(on_leader.State, "Leader");
  EXPECT_FALSE(on_leader.LeaderReachable);
  ASSERT_EQ(on_leader.Peers.size(), 2u);
  EXPECT_EQ(on_leader.Peers[0].Suffrage, "voter");

  for (int i = 0; i < 200 && Follower()->node->Status().LeaderID.empty(); i++) {
    std::this_thread::sleep_for(25ms);
  }
  auto on_follower = Follower()->node->Status();
  EXPECT_EQ(on_follower.LeaderID, Leader()->id);
  ASSERT_TRUE(on_follower.LeaderReachable);
  EXPECT_TRUE(*on_follower.LeaderReachable);

  auto* node = nodes_[0].node.get();
  EXPECT_TRUE(node->Close());
  EXPECT_TRUE(node->Close());
  EXPECT_TRUE(node->Enabled());
  EXPECT_EQ(node->Status().State, "Shutdown");
  auto after = node->SubmitCommand(Context::Background(), ConfigSet("x", "y"), 1s);
  EXPECT_FALSE(after);
}

TEST_F(NodeTest, APortInUseFailsStartAndLeavesNothingOpen) {
  auto& n = nodes_[0];
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(n.raft_addr.substr(10))));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);

  auto cfg = Config(n);
  cfg.Peers.clear();
  auto fsm = std::make_shared<FSM>(Quiet());
  Node failing(Quiet(), cfg, fsm, n.db.get());
  auto st = failing.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("raft: open TCP transport (bind=\"" + n.raft_addr + "\""))
      << st.error().Message();
  EXPECT_FALSE(failing.Enabled());
  close(fd);

  Node again(Quiet(), cfg, std::make_shared<FSM>(Quiet()), n.db.get());
  ASSERT_TRUE(again.Start(Context::Background()));
  EXPECT_TRUE(again.Enabled());
}

TEST_F(NodeTest, ANodeThatDoesNotBootstrapOpensNoPortWithoutTheKey) {
  auto cfg = Config(nodes_[1]);
  ASSERT_FALSE(cfg.Bootstrap);
  Node joining(Quiet(), cfg, std::make_shared<FSM>(Quiet()), nodes_[1].db.get());
  auto st = joining.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(keldra::raft::kErrNoTransportKey)) << st.error().Message();
  EXPECT_FALSE(joining.Enabled());
  int fd = testing::ConnectLoopback(std::stoi(nodes_[1].raft_addr.substr(10)));
  EXPECT_LT(fd, 0) << "nothing listens";
  if (fd >= 0) close(fd);
}

// Every node given the same key in its settings forms the cluster without a join: the
// bootstrapping node adds the others from its peer list, and they can talk to it.
TEST_F(NodeTest, NodesGivenTheKeyInTheirSettingsFormAClusterWithoutAJoin) {
  key_setting_ = keldra::raft::EncodeTransportKey(std::string(32, 's'));
  StartAll();
  for (const auto& n : nodes_) {
    auto key = keldra::raft::LoadTransportKey(Config(n).DataDir);
    ASSERT_TRUE(key) << n.id;
    EXPECT_EQ(*key, std::string(32, 's')) << n.id;
  }
  auto local = Leader()->node->SubmitCommand(Context::Background(), ConfigSet("k", "v"), 0s);
  ASSERT_TRUE(local) << local.error().Message();
  TestNode* follower = Follower();
  for (int i = 0; i < 400; i++) {
    if (*LookupClusterConfig(Context::Background(), *follower->db, "k") == "v") break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(*LookupClusterConfig(Context::Background(), *follower->db, "k"), "v");
}

TEST_F(NodeTest, RequiredSettingsAreNamed) {
  RaftConfig cfg;
  Node no_id(Quiet(), cfg, std::make_shared<FSM>(Quiet()), nullptr);
  EXPECT_EQ(no_id.Start(Context::Background()).error().Message(),
            "raft: RAFT_NODE_ID is required when RAFT_ENABLED=true");
  cfg.NodeID = "n";
  Node no_bind(Quiet(), cfg, std::make_shared<FSM>(Quiet()), nullptr);
  EXPECT_EQ(no_bind.Start(Context::Background()).error().Message(),
            "raft: RAFT_BIND_ADDR is required when RAFT_ENABLED=true");
  EXPECT_TRUE(no_bind.SubmitCommand(Context::Background(), {}, 1s).error().Is(kErrDisabled));
  EXPECT_EQ(no_bind.Status().State, "shutdown");
}

}  // namespace
}  // namespace keldra::cluster::raft
