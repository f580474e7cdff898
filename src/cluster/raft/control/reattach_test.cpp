/*
 * Checks the pure address helpers with tables of inputs and expected strings, then runs
 * AskPeersToReattach against three loopback HTTP servers listed in a temporary SQLite catalog.
 * Each server records its id in a shared list and answers with a status the test sets, so the
 * order and number of requests show which peer was asked, when the walk repeated and when it
 * stopped. One mutex guards the list and the statuses while requests are in flight. The phases of
 * the last test build on each other: they reuse the same servers and catalog and change only the
 * answers.
 */
#include "cluster/raft/control/reattach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cluster/raft/cluster_tables.h"
#include "lib/db/schema.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace keldra::cluster::raft::control {
namespace {

// Sets only the three address fields; an empty url stands for a node without a configured base
// URL.
RaftConfig Config(std::string advertise, std::string bind, std::string url = "") {
  RaftConfig cfg;
  cfg.AdvertiseAddr = std::move(advertise);
  cfg.BindAddr = std::move(bind);
  cfg.AdvertiseURL = std::move(url);
  return cfg;
}

TEST(ReattachAddressTest, SuggestsThePrimaryAddressWithTheCurrentPort) {
  struct {
    std::string name, primary;
    RaftConfig cfg;
    std::string want;
  } cases[] = {
      {"moved machine", "10.0.0.9", Config("10.0.0.5:7000", ":7000"), "10.0.0.9:7000"},
      {"port of the bind address", "10.0.0.9", Config("", ":7100"), "10.0.0.9:7100"},
      {"IPv6 in brackets", "fd00::9", Config("[fd00::5]:7000", ":7000"), "[fd00::9]:7000"},
      {"nothing to change", "10.0.0.5", Config(" 10.0.0.5:7000 ", ":7000"), ""},
      {"no primary address", "", Config("10.0.0.5:7000", ":7000"), ""},
      {"no port anywhere", "10.0.0.9", Config("node.lan", ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestReattachAddr(c.primary, c.cfg), c.want) << c.name;
}

// With a configured URL the port comes from that URL, so 8443 survives the move; without one it
// comes from http_addr, giving 8080 and not the consensus port 7000. The DNS row also loses its
// trailing slash.
TEST(ReattachAddressTest, TheBaseURLFollowsTheOldAddressOnlyAndANewPortIsListenedOn) {
  struct {
    std::string name, addr;
    RaftConfig cfg;
    std::string http_addr, want;
  } cases[] = {
      {"a DNS name stays", "10.0.0.9:7000",
       Config("10.0.0.5:7000", ":7000", "https://node-a.example.com/"), ":8080",
       "https://node-a.example.com"},
      {"the old IP moves, scheme and port kept", "10.0.0.9:7000",
       Config("10.0.0.5:7000", ":7000", "https://10.0.0.5:8443"), ":8080", "https://10.0.0.9:8443"},
      {"no URL: the listen port", "10.0.0.9:7000", Config("10.0.0.5:7000", ":7000"), ":8080",
       "http://10.0.0.9:8080"},
      {"no URL and no listen port", "10.0.0.9:7000", Config("10.0.0.5:7000", ":7000"), "", ""},
      {"IPv6", "[fd00::9]:7000", Config("[fd00::5]:7000", ":7000", "http://[fd00::5]:8080"), "",
       "http://[fd00::9]:8080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReattachHTTPURL(c.addr, c.cfg, c.http_addr), c.want) << c.name;

  struct {
    std::string bind, from, to, want;
  } binds[] = {
      {":7000", "10.0.0.5:7000", "10.0.0.9:7000", ":7000"},
      {":7000", "10.0.0.5:7000", "10.0.0.9:7100", ":7100"},
      {"0.0.0.0:7000", "10.0.0.5:7000", "10.0.0.9:7000", "0.0.0.0:7000"},
      {"127.0.0.1:7000", "127.0.0.1:7000", "127.0.0.1:7100", "127.0.0.1:7100"},
      {"[::1]:7000", "[::1]:7000", "[::1]:7100", "[::1]:7100"},
      // Listening on the address it leaves: the listener moves with the node.
      {"10.0.0.5:7000", "10.0.0.5:7000", "10.0.0.9:7000", "10.0.0.9:7000"},
      {"10.0.0.5:7000", "10.0.0.5:7000", "10.0.0.9:7100", "10.0.0.9:7100"},
      {"[fd00::5]:7000", "[fd00::5]:7000", "[fd00::9]:7000", "[fd00::9]:7000"},
      // Listening on another address of the machine (a private one behind NAT): it stays.
      {"192.168.1.5:7000", "203.0.113.5:7000", "203.0.113.9:7000", "192.168.1.5:7000"},
  };
  for (const auto& b : binds) {
    EXPECT_EQ(ReattachBindAddr(b.bind, b.from, b.to), b.want) << b.bind << " " << b.to;
  }
}

// The moved node asks the peers of its catalog: the leader it handed over to first, the others
// again while they cannot reach a leader yet, and none again once each refused the request.
TEST(AskPeersToReattachTest, AsksTheNamedLeaderFirstAndAgainOnlyWhileNoLeaderWasReached) {
  // Declared before the database, so the directory outlives the open file in it.
  keldra::testing::TempDir dir;
  auto db = std::move(*db::Database::OpenSQLite(dir.Join("app.db")));
  ASSERT_TRUE(db::AutoMigrate(*db, PeerNodeAdvertiseTable()));
  // The handlers refer to this state, so it is declared before the servers and destroyed after
  // them.
  std::mutex mu;
  std::vector<std::string> asked;
  std::map<std::string, int> answer = {{"a", 503}, {"b", 503}, {"c", 200}};
  bool leader_refuses = false;
  auto peer = [&](std::string id) {
    // id is copied because the parameter ends with this call, while the server keeps the handler.
    return std::make_unique<keldra::testing::LoopbackServer>(
        [&, id](http::Request&, http::Response& res) {
          std::lock_guard lock(mu);
          asked.push_back(id);
          res.status = answer[id];
          // The status stays 503 in both cases; only the code in the body tells a refusal for
          // silent voters from a peer that should be asked again.
          res.body = res.status == 503 && id == "c" && leader_refuses
                         ? R"({"error":"n3 does not answer","code":"voters_unreachable",)"
                           R"("unreachable":["n3"]})"
                         : R"({"error":"no"})";
        });
  };
  auto a = peer("a"), b = peer("b"), c = peer("c");
  for (auto [id, server] : {std::pair{"a", a.get()}, {"b", b.get()}, {"c", c.get()}}) {
    ASSERT_TRUE(db->Exec(fmt::format(
        "INSERT INTO peer_node_advertise (cluster_id, node_id, url) VALUES ('c1', '{}', "
        "'http://127.0.0.1:{}')",
        id, server->Port())));
  }
  // The cluster id matches the catalog rows, and "m" has no row there, so a, b and c all count as
  // other nodes.
  const ReattachPayload moved{
      .ClusterID = "c1", .NodeID = "m", .RaftAddr = "10.0.0.9:7000", .HTTPURL = ""};
  const log::Logger quiet(log::Options{.level = log::Level::kFatal, .to_stderr = false});
  std::vector<std::string> unreachable;
  auto ask = [&](const std::string& leader) {
    {
      // The lock ends with this block: the handlers take the same mutex, and holding it during the
      // walk would keep them from answering.
      std::lock_guard lock(mu);
      asked.clear();
    }
    return AskPeersToReattach(Context::Background(), quiet, db.get(), "s", moved, {}, leader,
                              nullptr, &unreachable);
  };

  // c comes last in node-id order, so being asked alone shows both that the named leader goes
  // first and that a success ends the walk.
  ASSERT_TRUE(ask("c"));
  EXPECT_EQ(asked, std::vector<std::string>{"c"});

  // Nobody reaches a leader during the first two walks; the third finds one through b.
  answer["c"] = 503;
  std::thread heal([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      // Six requests are two full walks of three peers. The pause before the third walk must
      // outlast the 20 ms poll, or b would be asked again before its answer changes.
      if (asked.size() >= 6) {
        answer["b"] = 200;
        return;
      }
    }
  });
  ASSERT_TRUE(ask(""));
  heal.join();
  // The third walk stops at b, which now answers 200, so c is asked only twice: 3 + 3 + 2 = 8
  // requests.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "a", "b", "c", "a", "b"}));

  // Refusals of the request itself are final after one walk.
  answer = {{"a", 403}, {"b", 401}, {"c", 400}};
  // No peer answers 503 here, so nothing calls for another walk.
  auto refused = ask("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(refused.error().Message().starts_with("reattach: no peer could apply the change ("))
      << refused.error().Message();

  // The leader's refusal for voters that do not answer ends the walk at once, with its words and
  // the voters it named: nobody else could apply the move meanwhile.
  answer = {{"a", 503}, {"b", 503}, {"c", 503}};
  leader_refuses = true;
  auto silent = ask("c");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(kErrVotersUnreachable)) << silent.error().Message();
  EXPECT_EQ(silent.error().Message(), "n3 does not answer");
  // a and b would answer 503 as well, yet neither is asked and c is not asked twice.
  EXPECT_EQ(asked, std::vector<std::string>{"c"});
  EXPECT_EQ(unreachable, std::vector<std::string>{"n3"});
}

}  // namespace
}  // namespace keldra::cluster::raft::control
