// Operations on a running cluster of real keldra processes: a node leaving, a wiped node coming
// back alone and rejoining, a node moving to a new consensus port (and killed while it moves), a
// removal the cluster could not commit.
#include <openssl/hmac.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client.h"
#include "cluster_nodes.h"
#include "testing/loopback_server.h"

namespace keldra::e2e {
namespace {

using json = nlohmann::json;

constexpr const char* kClusterSecret = "node-a-access-secret-0123456789abcdef";

// The lower-case hex HMAC-SHA256 of a message under the cluster secret.
std::string HexMAC(const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kClusterSecret, static_cast<int>(std::strlen(kClusterSecret)),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return hex;
}

// The two ends of a request bound to one node; both empty for the unbound form.
struct Route {
  std::string from, to;
};

// Signs a node-to-node request the way a member does, independently of the server's code: the
// parts on lines of their own, the body last; a bound request names both its ends.
HeaderList Signed(const std::string& path, const std::string& body, std::int64_t ts_ns,
                  const std::string& nonce, const Route& route, const std::string& cluster = "c1") {
  const bool bound = !route.to.empty();
  const std::string message = std::string(bound ? "kd-signed-request-v3" : "kd-signed-request-v2") +
                              "\nPOST\n" + path + "\n" + cluster + "\n" +
                              (bound ? route.from + "\n" + route.to + "\n" : "") + nonce + "\n" +
                              std::to_string(ts_ns) + "\n" + body;
  const std::string hex = HexMAC(message);
  HeaderList headers = {{"X-KD-Forward-Timestamp", std::to_string(ts_ns)},
                        {"X-KD-Forward-Nonce", nonce},
                        {"X-KD-Forward-Cluster", cluster},
                        {"X-KD-Forward-Signature", hex}};
  if (bound) {
    headers.emplace_back("X-KD-Forward-From", route.from);
    headers.emplace_back("X-KD-Forward-To", route.to);
  }
  return headers;
}

// A metric batch about a machine of its own, signed as a member of c1 signs the batches it
// posts to its peers, sent by the node named.
HeaderList SignedBatch(const std::string& body, const std::string& node, std::int64_t ts_ns) {
  const std::string cluster = "c1";
  return {
      {"X-Bridge-Timestamp", std::to_string(ts_ns)},
      {"X-Bridge-Signature", HexMAC(std::to_string(ts_ns) + ":" + std::to_string(cluster.size()) +
                                    ":" + cluster + ":" + body)},
      {"X-Bridge-Cluster-ID", cluster},
      {"X-Bridge-Node-ID", node}};
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Count(const json& status, const std::string& id) {
  int n = 0;
  for (const auto& p : PeersOf(status)) {
    n += p.value("id", "") == id ? 1 : 0;
  }
  return n;
}

std::string AddrOf(const json& status, const std::string& id) {
  for (const auto& p : PeersOf(status)) {
    if (p.value("id", "") == id) return p.value("addr", "");
  }
  return "";
}

// A leads cluster c1 from its settings; B joins it through its setup endpoint with a token.
class ClusterOpsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.Start(LeaderSettings("a", kClusterSecret, "node-a-refresh-secret-0123456789abcdef"));
    admin_ = Browser(a_.port);
    ASSERT_EQ(admin_
                  .Post("/api/v1/auth/register",
                        R"({"email":"admin@example.com","password":"adminpass1"})")
                  .status,
              200);
    b_.Start({});
    on_b_ = Browser(b_.port);
    auto joined = JoinThroughSetup(b_, a_, Token(), "b");
    ASSERT_EQ(joined.status, 200) << joined.body << b_.proc->ErrSoFar();
    EXPECT_FALSE(Body(joined)["data"]["peer_response"].contains("bridge"))
        << "a cluster without an uplink names none";
    // The administrator's session works on B once the account and the secrets have reached it.
    on_b_.SetCookie("access_token", admin_.Cookie("access_token"));
    ASSERT_TRUE(Eventually([&] { return on_b_.Get("/api/v1/raft/status").status == 200; }, 60s))
        << b_.proc->ErrSoFar();
  }

  std::string Token() {
    auto r = admin_.Post("/api/v1/raft/join-token", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r).value("token", "");
  }
  json StatusOfA() { return Body(admin_.Get("/api/v1/raft/status")); }
  // B, already set up, joins A's cluster again at its own addresses through its admin route.
  Reply JoinBAgain(const std::string& token, const std::string& id) {
    return on_b_.Post("/api/v1/cluster/join", json{{"peer_url", a_.URL()},
                                                   {"token", token},
                                                   {"node_id", id},
                                                   {"bind_addr", b_.RaftAddr()},
                                                   {"advertise_addr", b_.RaftAddr()},
                                                   {"advertise_url", b_.URL()},
                                                   {"acknowledge_data_loss", true}}
                                                  .dump());
  }

  // Tells the leader, by a request signed as a member would sign it, that B moved to a port
  // where no node listens: B hears no leader from then on. The leader moves a member only where
  // something answers, so a plain server answers there while the request is made.
  void CutOffB(const std::string& nonce) {
    testing::LoopbackServer not_a_node(
        [](http::Request&, http::Response& res) { res.status = 404; });
    const std::string dead = "127.0.0.1:" + std::to_string(not_a_node.Port());
    const std::string body =
        json{{"cluster_id", "c1"}, {"node_id", "b"}, {"raft_addr", dead}}.dump();
    // B signs as itself with its own key besides the cluster secret.
    const std::string key = NodeKeyFile(b_.dir.Path());
    ASSERT_FALSE(key.empty());
    auto moved = a_.Call(
        "POST", "/api/v1/cluster/reattach", body,
        WithNodeSignature(Signed("/api/v1/cluster/reattach", body, NowNanos(), nonce, {"b", "a"}),
                          key, "b", "X-KD-Forward-Signature", "X-KD-Forward-Node-Signature"));
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(AddrOf(StatusOfA(), "b"), dead);
  }
  // B's isolation alert once it raises one within the limit; null otherwise. A read that fails
  // while B catches up with its peer is tried again.
  json IsolationOfB(std::chrono::seconds limit) {
    json alert;
    Eventually(
        [&] {
          json status = Body(on_b_.Get("/api/v1/raft/status"));
          alert = status.is_object() ? status.value("isolation", json()) : json();
          return alert.is_object();
        },
        limit);
    return alert.is_object() ? alert : json();
  }

  Node a_, b_;
  Browser admin_{0};
  Browser on_b_{0};
};

TEST_F(ClusterOpsE2ETest, ANodeLeavesAndItsSettingsLoseTheClusterLines) {
  ASSERT_NE(ReadFile(b_.dir.Join(".env")).find("RAFT_NODE_ID=b"), std::string::npos);
  EXPECT_FALSE(Body(on_b_.Get("/api/v1/raft/status")).contains("isolation"))
      << "a node that hears its leader raises nothing";

  // Signed leave requests that must change nothing. Every member binds its membership requests
  // to their receiver, so the unbound form, good on any node, is no longer taken.
  const std::string leave_b = json{{"cluster_id", "c1"}, {"node_id", "b"}}.dump();
  const std::int64_t stale = NowNanos() - std::chrono::nanoseconds(6min).count();
  const Route to_a{"b", "a"}, to_b{"a", "b"};
  // A's requests carry its own signature besides the cluster's.
  const std::string a_key = NodeKeyFile(a_.dir.Path());
  ASSERT_FALSE(a_key.empty());
  auto by_a = [&](HeaderList headers) {
    return WithNodeSignature(std::move(headers), a_key, "a", "X-KD-Forward-Signature",
                             "X-KD-Forward-Node-Signature");
  };
  struct Case {
    std::string name;
    Node* to;
    std::string body;
    HeaderList headers;
    int status;
    std::string error;
  } refused[] = {
      {"stale", &a_, leave_b, Signed("/api/v1/cluster/leave", leave_b, stale, "n1", to_a), 401,
       "raft: forward timestamp outside the allowed clock skew of 5m0s"},
      {"the leader itself", &a_, json{{"cluster_id", "c1"}, {"node_id", "a"}}.dump(),
       by_a(Signed("/api/v1/cluster/leave", json{{"cluster_id", "c1"}, {"node_id", "a"}}.dump(),
                   NowNanos(), "n2", {"a", "a"})),
       400, "leave: the leader cannot remove itself this way"},
      {"sent to a follower", &b_, leave_b,
       by_a(Signed("/api/v1/cluster/leave", leave_b, NowNanos(), "n3", to_b)), 409,
       "leave: not the leader"},
      {"unbound", &a_, leave_b, Signed("/api/v1/cluster/leave", leave_b, NowNanos(), "n4", {}), 401,
       "raft: forward names no receiving node"},
      {"bound to another node", &a_, leave_b,
       Signed("/api/v1/cluster/leave", leave_b, NowNanos(), "n5", to_b), 401,
       "raft: forward meant for another node"},
  };
  for (const Case& c : refused) {
    auto r = c.to->Call("POST", "/api/v1/cluster/leave", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r).value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(Count(StatusOfA(), "b"), 1);
  auto listed = [&] {
    for (const auto& p : StatusOfA().value("peer_urls", json::array())) {
      if (p.value("node_id", "") == "b") return true;
    }
    return false;
  };
  // B has announced where it serves, as a node does once it has joined.
  ASSERT_TRUE(Eventually(listed, 60s)) << StatusOfA().dump();

  auto left = on_b_.Post("/api/v1/raft/leave", "");
  ASSERT_EQ(left.status, 200) << left.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Body(left).value("left", false), true);
  EXPECT_EQ(Body(left).value("node_id", ""), "b");

  const std::string env = ReadFile(b_.dir.Join(".env"));
  EXPECT_EQ(env.find("RAFT_"), std::string::npos) << env;
  EXPECT_NE(env.find("JWT_SECRET="), std::string::npos) << "everything else stays";
  EXPECT_EQ(Body(on_b_.Get("/api/v1/raft/status"))["status"].value("enabled", true), false);
  const json a = StatusOfA();
  EXPECT_EQ(Count(a, "b"), 0) << a.dump();
  EXPECT_TRUE(Eventually([&] { return !listed(); }, 10s)) << "the catalog forgets the node";
  EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200) << "the cluster writes on";
}

// A member the administrator removes hears from the leader no more. It must not go on naming
// that leader (to its users, to the peers that ask it, to its own isolation check), it says it
// is no longer in the cluster, and its former peers no longer hear it: its figures and its signed
// requests are refused, though it still holds the cluster secret.
TEST_F(ClusterOpsE2ETest, AMemberTheLeaderRemovedNamesNoLeaderAndIsNotHeard) {
  ASSERT_EQ(Body(on_b_.Get("/api/v1/raft/status"))["status"].value("leader_id", ""), "a");
  ASSERT_FALSE(Body(on_b_.Get("/api/v1/raft/status")).contains("membership"));
  const std::string batch = json{
      {"host_mac", "02:00:00:00:b0:01"},
      {"host_name", "b-machine"},
      {"ts",
       "2026-12-18T02:00:00Z"}}.dump();
  const std::string contacts = json{{"cluster_id", "c1"}}.dump();
  // B signs as itself with its own key, which it keeps when it is removed.
  std::string b_key;
  ASSERT_TRUE(Eventually([&] { return !(b_key = NodeKeyFile(b_.dir.Path())).empty(); }, 30s));
  auto post_as_b = [&](const std::string& nonce) {
    return std::pair{
        a_.Call("POST", "/api/v1/cluster/metrics", batch,
                WithNodeSignature(SignedBatch(batch, "b", NowNanos()), b_key, "b",
                                  "X-Bridge-Signature", "X-Bridge-Node-Signature")),
        a_.Call("POST", "/api/v1/cluster/contacts", contacts,
                WithNodeSignature(
                    Signed("/api/v1/cluster/contacts", contacts, NowNanos(), nonce, {"b", "a"}),
                    b_key, "b", "X-KD-Forward-Signature", "X-KD-Forward-Node-Signature"))};
  };
  // Each node signs as itself with a key of its own, which the catalog pins: B's with its join,
  // A's with its first advertisement.
  auto keyed = [&](const std::string& node) {
    for (const auto& p : StatusOfA().value("peer_urls", json::array())) {
      if (p.value("node_id", "") != node || !p["capabilities"].is_array()) continue;
      for (const auto& word : p["capabilities"]) {
        if (word.get<std::string>().starts_with("nodekey=")) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return keyed("a") && keyed("b"); }, 60s)) << StatusOfA().dump();
  auto [figures, asked] = post_as_b("member");
  EXPECT_NE(figures.status, 403) << figures.body;
  EXPECT_EQ(asked.status, 200) << asked.body << " (B's own requests carry its key)";

  auto removed = admin_.Do("DELETE", "/api/v1/raft/peers/b");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Count(StatusOfA(), "b"), 0);
  std::tie(figures, asked) = post_as_b("removed");
  for (const Reply& r : {figures, asked}) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Body(r).value("code", ""), "not_a_member") << r.body;
  }
  // Under no other name either: none, an empty one, or A's, whose key B does not hold.
  auto batch_as = [&](const std::string& node) {
    return WithNodeSignature(SignedBatch(batch, node, NowNanos()), b_key, node,
                             "X-Bridge-Signature", "X-Bridge-Node-Signature");
  };
  HeaderList unnamed = batch_as("");
  std::erase_if(unnamed, [](const auto& h) { return h.first == "X-Bridge-Node-ID"; });
  const Reply forms[] = {
      a_.Call("POST", "/api/v1/cluster/metrics", batch, unnamed),
      a_.Call("POST", "/api/v1/cluster/metrics", batch, batch_as("")),
      a_.Call("POST", "/api/v1/cluster/metrics", batch, batch_as("a")),
      a_.Call("POST", "/api/v1/cluster/contacts", contacts,
              WithNodeSignature(
                  Signed("/api/v1/cluster/contacts", contacts, NowNanos(), "as-a", {"a", "a"}),
                  b_key, "a", "X-KD-Forward-Signature", "X-KD-Forward-Node-Signature"))};
  for (const Reply& r : forms) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Body(r).value("code", ""), "not_a_member") << r.body;
  }
  // B's own figures are refused too; it stops sending them and says so once.
  const std::string stopped = "a peer says this node is not a member of its cluster";
  auto times_said = [&] {
    const std::string err = b_.proc->ErrSoFar();
    int n = 0;
    for (auto at = err.find(stopped); at != std::string::npos; at = err.find(stopped, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return times_said() > 0; }, 120s)) << b_.proc->ErrSoFar();
  EXPECT_EQ(times_said(), 1) << b_.proc->ErrSoFar();
  EXPECT_TRUE(Eventually(
      [&] { return b_.Call("GET", "/api/v1/raft/ping").Header("x-raft-leader-id").empty(); }, 30s))
      << Body(on_b_.Get("/api/v1/raft/status")).dump();
  json said;
  EXPECT_TRUE(Eventually(
      [&] {
        said = Body(on_b_.Get("/api/v1/raft/status")).value("membership", json());
        return said.is_object();
      },
      30s))
      << Body(on_b_.Get("/api/v1/raft/status")).dump() << b_.proc->ErrSoFar();
  EXPECT_EQ(said.value("kind", ""), "raft_removed") << said.dump();
  EXPECT_EQ(said.value("title", ""), "Node no longer in the cluster") << said.dump();

  // Knowing it, the node refuses a write itself rather than wait for a leader that refuses it,
  // and says that it was removed where a leave or a removal would blame a quorum or a leader.
  auto write = on_b_.Post("/api/v1/gateway/blocks", json{{"cidr", "198.19.9.9/32"}}.dump());
  EXPECT_EQ(write.status, 503) << write.body;
  EXPECT_TRUE(Body(write)
                  .value("error", "")
                  .starts_with("this node is no longer a member of its cluster: it was removed, or "
                               "it left; nothing was "
                               "written"))
      << write.body;
  EXPECT_EQ(write.Header("retry-after"), "") << "waiting does not bring it back";
  auto leave = on_b_.Post("/api/v1/raft/leave", "{}");
  EXPECT_EQ(leave.status, 409) << leave.body;
  EXPECT_NE(leave.body.find("was already removed from cluster c1"), std::string::npos)
      << leave.body;
  auto remove = on_b_.Do("DELETE", "/api/v1/raft/peers/a");
  EXPECT_EQ(remove.status, 409) << remove.body;
  EXPECT_NE(remove.body.find("This node was removed from its cluster"), std::string::npos)
      << remove.body;

  // Its own page's way back: a join with a token from the cluster, nothing wiped by hand; the
  // one-line command of "Add machine" run there names that way.
  auto line = JoinThroughSetup(b_, a_, Token(), "b");
  EXPECT_EQ(line.status, 403) << line.body;
  EXPECT_NE(line.body.find("Join a cluster on its Cluster page"), std::string::npos) << line.body;
  auto back = JoinBAgain(Token(), "b");
  ASSERT_EQ(back.status, 200) << back.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Count(StatusOfA(), "b"), 1) << StatusOfA().dump();
  EXPECT_TRUE(Eventually(
      [&] {
        json s = Body(on_b_.Get("/api/v1/raft/status"));
        return s.is_object() && s["status"].value("leader_id", "") == "a" &&
               !s.contains("membership");
      },
      60s))
      << Body(on_b_.Get("/api/v1/raft/status")).dump() << b_.proc->ErrSoFar();
}

TEST_F(ClusterOpsE2ETest, AWipedVoterComesBackAloneAndRejoinsCountedOnce) {
  ASSERT_TRUE(Eventually([&] { return SuffrageOf(StatusOfA(), "b") == "voter"; }, 90s))
      << StatusOfA().dump();
  // Issued while the cluster can still write: once B is gone, A alone is no majority.
  const std::string token = Token();

  auto wiped = on_b_.Post("/api/v1/raft/wipe-state", "");
  ASSERT_EQ(wiped.status, 200) << wiped.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Body(wiped).value("wiped", false), true);
  // A new cluster beside A's, under a name and id of its own, which the next start keeps.
  const std::string own = Body(wiped).value("cluster_id", "");
  EXPECT_TRUE(own.starts_with("c1-")) << wiped.body;
  json alone = Body(on_b_.Get("/api/v1/raft/status"));
  EXPECT_EQ(alone["status"].value("cluster_id", ""), own) << alone.dump();
  EXPECT_NE(ReadFile(b_.dir.Join(".env")).find("RAFT_CLUSTER_ID=" + own), std::string::npos)
      << ReadFile(b_.dir.Join(".env"));
  EXPECT_EQ(alone["status"].value("state", ""), "Leader") << alone.dump();
  ASSERT_EQ(alone["status"]["peers"].size(), 1u) << alone.dump();
  EXPECT_EQ(alone["status"]["peers"][0].value("id", ""), "b");
  EXPECT_EQ(on_b_.Post("/api/v1/raft/join-token", "{}").status, 200) << "it writes on its own";

  // A two-node cluster whose other voter is gone: if B's wipe outlasted the election timeout, A
  // stepped down and stands again until B, now hearing a higher term, votes for it. A join sent
  // meanwhile finds no leader and is sent again, as an administrator would: after the wait a
  // refusal names (joins are limited per minute), or a second.
  Reply rejoined;
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    rejoined = JoinBAgain(token, "b");
    if (rejoined.status == 200 || std::chrono::steady_clock::now() > until) break;
    const std::string wait(rejoined.Header("retry-after"));
    if (rejoined.body.find("rate_limit_exceeded") != std::string::npos) {
      EXPECT_FALSE(wait.empty()) << "a refusal for too many joins says when to come back";
    }
    std::this_thread::sleep_for(wait.empty() ? 1s : std::chrono::seconds(std::stoi(wait)));
  }
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << b_.proc->ErrSoFar();
  json a = StatusOfA();
  EXPECT_EQ(Count(a, "b"), 1) << a.dump();
  EXPECT_EQ(SuffrageOf(a, "b"), "nonvoter") << "it comes back with an empty log";
  EXPECT_TRUE(Eventually([&] { return SuffrageOf(StatusOfA(), "b") == "voter"; }, 90s))
      << StatusOfA().dump();
  EXPECT_EQ(Count(StatusOfA(), "b"), 1);
  EXPECT_TRUE(Eventually(
      [&] {
        json s = Body(on_b_.Get("/api/v1/raft/status"));
        return s["status"].value("leader_id", "") == "a";
      },
      30s));
  EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200);
}

// Resets leave no member behind that needs removing by hand: a node whose settings were reset
// joins again under a new id at its old address and takes the old member's place, and a factory
// reset has the leader take the node out first.
TEST_F(ClusterOpsE2ETest, ResetNodesJoinAgainWithoutAnyoneRemovingTheirOldMembership) {
  auto reset = on_b_.Post("/api/v1/raft/reset", "");
  ASSERT_EQ(reset.status, 200) << reset.body;
  auto rejoined = JoinBAgain(Token(), "b2");
  ASSERT_EQ(rejoined.status, 200) << rejoined.body << b_.proc->ErrSoFar();
  json a = StatusOfA();
  EXPECT_EQ(Count(a, "b"), 0) << a.dump();
  EXPECT_EQ(Count(a, "b2"), 1) << a.dump();
  EXPECT_TRUE(Eventually(
      [&] {
        return Body(on_b_.Get("/api/v1/raft/status"))["status"].value("leader_id", "") == "a";
      },
      60s))
      << b_.proc->ErrSoFar();

  auto factory = on_b_.Post("/api/v1/raft/factory-reset", "");
  ASSERT_EQ(factory.status, 200) << factory.body;
  EXPECT_EQ(Body(factory).value("removed_from_cluster", false), true) << factory.body;
  a = StatusOfA();
  EXPECT_EQ(Count(a, "b2"), 0) << a.dump();
  EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200) << "the cluster writes on";
}

TEST_F(ClusterOpsE2ETest, ANodeReattachedUnderANewPortStillReplicates) {
  auto refused = on_b_.Post("/api/v1/raft/reattach", R"({"raft_addr":"127.0.0.1:0"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused).value("error", ""), "reattach: \"0\" is not a valid port");
  auto closed =
      on_b_.Post("/api/v1/raft/probe-voter",
                 json{{"addr", "127.0.0.1:" + std::to_string(testing::FreePort())}}.dump());
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(Body(closed).value("reachable", true), false) << closed.body;

  const std::string moved = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto r = on_b_.Post("/api/v1/raft/reattach", json{{"raft_addr", moved}}.dump());
  ASSERT_EQ(r.status, 200) << r.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Body(r).value("raft_addr", ""), moved);
  EXPECT_EQ(Body(r).value("cluster_updated", false), true) << r.body;
  EXPECT_EQ(AddrOf(StatusOfA(), "b"), moved) << StatusOfA().dump();
  EXPECT_EQ(Count(StatusOfA(), "b"), 1);
  EXPECT_NE(ReadFile(b_.dir.Join(".env")).find("RAFT_ADVERTISE_ADDR=" + moved), std::string::npos);

  // A write on the leader reaches the moved node.
  ASSERT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200);
  const std::uint64_t written = StatusOfA()["status"].value("last_index", std::uint64_t{0});
  EXPECT_TRUE(Eventually(
      [&] {
        json s = Body(on_b_.Get("/api/v1/raft/status"));
        return s["status"].value("applied_index", std::uint64_t{0}) >= written &&
               s["status"].value("leader_id", "") == "a";
      },
      30s))
      << Body(on_b_.Get("/api/v1/raft/status")).dump() << b_.proc->ErrSoFar();
}

// The leader takes a burst of writes through a follower and then its steady rate; writes beyond
// that are answered 429 at once, not held back until the limit lets them through, and a moment
// later the follower's writes go through again.
TEST_F(ClusterOpsE2ETest, WritesThroughAFollowerBeyondItsLimitAreRefusedNotQueued) {
  std::atomic<int> ok{0}, refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::string> others;
  std::mutex others_mu;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 12; ++w) {
      writers.emplace_back([&] {
        Browser on_b(b_.port);
        on_b.SetCookie("access_token", admin_.Cookie("access_token"));
        for (int k = 0; k < 100 && !stop; ++k) {
          Reply r = on_b.Post("/api/v1/raft/join-token", "{}");
          if (r.status == 200) {
            ok++;
          } else if (r.status == 429) {
            refused++;
            stop = true;
          } else {
            std::lock_guard lock(others_mu);
            others.push_back(std::to_string(r.status) + " " + r.body);
          }
        }
      });
    }
  }
  EXPECT_GT(refused.load(), 0) << ok.load() << " writes went through, none was refused";
  EXPECT_TRUE(others.empty()) << others.size() << " failed otherwise, first: " << others.front();
  EXPECT_TRUE(
      Eventually([&] { return on_b_.Post("/api/v1/raft/join-token", "{}").status == 200; }, 30s));
}

// The leader is told, by a request signed as a member would sign it, that B moved to a port where
// nothing listens: B hears no leader from then on. While its peer is stopped (SIGSTOP) nobody
// answers B's questions and it raises nothing; once the peer resumes it learns that the peer
// sees a leader and reports itself cut off. Moving it back to where it listens clears the report.
TEST_F(ClusterOpsE2ETest, ANodeCutOffFromItsClusterIsReportedAndRecovers) {
  // A alone must keep its majority while B is cut off: B is still a nonvoter.
  ASSERT_EQ(SuffrageOf(StatusOfA(), "b"), "nonvoter") << StatusOfA().dump();
  ASSERT_NO_FATAL_FAILURE(CutOffB("cut-off"));

  ASSERT_EQ(::kill(a_.proc->Pid(), SIGSTOP), 0);
  // Past the two minutes and the tick after them: peers that do not answer raise nothing.
  std::this_thread::sleep_for(150s);
  const bool raised_alone = Body(on_b_.Get("/api/v1/raft/status")).contains("isolation");
  ASSERT_EQ(::kill(a_.proc->Pid(), SIGCONT), 0);
  EXPECT_FALSE(raised_alone) << "nobody answered, so nothing is known";

  const json alert = IsolationOfB(60s);
  ASSERT_TRUE(alert.is_object()) << Body(on_b_.Get("/api/v1/raft/status")).dump()
                                 << b_.proc->ErrSoFar();
  EXPECT_EQ(alert.value("kind", ""), "raft_isolated") << alert.dump();
  EXPECT_EQ(alert.value("title", ""), "Node cut off from its cluster");
  EXPECT_EQ(alert.value("advertise_addr", ""), b_.RaftAddr());
  EXPECT_EQ(alert.value("node_id", ""), "b");
  EXPECT_TRUE(b_.proc->WaitForOutput("raft: this node is cut off from its cluster", 30s));

  auto back = on_b_.Post("/api/v1/raft/reattach", json{{"raft_addr", b_.RaftAddr()}}.dump());
  ASSERT_EQ(back.status, 200) << back.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Body(back).value("cluster_updated", false), true) << back.body;
  EXPECT_EQ(AddrOf(StatusOfA(), "b"), b_.RaftAddr());
  EXPECT_TRUE(Eventually(
      [&] { return !Body(on_b_.Get("/api/v1/raft/status")).contains("isolation"); }, 40s))
      << Body(on_b_.Get("/api/v1/raft/status")).dump();
  EXPECT_TRUE(b_.proc->WaitForOutput(
      "raft: node reconnected to its cluster — clearing isolation alert", 30s));
}

// B is cut off as above while this machine holds an address besides loopback: B's alert then
// proposes that address with B's port. An empty re-attach request takes it: B listens there, the
// leader moves the member there, and B hears its leader again.
TEST_F(ClusterOpsE2ETest, AnIsolatedNodeReattachesWhereItsAlertProposes) {
  ASSERT_EQ(SuffrageOf(StatusOfA(), "b"), "nonvoter") << StatusOfA().dump();
  ASSERT_NO_FATAL_FAILURE(CutOffB("isolate"));

  // Two minutes without a leader, then the detector's next look.
  const json alert = IsolationOfB(240s);
  ASSERT_TRUE(alert.is_object()) << Body(on_b_.Get("/api/v1/raft/status")).dump()
                                 << b_.proc->ErrSoFar();
  const std::string proposed = alert.value("fix_target", "");
  if (proposed.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  EXPECT_EQ(alert.value("fix", ""), "readvertise") << alert.dump();
  EXPECT_TRUE(proposed.ends_with(":" + std::to_string(b_.raft_port))) << proposed;

  auto moved = on_b_.Post("/api/v1/raft/reattach", "{}");
  ASSERT_EQ(moved.status, 200) << moved.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Body(moved).value("raft_addr", ""), proposed) << moved.body;
  EXPECT_EQ(Body(moved).value("cluster_updated", false), true) << moved.body;
  EXPECT_EQ(AddrOf(StatusOfA(), "b"), proposed) << StatusOfA().dump();
  EXPECT_NE(ReadFile(b_.dir.Join(".env")).find("RAFT_ADVERTISE_ADDR=" + proposed),
            std::string::npos);

  // A write on the leader reaches B at its new address, and the alert goes.
  ASSERT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200);
  const std::uint64_t written = StatusOfA()["status"].value("last_index", std::uint64_t{0});
  EXPECT_TRUE(Eventually(
      [&] {
        json s = Body(on_b_.Get("/api/v1/raft/status"));
        if (!s.is_object() || s.contains("isolation")) return false;
        const json st = s.value("status", json::object());
        return st.value("applied_index", std::uint64_t{0}) >= written &&
               st.value("leader_id", "") == "a";
      },
      60s))
      << Body(on_b_.Get("/api/v1/raft/status")).dump() << b_.proc->ErrSoFar();
}

// A third node joins A's cluster: stopping one of three leaves A a majority to lead with.
class ThreeNodesE2ETest : public ClusterOpsE2ETest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClusterOpsE2ETest::SetUp());
    c_.Start({});
    auto joined = JoinThroughSetup(c_, a_, Token(), "c");
    ASSERT_EQ(joined.status, 200) << joined.body << c_.proc->ErrSoFar();
  }

  // The peer as the node's status shows it; null when it lists none of that id.
  static json PeerIn(Browser& on, const std::string& id) {
    for (const auto& p : PeersOf(Body(on.Get("/api/v1/raft/status")))) {
      if (p.value("id", "") == id) return p;
    }
    return json();
  }
  // Waits until the node's status shows the peer answering as asked; the peer as last shown.
  static json WaitAnswering(Browser& on, const std::string& id, bool answering) {
    json peer;
    Eventually(
        [&] {
          peer = PeerIn(on, id);
          return peer.is_object() && peer.contains("answering") &&
                 peer["answering"].get<bool>() == answering;
        },
        60s);
    return peer;
  }

  Node c_;
};

// Stopped, C shows down on the leader and on a follower (which asks the leader), since its last
// answer; started again, back since later. Each peer names the release it runs.
TEST_F(ThreeNodesE2ETest, AStoppedNodeShowsDownThenBackOnEveryNode) {
  for (Browser* on : {&admin_, &on_b_}) {
    json peer = WaitAnswering(*on, "c", true);
    ASSERT_TRUE(peer.value("answering", false)) << peer.dump();
    EXPECT_FALSE(peer.value("since", "").empty()) << peer.dump();
  }
  const std::string a_version = Body(a_.Call("GET", "/api/v1/node/identity")).value("version", "");
  ASSERT_FALSE(a_version.empty());
  EXPECT_TRUE(Eventually([&] { return PeerIn(on_b_, "a").value("version", "") == a_version; }, 30s))
      << PeerIn(on_b_, "a").dump();

  ASSERT_EQ(c_.proc->Stop().status, 0);
  json down_on_a = WaitAnswering(admin_, "c", false);
  ASSERT_FALSE(down_on_a.value("answering", true)) << down_on_a.dump();
  EXPECT_EQ(down_on_a.value("since", ""), down_on_a.value("last_contact", "-"))
      << "down since its last answer: " << down_on_a.dump();
  json down_on_b = WaitAnswering(on_b_, "c", false);
  ASSERT_FALSE(down_on_b.value("answering", true)) << down_on_b.dump();
  EXPECT_EQ(down_on_b.value("since", ""), down_on_a.value("since", "")) << "what the leader knows";
  EXPECT_TRUE(PeerIn(admin_, "b").value("answering", false)) << "the others answer on";

  ASSERT_NO_FATAL_FAILURE(c_.Restart());
  for (Browser* on : {&admin_, &on_b_}) {
    json back = WaitAnswering(*on, "c", true);
    ASSERT_TRUE(back.value("answering", false)) << back.dump();
    EXPECT_GT(back.value("since", ""), down_on_a.value("since", "")) << back.dump();
  }
}

// Removal asked of a follower goes through the leader, for a member that no longer answers too;
// what the leader refuses comes back as it said it.
TEST_F(ThreeNodesE2ETest, AFollowerRemovesAMemberThroughTheLeader) {
  ASSERT_EQ(Body(on_b_.Get("/api/v1/raft/status"))["status"].value("leader_id", ""), "a");
  struct Case {
    const char* id;
    int status;
    const char* says;
  } refused[] = {
      {"a", 409, "leads the cluster"},
      {"nobody", 404, "no cluster member has the id nobody"},
  };
  for (const Case& c : refused) {
    auto r = on_b_.Do("DELETE", std::string("/api/v1/raft/peers/") + c.id);
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }

  ASSERT_EQ(c_.proc->Stop().status, 0);
  ASSERT_FALSE(WaitAnswering(on_b_, "c", false).value("answering", true));
  auto removed = on_b_.Do("DELETE", "/api/v1/raft/peers/c");
  ASSERT_EQ(removed.status, 200) << removed.body << b_.proc->ErrSoFar();
  EXPECT_EQ(Body(removed).value("via", ""), "a") << removed.body;
  EXPECT_EQ(Count(StatusOfA(), "c"), 0) << StatusOfA().dump();
  EXPECT_TRUE(
      Eventually([&] { return Count(Body(on_b_.Get("/api/v1/raft/status")), "c") == 0; }, 30s));
  EXPECT_TRUE(
      a_.proc->WaitForOutput("raft: removed a node on another member's signed request", 5s));
  EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200) << "the cluster writes on";
}

// Removing a voter commits in the configuration without it: with one of three voters stopped,
// removing another that answers would leave the cluster without a leader until the stopped one
// came back. The leader refuses it before anything changes, naming the voter that does not
// answer and when to ask again, and leads on; removing the stopped voter itself is made.
TEST_F(ThreeNodesE2ETest, RemovingAVoterWhileAnotherIsDownIsRefusedAndTheLeaderLeadsOn) {
  ASSERT_TRUE(Eventually(
      [&] {
        json s = StatusOfA();
        return SuffrageOf(s, "b") == "voter" && SuffrageOf(s, "c") == "voter";
      },
      120s))
      << StatusOfA().dump();
  ASSERT_EQ(c_.proc->Stop().status, 0);
  ASSERT_FALSE(WaitAnswering(admin_, "c", false).value("answering", true));

  auto refused = admin_.Do("DELETE", "/api/v1/raft/peers/b");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(Body(refused).value("code", ""), "voters_unreachable") << refused.body;
  EXPECT_EQ(Body(refused).value("unreachable", json()), json::array({"c"})) << refused.body;
  EXPECT_NE(Body(refused).value("error", "").find("c does not answer; nothing was changed"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(refused.Header("retry-after").empty());

  // Through the follower the leader refuses it all the same.
  auto through_b = on_b_.Do("DELETE", "/api/v1/raft/peers/b");
  EXPECT_NE(through_b.status, 200) << through_b.body;
  EXPECT_NE(through_b.status, 500) << through_b.body;
  EXPECT_NE(through_b.body.find("c does not answer"), std::string::npos) << through_b.body;

  json st = StatusOfA();
  EXPECT_EQ(st["status"].value("leader_id", ""), "a") << st.dump();
  EXPECT_EQ(SuffrageOf(st, "b"), "voter") << st.dump();
  EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200) << "A leads and writes on";

  auto removed = admin_.Do("DELETE", "/api/v1/raft/peers/c");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Count(StatusOfA(), "c"), 0) << StatusOfA().dump();
  EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200) << "A leads and writes on";
}

// A node killed during its move (as a power cut would kill it) starts again where it was before:
// its new address was not saved. The leader, which owns the move's removal and addition, has
// kept it in the configuration, so once it runs again it is a voter as before. The kill lands
// at a few moments into the move, the leader's part among them.
TEST_F(ThreeNodesE2ETest, AMoverKilledDuringItsMoveIsAVoterAgainOnceItRestarts) {
  const auto three_voters = [&] {
    json s = StatusOfA();
    return SuffrageOf(s, "a") == "voter" && SuffrageOf(s, "b") == "voter" &&
           SuffrageOf(s, "c") == "voter";
  };
  ASSERT_TRUE(Eventually(three_voters, 120s)) << StatusOfA().dump();
  for (const auto into : {0ms, 40ms, 80ms, 120ms, 160ms}) {
    SCOPED_TRACE(std::to_string(into.count()) + " ms after it listens at its new address");
    const int port = testing::FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::thread move([&] {
      (void)on_b_.Post("/api/v1/raft/reattach", json{{"raft_addr", addr}}.dump());
    });
    // The cut comes a moment after the node listens at its new address, while it asks the
    // leader and the leader takes it out of the configuration and adds it there: the moment is
    // the case itself, not a wait for anything.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!Conn::Dial(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(into);
    ASSERT_EQ(::kill(b_.proc->Pid(), SIGKILL), 0);
    move.join();
    (void)b_.proc->Stop();
    ASSERT_NO_FATAL_FAILURE(b_.Restart());
    EXPECT_TRUE(Eventually(
        [&] { return three_voters() && PeerIn(admin_, "b").value("answering", false); }, 180s))
        << StatusOfA().dump() << b_.proc->ErrSoFar();
    EXPECT_EQ(admin_.Post("/api/v1/raft/join-token", "{}").status, 200) << "A leads and writes on";
  }
}

// Which members answer is the leader's to tell, and only to a member that signs its question.
TEST_F(ThreeNodesE2ETest, OnlyTheLeaderTellsWhoAnswersAndOnlyToASignedQuestion) {
  const std::string path = "/api/v1/cluster/contacts";
  const std::string body = json{{"cluster_id", "c1"}}.dump();
  WaitAnswering(admin_, "c", true);
  auto unsigned_ask = a_.Call("POST", path, body);
  EXPECT_EQ(unsigned_ask.status, 401) << unsigned_ask.body;
  // Each asks as itself: the cluster's signature, and its own node key's beside it.
  auto as = [&](Node& n, const std::string& id, HeaderList headers) {
    const std::string key = NodeKeyFile(n.dir.Path());
    EXPECT_FALSE(key.empty()) << id << " keeps no node key";
    return WithNodeSignature(std::move(headers), key, id, "X-KD-Forward-Signature",
                             "X-KD-Forward-Node-Signature");
  };
  auto on_follower =
      b_.Call("POST", path, body, as(c_, "c", Signed(path, body, NowNanos(), "ask-b", {"c", "b"})));
  EXPECT_EQ(on_follower.status, 409) << on_follower.body;
  auto answered =
      a_.Call("POST", path, body, as(b_, "b", Signed(path, body, NowNanos(), "ask-a", {"b", "a"})));
  ASSERT_EQ(answered.status, 200) << answered.body;
  std::set<std::string> ids;
  const json contacts = Body(answered).value("contacts", json::array());
  for (const auto& c : contacts) {
    if (c.value("answering", false)) ids.insert(c.value("id", ""));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"})) << answered.body;
}

// Writers of gateway routes, blocks and accounts through one node. Every write answered 201 (an
// account: 200) is kept; every other answer is counted by its status, and a refusal must say why
// and when to come back. An account registers with an invitation of that node (invitations are
// the node's own); one refused is registered again with the same invitation, which a refusal
// must leave unused. Registrations count against the sign-in routes' limit: one every 7 s.
class ReplicatedWriters {
 public:
  enum Kind { kRoute, kBlock, kAccount };

  ReplicatedWriters(int port, const std::string& access_token) {
    for (const Kind kind : {kRoute, kBlock}) {
      threads_.emplace_back([this, port, access_token, kind] {
        Browser on(port);
        on.SetCookie("access_token", access_token);
        while (!stop_.load()) {
          const int n = next_.fetch_add(1);
          Note(Write(on, kind, n), kind, "");
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    threads_.emplace_back([this, port, access_token] {
      Browser admin(port);
      admin.SetCookie("access_token", access_token);
      std::string email, token;
      while (!stop_.load()) {
        if (token.empty()) {
          email = "u" + std::to_string(next_.fetch_add(1)) + "@example.com";
          Reply invited = admin.Post("/api/v1/invitations", json{{"email", email}}.dump());
          token = Body(invited)["data"].value("token", "");
        }
        if (!token.empty()) {
          Browser newcomer(port, "192.0.2.7");
          Reply r = newcomer.Post(
              "/api/v1/auth/register",
              json{{"email", email}, {"password", "userpass12"}, {"invite_token", token}}.dump());
          Note(r, kAccount, email);
          if (r.status != 503) token.clear();
        }
        for (int i = 0; i < 70 && !stop_.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~ReplicatedWriters() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::set<std::string> Routes() {
    std::lock_guard lock(mu_);
    return routes_;
  }
  std::set<std::string> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  std::set<std::string> Accounts() {
    std::lock_guard lock(mu_);
    return accounts_;
  }
  std::size_t Made() {
    std::lock_guard lock(mu_);
    return routes_.size() + blocks_.size() + accounts_.size();
  }
  std::map<int, int> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  std::vector<std::string> BadRefusals() {
    std::lock_guard lock(mu_);
    return bad_refusals_;
  }

 private:
  // A gateway route or block (accounts have a thread of their own).
  static Reply Write(Browser& on, Kind kind, int n) {
    const std::string id = std::to_string(n);
    if (kind == kRoute) {
      return on.Post("/api/v1/gateway/routes", json{{"name", "r" + id},
                                                    {"domain", "r" + id + ".example.com"},
                                                    {"target_host", "10.0.0.5"},
                                                    {"target_port", 8080}}
                                                   .dump());
    }
    return on.Post("/api/v1/gateway/blocks",
                   json{{"cidr", "198.19." + std::to_string(n / 250) + "." +
                                     std::to_string(n % 250 + 1) + "/32"}}
                       .dump());
  }

  void Note(const Reply& r, Kind kind, const std::string& email) {
    std::lock_guard lock(mu_);
    ++answers_[r.status];
    const json body = Body(r);
    if (kind == kRoute && r.status == 201) {
      routes_.insert(body["route"].value("route_id", ""));
    } else if (kind == kBlock && r.status == 201) {
      blocks_.insert(body["block"].value("block_id", ""));
    } else if (kind == kAccount && r.status == 200) {
      accounts_.insert(email);
    } else if (kind == kAccount && r.status != 503) {
      bad_refusals_.push_back("registering " + email + ": " + std::to_string(r.status) + " " +
                              r.body);
    } else if (r.status == 503 &&
               (body.value("code", "") != "leader_unavailable" || r.Header("retry-after").empty() ||
                body.value("error", "").find("moving to a new address") != std::string::npos)) {
      bad_refusals_.push_back(r.body);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> next_{0};
  std::mutex mu_;
  std::set<std::string> routes_, blocks_;
  std::set<std::string> accounts_;
  std::map<int, int> answers_;
  std::vector<std::string> bad_refusals_;
  std::vector<std::thread> threads_;
};

// The acknowledged accounts a node does not list.
std::size_t AccountsMissingOn(Browser& on, const std::set<std::string>& emails) {
  std::set<std::string> have;
  for (const auto& u : Body(on.Get("/api/v1/users?limit=100")).value("data", json::array())) {
    have.insert(u.value("email", ""));
  }
  std::size_t missing = 0;
  for (const auto& email : emails) missing += have.contains(email) ? 0 : 1;
  return missing;
}

// The acknowledged routes and blocks a node does not hold.
std::size_t MissingOn(Browser& on, const std::set<std::string>& routes,
                      const std::set<std::string>& blocks) {
  std::set<std::string> have;
  for (const auto& r : Body(on.Get("/api/v1/gateway")).value("routes", json::array())) {
    have.insert(r.value("route_id", ""));
  }
  for (const auto& b : Body(on.Get("/api/v1/gateway/blocks")).value("blocks", json::array())) {
    have.insert(b.value("block_id", ""));
  }
  std::size_t missing = 0;
  for (const auto* want : {&routes, &blocks}) {
    for (const auto& id : *want) missing += have.contains(id) ? 0 : 1;
  }
  return missing;
}

// A node whose layer restarts while it moves to a new consensus port writes nothing on its own:
// each write through it (gateway routes and blocks, accounts) is made in the cluster or
// refused (503 leader_unavailable, the move named, a Retry-After), so every write it
// acknowledged is on every node, and still is once the node was stopped while the others wrote
// on and has caught up again.
TEST_F(ThreeNodesE2ETest, WritesThroughAMovingNodeAreMadeEverywhereOrRefused) {
  ASSERT_EQ(admin_
                .Do("PUT", "/api/v1/gateway/config",
                    ExternalGatewayConfig(a_.dir.Join("traefik-dynamic")))
                .status,
            200);
  ReplicatedWriters writers(b_.port, admin_.Cookie("access_token"));
  ASSERT_TRUE(Eventually(
      [&] {
        return !writers.Routes().empty() && !writers.Blocks().empty() &&
               !writers.Accounts().empty();
      },
      60s))
      << json(writers.Answers()).dump() << b_.proc->ErrSoFar();
  for (int move = 0; move < 2; ++move) {
    const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    auto moved = on_b_.Post("/api/v1/raft/reattach", json{{"raft_addr", addr}}.dump());
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_TRUE(Body(moved).value("cluster_updated", false)) << moved.body;
    const std::size_t before = writers.Made();
    EXPECT_TRUE(Eventually([&] { return writers.Made() >= before + 6; }, 60s))
        << json(writers.Answers()).dump();
  }
  writers.Stop();
  const auto routes = writers.Routes();
  const auto blocks = writers.Blocks();
  const auto accounts = writers.Accounts();
  EXPECT_EQ(writers.Answers().count(500), 0u) << json(writers.Answers()).dump();
  EXPECT_TRUE(writers.BadRefusals().empty()) << json(writers.BadRefusals()).dump();

  Browser on_c(c_.port);
  on_c.SetCookie("access_token", admin_.Cookie("access_token"));
  std::size_t missing = 0;
  for (Browser* on : {&admin_, &on_b_, &on_c}) {
    EXPECT_TRUE(Eventually([&] { return (missing = MissingOn(*on, routes, blocks)) == 0; }, 60s))
        << missing << " of " << routes.size() + blocks.size() << " acknowledged writes missing";
    EXPECT_TRUE(Eventually([&] { return (missing = AccountsMissingOn(*on, accounts)) == 0; }, 60s))
        << missing << " of " << accounts.size() << " acknowledged accounts missing";
  }

  // Stopped while the cluster writes on, the node comes back behind and catches up: what it
  // acknowledged before is still everywhere.
  ASSERT_EQ(b_.proc->Stop().status, 0);
  auto later = admin_.Post("/api/v1/gateway/blocks", R"({"cidr":"198.18.0.1/32"})");
  ASSERT_EQ(later.status, 201) << later.body;
  auto with_later = blocks;
  with_later.insert(Body(later)["block"].value("block_id", ""));
  ASSERT_NO_FATAL_FAILURE(b_.Restart());
  for (Browser* on : {&admin_, &on_b_, &on_c}) {
    EXPECT_TRUE(
        Eventually([&] { return (missing = MissingOn(*on, routes, with_later)) == 0; }, 90s))
        << missing << " acknowledged writes missing after the restart\n"
        << b_.proc->ErrSoFar();
  }
}

}  // namespace
}  // namespace keldra::e2e
