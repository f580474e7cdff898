// A cluster of machines as an administrator builds one: servers on machines of their own (the
// fleet fixture), TLS on, no certificate authority installed anywhere, joined through the setup
// endpoints with the https URL and the token the administration page shows.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Conn;
using e2e::Fleet;
using e2e::Reply;
using e2e::Within;
using json = nlohmann::json;

constexpr const char* kBridgeSecret = "fleet-bridge-secret-0123456789abcdef";

// The authority a machine offers for download (public, plain HTTP).
std::string AuthorityOf(Fleet& f, std::size_t i) {
  return f.BrowserFor(i).Get("/api/v1/tls/ca").body;
}

std::string FingerprintOf(Fleet& f, std::size_t i) {
  Browser admin = f.SignedIn(i);
  return Object(admin.Get("/api/v1/tls/status"))
      .value("status", json::object())
      .value("ca_fingerprint", "");
}

// What a certificate says of itself: its issuer and the addresses it names.
std::string Describe(X509* cert) {
  if (cert == nullptr) return "no certificate";
  char issuer[256] = {};
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  std::string out = std::string("issued by ") + issuer + ", naming";
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_IPADD || name->d.ip->length != 4) continue;
    const unsigned char* b = name->d.ip->data;
    out += " " + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
           "." + std::to_string(b[3]);
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The subjects of the authorities in a PEM text.
std::string Subjects(const std::string& pem) {
  std::string out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(ca), subject, sizeof subject);
    out += std::string(out.empty() ? "" : "; ") + subject;
    X509_free(ca);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out.empty() ? "no authority" : out;
}

// A TLS handshake with machine i at ip, verified against ca_pem with ip as the name checked.
// When it fails, `why` says what the machine served there and what it was checked against.
bool HandshakeVerifies(const std::string& ip, const std::string& ca_pem, std::string* why) {
  auto conn = Conn::Dial(ip, Fleet::kPort);
  if (!conn) {
    *why = "no connection";
    return false;
  }
  if (conn->StartTls({.ca_pem = ca_pem, .verify_ip = ip}, why)) return true;
  *why += std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(conn->Ssl())) +
          "); checked against " + Subjects(ca_pem);
  if (auto seen = Conn::Dial(ip, Fleet::kPort); seen && seen->StartTls()) {
    *why += "; served: " + Describe(seen->PeerCertificate().get());
  }
  return false;
}

// True when a request log names the join endpoint (not the token endpoint beside it).
bool NamesJoinRequest(const std::string& log) {
  const std::string path = "/api/v1/raft/join";
  for (auto at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
    if (at + path.size() >= log.size() || log[at + path.size()] != '-') return true;
  }
  return false;
}

// How machine `of`'s posts to the others have gone, as its status tells: the first thing to read
// when a stream misses its samples.
std::string DeliveriesOf(Fleet& f, std::size_t of) {
  const Reply r = f.SignedIn(of).Get("/api/v1/raft/status");
  return f[of].name + "'s deliveries (status " + std::to_string(r.status) +
         "): " + Object(r).value("metric_deliveries", json()).dump();
}

bool EveryStreamCarriesEveryMachine(Fleet& f, const std::vector<std::size_t>& members,
                                    std::string* missing) {
  for (std::size_t on : members) {
    for (std::size_t of : members) {
      if (on == of) continue;
      if (!Within(120s, [&] { return f.StreamCarries(on, of, 10s); })) {
        *missing = f[on].name + " never streamed " + f[of].name + "'s samples; " + f[on].name +
                   " lists it as host " + std::to_string(f.HostIDOn(on, of)) + "; " +
                   DeliveriesOf(f, of);
        return false;
      }
    }
  }
  return true;
}

// A proc tree as a container sees its host's mounted: every machine-wide entry of /proc, and a
// process 1 in the machine's network namespace. In the fleet the machine is the server's own
// namespace, so its "1" is the reading process itself.
void MirrorHostProc(const testing::TempDir& dir) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    fs::create_directory_symlink(entry.path(), dir.Join(name));
  }
  fs::create_directory_symlink("/proc/self", dir.Join("1"));
}

// Whether a node id names machine i: a machine joined through setup without a node id is named
// after its host name.
bool Names(Fleet& f, const std::string& id, std::size_t i) {
  return id == f[i].name || id.starts_with(f[i].name + "-");
}

json RaftStatus(Fleet& f, std::size_t on) {
  return Object(f.SignedIn(on).Get("/api/v1/raft/status")).value("status", json::object());
}

// The machine whose node leads as machine `on` sees it; f.size() while none does.
std::size_t LeaderOn(Fleet& f, std::size_t on) {
  const std::string id = RaftStatus(f, on).value("leader_id", "");
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!id.empty() && Names(f, id, i)) return i;
  }
  return f.size();
}

// The consensus address machine `on` lists for machine `of`.
std::string ListedAddress(Fleet& f, std::size_t on, std::size_t of) {
  for (const auto& p : RaftStatus(f, on).value("peers", json::array())) {
    if (Names(f, p.value("id", ""), of)) return p.value("addr", "");
  }
  return "";
}

// Every machine of the fleet started and in one cluster; the machine that leads it.
void FormWithLeader(Fleet& f, std::size_t* leader) {
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < f.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(f.Start(i));
    all.push_back(i);
  }
  ASSERT_NO_FATAL_FAILURE(f.FormCluster(all));
  ASSERT_TRUE(Within(60s, [&] { return (*leader = LeaderOn(f, 0)) < f.size(); })) << f.Logs();
}

// A write an administrator makes on a node (a join token goes into the cluster's log, through
// the leader when the node follows).
Reply Write(Browser& admin) { return admin.Post("/api/v1/raft/join-token", "{}"); }

TEST(FleetE2ETest, MachinesJoinOverHttpsTrustTheirAuthorityAndKeepTheirStream) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(4);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(f.Start(i));
  // The fourth machine leads a cluster of its own: the hub later, another cluster's node first.
  ASSERT_NO_FATAL_FAILURE(f.Start(3, {{"RAFT_ENABLED", "true"},
                                      {"RAFT_CLUSTER_ID", "hub"},
                                      {"RAFT_NODE_ID", f[3].name},
                                      {"RAFT_BIND_ADDR", ":7000"},
                                      {"RAFT_ADVERTISE_ADDR", f[3].ip + ":7000"},
                                      {"RAFT_BOOTSTRAP", "true"},
                                      {"RAFT_BRIDGE_ENABLED", "true"},
                                      {"RAFT_BRIDGE_MODE", "hub"},
                                      {"RAFT_BRIDGE_SHARED_SECRET", kBridgeSecret}}));

  // A cluster of two; the third machine is the one that joins from another address below.
  ASSERT_NO_FATAL_FAILURE(f.FormCluster({0, 1}));
  const json token = f.IssueToken(0);
  const std::string secret = token.value("token", "").substr(0, token.value("token", "").find('.'));
  const std::string fingerprint = FingerprintOf(f, 0);
  ASSERT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(token.value("token", ""), secret + "." + fingerprint);
  EXPECT_EQ(token.value("ca_cert_hash", ""), "sha256:" + fingerprint);
  EXPECT_EQ(token.value("peer_url", ""), f[0].URL());

  // Refused before the token leaves the joining machine: plain HTTP to another machine, a
  // fingerprint that is not the leader's, and a node of another cluster.
  std::string wrong = fingerprint;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, url, token, code;
  } refusals[] = {
      {"plain http", "http://" + f[0].ip + ":8080", token.value("token", ""), "plain_http_join"},
      {"wrong fingerprint", f[0].URL(), secret + "." + wrong, "peer_untrusted"},
      {"another cluster's node", f[3].URL(), token.value("token", ""), "peer_untrusted"},
  };
  for (const auto& c : refusals) {
    Reply r = f.JoinThroughSetup(2, c.url, c.token);
    EXPECT_NE(r.status, 200) << c.name;
    EXPECT_EQ(Object(r).value("code", ""), c.code) << c.name << ": " << r.body << f.Logs();
  }
  EXPECT_FALSE(NamesJoinRequest(f[3].proc->ErrSoFar()))
      << "the other cluster's node never saw a join request";

  // The same token, whole and with the https URL, joins: it was never sent, so never used.
  Reply joined = f.JoinThroughSetup(2, token.value("peer_url", ""), token.value("token", ""));
  ASSERT_EQ(joined.status, 200) << joined.body << f.Logs();
  ASSERT_TRUE(Within(120s, [&] {
    json st = Object(f.SignedIn(0).Get("/api/v1/raft/status"));
    int voters = 0;
    for (const auto& p : st.value("status", json::object()).value("peers", json::array())) {
      voters += p.value("suffrage", "") == "voter";
    }
    return voters == 3;
  })) << f.Logs();

  // Every node serves a certificate of the cluster's authority for its own address, and every
  // node's stream carries every machine's samples.
  const std::string ca = AuthorityOf(f, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string why;
    EXPECT_TRUE(Within(60s, [&] { return HandshakeVerifies(f[i].ip, ca, &why); }))
        << f[i].name << ": " << why;
  }
  std::string missing;
  EXPECT_TRUE(EveryStreamCarriesEveryMachine(f, {0, 1, 2}, &missing)) << missing << f.Logs();
  // The status names each peer the metric stream posts to, delivered to.
  EXPECT_TRUE(Within(60s, [&] {
    json d = Object(f.SignedIn(1).Get("/api/v1/raft/status")).value("metric_deliveries", json());
    int healthy = 0;
    for (const auto& p : d) healthy += p.value("healthy", false);
    return healthy == 2;
  })) << Object(f.SignedIn(1).Get("/api/v1/raft/status")).dump();

  // The leader goes away: writes on a follower, forwarded to the new leader over https, succeed.
  f.Kill(0);
  Browser on_b = f.SignedIn(1);
  ASSERT_TRUE(Within(90s, [&] { return on_b.Post("/api/v1/raft/join-token", "{}").status == 200; }))
      << f.Logs();
  for (int i = 0; i < 5; ++i) {
    Reply r = on_b.Post("/api/v1/raft/join-token", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  ASSERT_NO_FATAL_FAILURE(f.Start(0));

  // A follower that joined over https moves to a new address: its certificate follows, and the
  // others' batches reach it there, without a restart.
  std::string leader;
  ASSERT_TRUE(Within(60s, [&] {
    leader = Object(f.SignedIn(1).Get("/api/v1/raft/status"))
                 .value("status", json::object())
                 .value("leader_id", "");
    return !leader.empty();
  }));
  // A machine joined through setup without a node id is named after its host name.
  auto names = [&](const std::string& id, std::size_t i) {
    return id == f[i].name || id.starts_with(f[i].name + "-");
  };
  auto is = [&](std::size_t i) { return names(leader, i); };
  auto is_node = [&](const json& peer, std::size_t i) { return names(peer.value("id", ""), i); };
  const std::size_t mover = is(2) ? 1 : 2;
  const std::size_t other = mover == 1 ? 2 : 1;
  const std::string old_ip = f[mover].ip;
  const std::string new_ip = f.AddAddress(mover);
  Reply moved =
      f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", new_ip + ":7000"}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body << f.Logs();
  EXPECT_EQ(Object(moved).value("cluster_updated", false), true) << moved.body;
  f.RemoveAddress(mover, old_ip);
  f[mover].ip = new_ip;
  {
    std::string why;
    EXPECT_TRUE(Within(60s, [&] { return HandshakeVerifies(new_ip, ca, &why); })) << why;
  }
  EXPECT_TRUE(Within(120s, [&] { return f.StreamCarries(mover, other, 10s); })) << f.Logs();
  EXPECT_TRUE(Within(120s, [&] { return f.StreamCarries(other, mover, 10s); })) << f.Logs();
  // Every voter dials the moved machine at its new address: the voters' lists name it there.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Within(60s,
                       [&] {
                         for (const auto& p : Object(f.SignedIn(i).Get("/api/v1/raft/status"))
                                                  .value("status", json::object())
                                                  .value("peers", json::array())) {
                           if (is_node(p, mover)) return p.value("addr", "") == new_ip + ":7000";
                         }
                         return false;
                       }))
        << f[i].name << " still lists the old address";
  }

  // The site federates with the hub: it adopts the hub's authority, its nodes re-issue their
  // certificates from it, and its own stream goes on.
  Browser site_admin = f.SignedIn(1);
  Reply uplink =
      site_admin.Post("/api/v1/raft/bridge", json{{"shared_secret", kBridgeSecret},
                                                  {"mode", "push"},
                                                  {"remote_seeds", {"http://" + f[3].ip + ":8080"}}}
                                                 .dump());
  ASSERT_EQ(uplink.status, 200) << uplink.body;
  const std::string hub_ca = AuthorityOf(f, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    std::string why;
    EXPECT_TRUE(Within(180s, [&] { return HandshakeVerifies(f[i].ip, hub_ca, &why); }))
        << f[i].name << " never served a certificate of the hub's authority: " << why << f.Logs();
  }
  EXPECT_TRUE(EveryStreamCarriesEveryMachine(f, {0, 1, 2}, &missing)) << missing << f.Logs();

  // The machine that moved and one other keep the quorum when the third is lost: writes through
  // either go on.
  std::string now_leading;
  ASSERT_TRUE(Within(60s, [&] {
    now_leading = Object(f.SignedIn(mover).Get("/api/v1/raft/status"))
                      .value("status", json::object())
                      .value("leader_id", "");
    return !now_leading.empty();
  }));
  std::size_t partner = mover == 0 ? 1 : 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != mover && names(now_leading, i)) partner = i;
  }
  const std::size_t third = 3 - mover - partner;
  f.Kill(third);
  for (std::size_t via : {mover, partner, mover, partner}) {
    Browser admin = f.SignedIn(via);
    EXPECT_TRUE(
        Within(60s, [&] { return admin.Post("/api/v1/raft/join-token", "{}").status == 200; }))
        << "no write through " << f[via].name << " without " << f[third].name << f.Logs();
  }
}

// The leader's machine gets a new address and the administrator re-attaches it there. The
// leadership goes to another voter first, which records the move; writes through the other nodes
// go on meanwhile, the cluster lists the node at its new address, every later write through any
// node succeeds, and the moved node and one other keep the quorum without the third.
TEST(FleetE2ETest, TheLeaderReattachedUnderANewAddressHandsOverAndEveryLaterWriteSucceeds) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "l");
  std::size_t mover = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &mover));
  const std::size_t writer = mover == 0 ? 1 : 0;

  // Writes through another node while the leader moves: each may wait for a leader, none fails.
  std::atomic<bool> moving{true};
  std::vector<std::string> failed;
  std::atomic<int> written{0};
  std::thread writes([&, admin = f.SignedIn(writer)]() mutable {
    while (moving) {
      Reply r = Write(admin);
      if (r.status != 200) failed.push_back(std::to_string(r.status) + " " + r.body);
      ++written;
      std::this_thread::sleep_for(100ms);
    }
  });

  const json before = RaftStatus(f, mover);
  const std::string old_ip = f[mover].ip;
  const std::string new_ip = f.AddAddress(mover);
  Reply moved =
      f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", new_ip + ":7000"}}.dump());
  f.RemoveAddress(mover, old_ip);
  f[mover].ip = new_ip;
  // A few writes more once the old address is gone, answered whatever they waited for.
  const int written_by_move = written;
  EXPECT_TRUE(Within(60s, [&] { return written >= written_by_move + 10; })) << f.Logs();
  moving = false;
  writes.join();
  ASSERT_EQ(moved.status, 200) << moved.body << f.Logs();
  const json result = Object(moved);
  EXPECT_EQ(result.value("cluster_updated", false), true) << moved.body << f.Logs();
  const std::string handed_to = result.value("leadership_handed_to", "");
  EXPECT_FALSE(handed_to.empty() || Names(f, handed_to, mover)) << moved.body;
  EXPECT_GT(written.load(), 0);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << written.load() << " writes through "
                              << f[writer].name << " failed, first: " << failed.front() << f.Logs();

  // The moved node keeps its log: it goes on from where it was, in the same terms.
  json after;
  EXPECT_TRUE(Within(60s,
                     [&] {
                       after = RaftStatus(f, mover);
                       return after.value("commit_index", 0ull) >
                                  before.value("commit_index", 0ull) &&
                              after.value("term", 0ull) >= before.value("term", 0ull);
                     }))
      << "before " << before.dump() << "\nafter " << after.dump() << f.Logs();

  // Every node lists the moved node at its new address and knows a leader.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Within(60s,
                       [&] {
                         return ListedAddress(f, i, mover) == new_ip + ":7000" &&
                                LeaderOn(f, i) < f.size();
                       }))
        << f[i].name << " lists " << ListedAddress(f, i, mover) << f.Logs();
  }
  for (std::size_t via = 0; via < 3; ++via) {
    Browser admin = f.SignedIn(via);
    for (int i = 0; i < 5; ++i) {
      Reply r = Write(admin);
      EXPECT_EQ(r.status, 200) << "write " << i << " through " << f[via].name << ": " << r.body;
    }
  }

  // The quorum holds with the node at its new address: without a third node, writes go on
  // through the moved one and the one left.
  std::size_t now_leading = f.size();
  ASSERT_TRUE(Within(60s, [&] { return (now_leading = LeaderOn(f, mover)) < f.size(); }));
  // The leader goes when it is another node: the two left elect one over the new address.
  const std::size_t third = now_leading == mover ? (mover + 1) % 3 : now_leading;
  const std::size_t partner = 3 - mover - third;
  f.Kill(third);
  for (std::size_t via : {mover, partner}) {
    Browser admin = f.SignedIn(via);
    EXPECT_TRUE(Within(60s, [&] { return Write(admin).status == 200; }))
        << "no write through " << f[via].name << " without " << f[third].name << f.Logs();
  }
}

// Whether the leader's status shows machine `of` answering it as asked.
bool LeaderSees(Fleet& f, std::size_t leader, std::size_t of, bool answering) {
  for (const auto& p : RaftStatus(f, leader).value("peers", json::array())) {
    if (Names(f, p.value("id", ""), of) && p.contains("answering")) {
      return p["answering"].get<bool>() == answering;
    }
  }
  return false;
}

// Whether the settings file of machine i names this consensus address.
bool SavedAddress(Fleet& f, std::size_t i, const std::string& addr) {
  std::ifstream in(f[i].dir->Join(".env"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("RAFT_ADVERTISE_ADDR=" + addr) != std::string::npos;
}

// While a voter is down, neither the leader nor a follower can move: the member would leave the
// configuration and the change could not commit without the node that is gone. Each move is
// refused up front, naming the node that does not answer; the leader stays, the writes through
// the follower go on, nothing is saved. Once the node is back, the same moves go through.
TEST(FleetE2ETest, AMoveWithAVoterDownIsRefusedUpFrontAndGoesThroughOnceItIsBack) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "q");
  std::size_t leader = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &leader));
  const std::size_t follower = (leader + 1) % 3;
  const std::size_t down = (leader + 2) % 3;
  f.Kill(down);
  // A voter counts as down once the leader has not heard from it for its window (as the Cluster
  // page shows it), not when its port refuses a connection.
  ASSERT_TRUE(Within(60s, [&] { return LeaderSees(f, leader, down, false); })) << f.Logs();

  // Writes through the follower, and the leader each live node names, all the while.
  std::atomic<bool> watching{true};
  std::vector<std::string> failed, leaderless;
  int written = 0;
  std::thread watch([&, admin = f.SignedIn(follower),
                     viewers =
                         std::vector<Browser>{f.SignedIn(leader), f.SignedIn(follower)}]() mutable {
    while (watching) {
      Reply r = Write(admin);
      ++written;
      if (r.status != 200) failed.push_back(std::to_string(r.status) + " " + r.body);
      for (Browser& viewer : viewers) {
        const Reply st = viewer.Get("/api/v1/raft/status");
        const std::string id = Object(st).value("status", json::object()).value("leader_id", "");
        if (st.status == 200 && !Names(f, id, leader) && !Names(f, id, follower)) {
          leaderless.push_back("leader \"" + id + "\"");
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::map<std::size_t, std::string> new_ip;
  for (std::size_t mover : {leader, follower}) {
    new_ip[mover] = f.AddAddress(mover);
    const std::string to = new_ip[mover] + ":7000";
    Reply refused = f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", to}}.dump());
    const json body = Object(refused);
    EXPECT_EQ(refused.status, 503) << f[mover].name << ": " << refused.body << f.Logs();
    EXPECT_EQ(body.value("code", ""), "voters_unreachable") << refused.body;
    EXPECT_FALSE(body.contains("leadership_handed_to")) << refused.body;
    const json named = body.value("unreachable", json::array());
    EXPECT_TRUE(named.size() == 1 && Names(f, named[0].get<std::string>(), down)) << refused.body;
    EXPECT_FALSE(SavedAddress(f, mover, to)) << f[mover].name << " saved the refused address";
    for (std::size_t on : {leader, follower}) {
      EXPECT_EQ(ListedAddress(f, on, mover), f[mover].ip + ":7000") << f[on].name;
    }
  }
  watching = false;
  watch.join();
  EXPECT_GT(written, 0);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << written
                              << " writes failed, first: " << failed.front() << f.Logs();
  EXPECT_TRUE(leaderless.empty()) << leaderless.size()
                                  << " looks found no live leader, first: " << leaderless.front()
                                  << f.Logs();

  // The node comes back: the same moves go through, the follower's first, then the leader's.
  ASSERT_NO_FATAL_FAILURE(f.Start(down));
  ASSERT_TRUE(Within(60s, [&] { return LeaderOn(f, down) < f.size(); })) << f.Logs();
  for (std::size_t mover : {follower, leader}) {
    const std::string to = new_ip[mover] + ":7000";
    Reply moved = f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", to}}.dump());
    ASSERT_EQ(moved.status, 200) << f[mover].name << ": " << moved.body << f.Logs();
    EXPECT_EQ(Object(moved).value("cluster_updated", false), true) << moved.body;
    EXPECT_TRUE(SavedAddress(f, mover, to));
    f.RemoveAddress(mover, f[mover].ip);
    f[mover].ip = new_ip[mover];
    for (std::size_t on = 0; on < 3; ++on) {
      EXPECT_TRUE(Within(60s, [&] { return ListedAddress(f, on, mover) == to; }))
          << f[on].name << " lists " << ListedAddress(f, on, mover) << f.Logs();
    }
  }
  for (std::size_t via = 0; via < 3; ++via) {
    Browser admin = f.SignedIn(via);
    EXPECT_TRUE(Within(60s, [&] { return Write(admin).status == 200; }))
        << "no write through " << f[via].name << f.Logs();
  }
}

// How many times machine i's server started its consensus layer while it ran.
std::size_t LayerStarts(Fleet& f, std::size_t i) {
  const std::string log = f[i].proc->ErrSoFar();
  std::size_t n = 0;
  for (auto at = log.find("raft: layer activated at runtime"); at != std::string::npos;
       at = log.find("raft: layer activated at runtime", at + 1)) {
    ++n;
  }
  return n;
}

// Resumes a process the test stopped, whatever becomes of the test.
struct Resume {
  int pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

// A voter's process is frozen (SIGSTOP): its kernel still completes TCP handshakes at its
// consensus port, as a hung process's or a paused virtual machine's does, but the leader hears
// nothing from it. A move of a follower and then of the leader is refused at once, naming it:
// nothing is handed over, restarted or saved, the membership and the leader stay. Once it
// resumes, the leader is the same and every node takes writes.
TEST(FleetE2ETest, AMoveWithAVoterFrozenIsRefusedAtOnceAndNothingIsRestarted) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "z");
  std::size_t leader = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &leader));
  const std::size_t follower = (leader + 1) % 3;
  const std::size_t frozen = (leader + 2) % 3;
  ASSERT_TRUE(Within(60s, [&] { return LeaderSees(f, leader, frozen, true); })) << f.Logs();

  ASSERT_EQ(::kill(f[frozen].proc->Pid(), SIGSTOP), 0);
  {
    Resume resume{f[frozen].proc->Pid()};
    // The leader's own view: it stops hearing from the frozen voter within a few heartbeats.
    ASSERT_TRUE(Within(60s, [&] { return LeaderSees(f, leader, frozen, false); }))
        << RaftStatus(f, leader).dump();
    for (std::size_t mover : {follower, leader}) {
      SCOPED_TRACE(mover == leader ? "the leader moves" : "a follower moves");
      const std::size_t starts = LayerStarts(f, mover);
      const std::string new_ip = f.AddAddress(mover);
      const std::string to = new_ip + ":7000";
      Reply refused =
          f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", to}}.dump());
      const json body = Object(refused);
      EXPECT_EQ(refused.status, 503) << refused.body << f.Logs();
      EXPECT_EQ(body.value("code", ""), "voters_unreachable") << refused.body;
      const json named = body.value("unreachable", json::array());
      EXPECT_TRUE(named.size() == 1 && Names(f, named[0].get<std::string>(), frozen))
          << refused.body;
      EXPECT_NE(body.value("error", "").find(named.empty() ? "?" : named[0].get<std::string>()),
                std::string::npos)
          << refused.body;
      EXPECT_FALSE(body.contains("leadership_handed_to")) << refused.body;
      EXPECT_EQ(LayerStarts(f, mover), starts) << f[mover].name << " restarted its layer";
      EXPECT_FALSE(SavedAddress(f, mover, to)) << f[mover].name << " saved the refused address";
      for (std::size_t on : {leader, follower}) {
        EXPECT_EQ(ListedAddress(f, on, mover), f[mover].ip + ":7000") << f[on].name;
        EXPECT_EQ(LeaderOn(f, on), leader) << f[on].name << " names another leader";
      }
      f.RemoveAddress(mover, new_ip);
    }
  }

  // Resumed: the leader hears from it again and stays the leader; writes go through every node.
  EXPECT_TRUE(Within(60s, [&] { return LeaderSees(f, leader, frozen, true); })) << f.Logs();
  for (std::size_t via = 0; via < 3; ++via) {
    Browser admin = f.SignedIn(via);
    EXPECT_TRUE(Within(60s, [&] { return Write(admin).status == 200; }))
        << "no write through " << f[via].name << f.Logs();
  }
  for (std::size_t on = 0; on < 3; ++on) {
    EXPECT_EQ(LeaderOn(f, on), leader) << f[on].name << " names another leader" << f.Logs();
  }
}

// How many voters machine `on` lists.
std::size_t Voters(Fleet& f, std::size_t on) {
  std::size_t n = 0;
  for (const auto& p : RaftStatus(f, on).value("peers", json::array())) {
    n += p.value("suffrage", "") == "voter" ? 1 : 0;
  }
  return n;
}

// A voter freezes a moment before a move, while the leader still counts it among those it heard
// from lately, and stays frozen until the move's client has its answer. The move asks each voter
// for an answer at that moment and is refused at once, naming it, first a follower's and then the
// leader's. After the thaw the cluster has a leader within seconds and three voters, the mover
// at its old address, and writes go through every node.
TEST(FleetE2ETest, AMoveJustAfterAVoterFrozeIsAnsweredAndLeavesNoNodeOut) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "y");
  std::size_t leader = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &leader));
  ASSERT_TRUE(Within(120s, [&] { return Voters(f, leader) == 3; })) << RaftStatus(f, leader).dump();
  for (bool leader_moves : {false, true}) {
    SCOPED_TRACE(leader_moves ? "the leader moves" : "a follower moves");
    ASSERT_TRUE(Within(60s, [&] { return (leader = LeaderOn(f, 0)) < f.size(); })) << f.Logs();
    const std::size_t mover = leader_moves ? leader : (leader + 1) % 3;
    const std::size_t frozen = leader_moves ? (leader + 1) % 3 : (leader + 2) % 3;
    ASSERT_TRUE(Within(60s, [&] { return LeaderSees(f, leader, frozen, true); })) << f.Logs();
    const std::string old_addr = f[mover].ip + ":7000";
    const std::string new_ip = f.AddAddress(mover);
    Browser admin = f.SignedIn(mover);
    ASSERT_EQ(::kill(f[frozen].proc->Pid(), SIGSTOP), 0);
    Reply answer;
    {
      Resume resume{f[frozen].proc->Pid()};
      // Inside the leader's view of who answers it: the leader heard from the voter just now.
      std::this_thread::sleep_for(300ms);
      answer = admin.Post("/api/v1/raft/reattach", json{{"raft_addr", new_ip + ":7000"}}.dump());
    }
    const json body = Object(answer);
    EXPECT_EQ(answer.status, 503) << answer.body << f.Logs();
    EXPECT_EQ(body.value("code", ""), "voters_unreachable") << answer.body;
    const json named = body.value("unreachable", json::array());
    EXPECT_TRUE(named.size() == 1 && Names(f, named[0].get<std::string>(), frozen)) << answer.body;
    EXPECT_FALSE(answer.Header("retry-after").empty()) << answer.body;

    for (std::size_t on = 0; on < 3; ++on) {
      EXPECT_TRUE(Within(30s, [&] { return LeaderOn(f, on) < f.size(); }))
          << f[on].name << " names no leader" << f.Logs();
      EXPECT_TRUE(Within(
          60s, [&] { return Voters(f, on) == 3 && ListedAddress(f, on, mover) == old_addr; }))
          << f[on].name << ": " << RaftStatus(f, on).dump() << f.Logs();
    }
    EXPECT_FALSE(SavedAddress(f, mover, new_ip + ":7000"));
    f.RemoveAddress(mover, new_ip);
  }
  for (std::size_t via = 0; via < 3; ++via) {
    Browser admin = f.SignedIn(via);
    EXPECT_TRUE(Within(60s, [&] { return Write(admin).status == 200; }))
        << "no write through " << f[via].name << f.Logs();
  }
}

// A move the leader does not take (nothing answers at the new address where the leader is) is
// undone: the node listens at its old address again, and the answer says it is back only once
// the membership read back from the leader lists it there. It is, and it replicates on.
TEST(FleetE2ETest, AnUndoneMoveIsReadBackFromTheLeaderBeforeItSaysTheNodeIsBack) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "u");
  std::size_t leader = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &leader));
  const std::size_t mover = (leader + 1) % 3;
  const std::string old_addr = f[mover].ip + ":7000";
  // The node's own loopback: it listens there, and no other machine reaches it.
  const std::string to = "127.0.0.1:7001";
  Reply undone = f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", to}}.dump());
  const json body = Object(undone);
  ASSERT_EQ(undone.status, 502) << undone.body << f.Logs();
  EXPECT_EQ(body.value("reverted", false), true) << undone.body;
  EXPECT_EQ(body.value("member", false), true) << undone.body;
  EXPECT_EQ(body.value("raft_addr", ""), old_addr) << undone.body;
  EXPECT_TRUE(
      body.value("error", "").ends_with("the move was undone and this node is back at " + old_addr))
      << undone.body;
  bool listed = false;
  for (const auto& m : body.value("membership", json::array())) {
    listed = listed || (Names(f, m.value("id", ""), mover) && m.value("addr", "") == old_addr);
  }
  EXPECT_TRUE(listed) << undone.body;
  EXPECT_FALSE(SavedAddress(f, mover, to));
  for (std::size_t on = 0; on < 3; ++on) {
    EXPECT_TRUE(Within(60s, [&] { return ListedAddress(f, on, mover) == old_addr; }))
        << f[on].name << " lists " << ListedAddress(f, on, mover) << f.Logs();
  }
  // The node hears its leader at the old address: a write through it is made and applied.
  Browser admin = f.SignedIn(mover);
  EXPECT_TRUE(Within(60s, [&] { return Write(admin).status == 200; })) << f.Logs();
}

// The machine of a member that stayed behind is gone (an earlier release's factory reset left
// such members): the administrator removes it on the Cluster page. Then the leader is
// factory-reset: it hands the leadership over and has the new leader take it out before it
// resets, so no member of it is left and the one node left writes on alone.
TEST(FleetE2ETest, AResetLeaderLeavesNoMemberBehindAndAStaleOneCanBeRemoved) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "r");
  std::size_t leader = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &leader));
  const std::size_t stays = (leader + 1) % 3;
  const std::size_t gone = (leader + 2) % 3;
  auto members_on = [&](std::size_t on) {
    std::vector<std::size_t> listed;
    for (const auto& p : RaftStatus(f, on).value("peers", json::array())) {
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (Names(f, p.value("id", ""), i)) listed.push_back(i);
      }
    }
    std::ranges::sort(listed);
    return listed;
  };

  f.Kill(gone);
  std::string gone_id;
  for (const auto& p : RaftStatus(f, leader).value("peers", json::array())) {
    if (Names(f, p.value("id", ""), gone)) gone_id = p.value("id", "");
  }
  ASSERT_FALSE(gone_id.empty());
  Reply removed = f.SignedIn(leader).Do("DELETE", "/api/v1/raft/peers/" + gone_id);
  ASSERT_EQ(removed.status, 200) << removed.body << f.Logs();
  EXPECT_EQ(members_on(leader),
            (std::vector<std::size_t>{std::min(leader, stays), std::max(leader, stays)}));

  Reply reset = f.SignedIn(leader).Post("/api/v1/raft/factory-reset", "");
  ASSERT_EQ(reset.status, 200) << reset.body << f.Logs();
  EXPECT_EQ(Object(reset).value("removed_from_cluster", false), true) << reset.body << f.Logs();
  // The answer came once the new leader had taken the member out.
  EXPECT_EQ(members_on(stays), std::vector<std::size_t>{stays}) << RaftStatus(f, stays).dump();
  EXPECT_EQ(LeaderOn(f, stays), stays);
  Browser admin = f.SignedIn(stays);
  for (int i = 0; i < 3; ++i) {
    Reply r = Write(admin);
    EXPECT_EQ(r.status, 200) << "write " << i << " through " << f[stays].name << ": " << r.body;
  }
}

// A follower moves while its HTTP workers hold connections to the leader made from the address
// it gives up: its first writes after the move, each forwarded to the leader, all go through.
TEST(FleetE2ETest, AMovedFollowersFirstForwardedWritesAllGoThrough) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(3, "w");
  std::size_t leader = f.size();
  ASSERT_NO_FATAL_FAILURE(FormWithLeader(f, &leader));
  const std::size_t mover = leader == 0 ? 1 : 0;
  {
    // Forwards from many workers, each keeping its connection to the leader.
    Browser admin = f.SignedIn(mover);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Write(admin).status, 200) << f.Logs();
  }

  const std::string old_ip = f[mover].ip;
  const std::string new_ip = f.AddAddress(mover);
  Reply moved =
      f.SignedIn(mover).Post("/api/v1/raft/reattach", json{{"raft_addr", new_ip + ":7000"}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body << f.Logs();
  ASSERT_EQ(Object(moved).value("cluster_updated", false), true) << moved.body << f.Logs();
  f.RemoveAddress(mover, old_ip);
  f[mover].ip = new_ip;

  Browser admin = f.SignedIn(mover);
  for (int i = 0; i < 20; ++i) {
    Reply r = Write(admin);
    EXPECT_EQ(r.status, 200) << "write " << i << " after the move: " << r.body << f.Logs();
  }
}

// Machine `of`'s rows as an administrator lists them where `admin` is signed in.
std::vector<json> RowsOf(Fleet& f, Browser& admin, std::size_t of) {
  std::vector<json> rows;
  for (const auto& h : Object(admin.Get("/api/v1/hosts")).value("hosts", json::array())) {
    if (h.value("mac_address", "") == f[of].mac) rows.push_back(h);
  }
  return rows;
}

// The time of the newest processor sample of host row `id` where `admin` is signed in; empty
// while there is none.
std::string NewestSample(Browser& admin, std::uint64_t id) {
  std::string newest;
  const json cpu = Object(admin.Get("/api/v1/cpu?hours=1&host_id=" + std::to_string(id)));
  for (const auto& s : cpu.value("history", json::array())) {
    newest = std::max(newest, s.value("timestamp", std::string()));
  }
  return newest;
}

// A machine that joins is listed on the leader with its figures once it signs with the cluster's
// secret, not only at its next store of its own samples (every ten minutes on this one). Leaving
// the cluster, wiped and joined again as a fresh install, it gets its figures on the row it had.
TEST(FleetE2ETest, AJoinedMachineIsListedWithItsFiguresAndARejoinedOneKeepsItsRow) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(2, "j");
  const std::map<std::string, std::string> rarely = {{"METRICS_PERSIST_INTERVAL", "10m"}};
  ASSERT_NO_FATAL_FAILURE(f.Start(0));
  ASSERT_NO_FATAL_FAILURE(f.Start(1, rarely));
  ASSERT_NO_FATAL_FAILURE(f.FormCluster({0, 1}));
  Browser admin = f.SignedIn(0);

  std::uint64_t id = 0;
  ASSERT_TRUE(Within(120s,
                     [&] {
                       auto rows = RowsOf(f, admin, 1);
                       if (rows.size() != 1 || rows[0].value("last_seen", "").starts_with("0001"))
                         return false;
                       id = rows[0].value("id", 0ull);
                       return true;
                     }))
      << "the joined machine is not listed on the leader with its figures" << f.Logs();
  ASSERT_GT(id, 1u);
  ASSERT_TRUE(Within(60s, [&] { return !NewestSample(admin, id).empty(); }))
      << "no samples stored under the joined machine's row" << f.Logs();

  auto left = f.SignedIn(1).Post("/api/v1/raft/leave", "");
  ASSERT_EQ(left.status, 200) << left.body << f.Logs();
  ASSERT_EQ(f[1].proc->Stop().status, 0) << f.Logs();
  f[1].proc.reset();
  // The data goes; the machine (its /etc, its card) stays.
  for (const auto& entry : std::filesystem::directory_iterator(f[1].dir->Path())) {
    if (entry.path().filename() != "etc") std::filesystem::remove_all(entry.path());
  }
  const std::string newest_before = NewestSample(admin, id);
  ASSERT_FALSE(newest_before.empty());

  ASSERT_NO_FATAL_FAILURE(f.Start(1, rarely));
  ASSERT_NO_FATAL_FAILURE(f.JoinCluster(0, 1));
  EXPECT_TRUE(Within(120s, [&] { return NewestSample(admin, id) > newest_before; }))
      << "no new samples on the machine's row since it joined again" << f.Logs();
  const auto rows = RowsOf(f, admin, 1);
  ASSERT_EQ(rows.size(), 1u) << "the machine is listed once";
  EXPECT_EQ(rows[0].value("id", 0ull), id);
}

// One machine that moves without announcing it, and what was seen of it.
struct UnannouncedMover {
  std::size_t i;
  std::string view;  // how its server sees the machine
  std::map<std::string, std::string> env;
  std::string old_ip, new_ip;
  std::vector<std::string> leaf;  // the addresses its certificate names
  json isolation_then;            // its isolation alert once the certificate followed
  bool followed = false;
};

// The addresses the certificate of the machine `admin` is signed in on names now.
std::vector<std::string> LeafIPs(Browser& admin) {
  std::vector<std::string> ips;
  const json tls = Object(admin.Get("/api/v1/tls/status")).value("status", json::object());
  for (const auto& ip : tls.value("leaf_ips", json::array())) ips.push_back(ip);
  return ips;
}

// The cluster of five: the movers joined after the three that keep the quorum, and follow. A
// mover that took the lead meanwhile (an election on a busy machine) is restarted until one of
// the three leads. The machine that leads.
std::size_t FormWithMoversFollowing(Fleet& f, const std::vector<UnannouncedMover>& movers) {
  for (std::size_t i = 0; i < 3; ++i) {
    f.Start(i);
    if (::testing::Test::HasFatalFailure()) return f.size();
  }
  for (const auto& m : movers) {
    f.Start(m.i, m.env);
    if (::testing::Test::HasFatalFailure()) return f.size();
  }
  f.FormCluster({0, 1, 2, 3, 4});
  if (::testing::Test::HasFatalFailure()) return f.size();
  std::size_t leader = f.size();
  for (int restarts = 0; restarts < 5; ++restarts) {
    leader = f.size();
    EXPECT_TRUE(Within(60s, [&] { return (leader = LeaderOn(f, 0)) < f.size(); })) << f.Logs();
    auto leading = std::ranges::find_if(movers, [&](const auto& m) { return m.i == leader; });
    if (leading == movers.end()) return leader;
    f.Kill(leader);
    f.Start(leader, leading->env);
  }
  ADD_FAILURE() << "a mover kept the lead" << f.Logs();
  return f.size();
}

// A machine's address changes with nobody announcing it, as a new lease does: the new address
// is added and the old one removed. Its server runs as in a container: with the host's proc tree
// mounted, or without any view of the host (host networking, nothing mounted); one machine of
// each kind moves, in one cluster whose three others keep the quorum. The moved machine's
// certificate names the new address and no longer the old one well before the node could call
// itself cut off, and once it has heard no leader for two minutes it raises the isolation alert
// that names the stale address and proposes the new one, on its own status and on its host
// entry at the other nodes.
TEST(FleetE2ETest, AnUnannouncedMoveIsFollowedByTheCertificateAndRaisesTheIsolationAlert) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir host_proc;
  MirrorHostProc(host_proc);
  // The container sees nothing of the host; its own namespace is the machine's (host networking).
  testing::TempDir container;
  container.WriteFile(".dockerenv", "");
  std::vector<UnannouncedMover> movers = {
      {.i = 3, .view = "with the host's proc tree", .env = {{"HOST_PROC", host_proc.Path()}}},
      {.i = 4,
       .view = "in a container without the host's view",
       .env = {{"KELDRA_TEST_UPDATE_ROOT", container.Path()}}}};
  Fleet f(5, "u");
  const std::size_t leader = FormWithMoversFollowing(f, movers);
  ASSERT_LT(leader, 3u);
  const std::size_t other = leader == 0 ? 1 : 0;
  const std::string ca = AuthorityOf(f, other);
  Browser on_other = f.SignedIn(other);
  // Each machine is listed on the others before it moves, as an administrator sees it on the
  // hosts page: once moved it can write nothing to the cluster, and its batches land only on a
  // host the others already list. A node that could not reach its leader in its first seconds
  // after joining waits a minute before it registers again.
  for (const auto& m : movers) {
    ASSERT_TRUE(Within(120s, [&] { return !RowsOf(f, on_other, m.i).empty(); }))
        << f[m.i].name << " never appeared on " << f[other].name << "'s hosts" << f.Logs();
  }

  for (auto& m : movers) {
    m.old_ip = f[m.i].ip;
    m.new_ip = f.AddAddress(m.i);
    f.RemoveAddress(m.i, m.old_ip);
    f[m.i].ip = m.new_ip;
  }
  // Both are watched at once: each one's alert is read the moment its certificate follows.
  std::vector<Browser> moved;
  for (const auto& m : movers) moved.push_back(f.SignedIn(m.i));
  Within(180s, [&] {
    bool all = true;
    for (std::size_t k = 0; k < movers.size(); ++k) {
      UnannouncedMover& m = movers[k];
      if (m.followed) continue;
      m.leaf = LeafIPs(moved[k]);
      m.isolation_then = Object(moved[k].Get("/api/v1/raft/status")).value("isolation", json());
      m.followed = std::ranges::find(m.leaf, m.new_ip) != m.leaf.end() &&
                   std::ranges::find(m.leaf, m.old_ip) == m.leaf.end();
      all = all && m.followed;
    }
    return all;
  });
  for (const auto& m : movers) {
    SCOPED_TRACE(f[m.i].name + ", " + m.view);
    EXPECT_TRUE(m.followed) << "the certificate names " << json(m.leaf).dump() << ", moved from "
                            << m.old_ip << " to " << m.new_ip << f.Logs();
    EXPECT_TRUE(m.isolation_then.is_null())
        << "the certificate followed only once the node called itself cut off: "
        << m.isolation_then.dump();
    std::string why;
    EXPECT_TRUE(Within(60s, [&] { return HandshakeVerifies(m.new_ip, ca, &why); }))
        << why << "; the moved machine offers " << Subjects(AuthorityOf(f, m.i))
        << (AuthorityOf(f, m.i) == ca ? " (the same)" : " (another)") << ", " << f[other].name
        << " now " << Subjects(AuthorityOf(f, other)) << f.Logs();
  }

  for (std::size_t k = 0; k < movers.size(); ++k) {
    const UnannouncedMover& m = movers[k];
    SCOPED_TRACE(f[m.i].name + ", " + m.view);
    // Two minutes without a leader, a tick of 15 s and the address view's minute: well inside
    // six.
    json alert;
    EXPECT_TRUE(Within(360s, [&] {
      alert = Object(moved[k].Get("/api/v1/raft/status")).value("isolation", json());
      return alert.is_object() && alert.value("kind", "") == "raft_isolated";
    })) << f.Logs();
    EXPECT_EQ(alert.value("title", ""), "Node advertises an address it no longer has")
        << alert.dump();
    EXPECT_EQ(alert.value("detail", "").find("doesn't look stale"), std::string::npos)
        << alert.dump();
    EXPECT_EQ(alert.value("fix", ""), "readvertise") << alert.dump();
    EXPECT_EQ(alert.value("fix_target", ""), m.new_ip + ":7000") << alert.dump();
    EXPECT_EQ(alert.value("local_ipv4", ""), m.new_ip) << alert.dump();

    // The moved machine's batches still reach the others and carry the alert to its host entry.
    EXPECT_TRUE(Within(120s, [&] {
      const auto rows = RowsOf(f, on_other, m.i);
      return !rows.empty() &&
             rows[0].value("node_alert", json::object()).value("kind", "") == "raft_isolated";
    })) << f.Logs();
  }
}
}  // namespace
}  // namespace keldra
