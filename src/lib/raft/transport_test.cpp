/*
 * Runs real engines on loopback ports and checks that Raft traffic passes between holders of the
 * same transport key and that other connections are refused. The fixture starts one node that
 * leads alone; the tests then send it raw bytes, let it dial a TLS server without the key, set
 * foreign Raft leaders on it, flood it, or replay a recorded connection to its peer. They judge by
 * three things: the entries a node's state machine recorded, the refusal lines in its log, and
 * whether it still commits. The remaining tests cover address forms, the key file with its hex
 * form, and opening an engine without a proper key.
 */
#include "lib/raft/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/raft/addresses.h"
#include "lib/raft/engine.h"
#include "lib/raft/transport_key.h"
#include "testing/log_lines.h"
#include "testing/ports.h"
#include "testing/self_signed.h"
#include "testing/temp_dir.h"

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

namespace keldra::raft {
namespace {

using namespace std::chrono_literals;

const std::string kKey(32, 'k');
const std::string kRefused = "transport connection refused";

// Records what the engine applies; the mutex lets the test thread look while entries are being
// delivered. Snapshots are empty and Restore drops its input, so an entry that reached a node
// inside a snapshot would not show up in Saw.
class Seen : public StateMachine {
 public:
  void Apply(std::uint64_t, std::string data, bool) override {
    std::lock_guard lock(mu_);
    data_.push_back(std::move(data));
  }
  Result<std::string> Snapshot() override { return std::string(); }
  Status Restore(std::string) override { return Ok(); }
  bool Saw(const std::string& d) {
    std::lock_guard lock(mu_);
    return std::find(data_.begin(), data_.end(), d) != data_.end();
  }
  bool WaitFor(const std::string& d) {
    // At most 500 sleeps of 20 ms, about 10 s. The last look after the loop catches an entry that
    // came during the final sleep.
    for (int i = 0; i < 500 && !Saw(d); i++) std::this_thread::sleep_for(20ms);
    return Saw(d);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> data_;
};

// The engine is given a pointer to sm, so sm is declared first: members are destroyed in reverse
// order, and the engine goes before the state machine it reports to.
struct Node {
  std::string id;
  std::string address;
  Seen sm;
  std::unique_ptr<Engine> engine;

  Status Open(const std::string& dir, const std::string& key, log::Logger logger) {
    Options o;
    o.node_id = id;
    o.address = address;
    o.dir = dir;
    o.transport_key = key;
    o.cluster_id = "transport-test";
    // Six heartbeats of 50 ms fit into one election timeout, and a silent connection runs out of
    // its handshake time long before ClosedByNode gives up.
    o.election = 300ms;
    o.heartbeat = 50ms;
    o.handshake = 300ms;
    auto e = Engine::Open(o, &sm, std::move(logger));
    if (!e) return Fail(e.error());
    engine = std::move(*e);
    return Ok();
  }
  bool WaitLeader() {
    // Up to 400 tries 20 ms apart, about 8 s; a failed Read counts as not leading yet.
    for (int i = 0; i < 400; i++) {
      auto v = engine->Read();
      if (v && v->state == "Leader") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

log::Logger Quiet() { return log::Logger(log::Options{.level = log::Level::kFatal}); }

// True once the node has closed the connection (read sees its end); false if it is still open
// after a guard time far longer than any handshake limit.
bool ClosedByNode(int fd) {
  char buf[4096];
  // 150 waits of 100 ms, 15 s in all for a silent connection. Bytes the node sends before closing,
  // such as a TLS alert, are read and dropped; an end of stream or a reset both count as closed.
  for (int i = 0; i < 150; i++) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The node may hang up while bytes are still going out. MSG_NOSIGNAL turns that into an error
    // instead of a SIGPIPE that would end the test process, and the error is no failure here:
    // being cut off is what these tests expect.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Eight bytes, lowest first: 16 becomes 0x10 followed by seven zero bytes.
std::string U64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// One node that leads a cluster of its own, with the key, logging into `lines`.
class TransportTest : public ::testing::Test {
 protected:
  // The configuration is written before the engine starts. As its only voter the node can elect
  // itself, so each test begins with a leader and no peer.
  void SetUp() override {
    victim_.id = "victim";
    port_ = testing::FreePort();
    victim_.address = "127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(victim_.Open(tmp_.Join("victim"), kKey, testing::LoggerInto(lines_)));
    ASSERT_TRUE(victim_.engine->Bootstrap({{victim_.id, victim_.address, Suffrage::kVoter}}));
    ASSERT_TRUE(victim_.engine->Start());
    ASSERT_TRUE(victim_.WaitLeader());
  }

  // A member with the key, added as a voter.
  void AddPeer(Node& peer) {
    peer.address = "127.0.0.1:" + std::to_string(testing::FreePort());
    ASSERT_TRUE(peer.Open(tmp_.Join(peer.id), kKey, Quiet()));
    // The peer is started without a bootstrap: it has no configuration of its own and waits for
    // the leader to add it, which is why it must be running before Add.
    ASSERT_TRUE(peer.engine->Start());
    ASSERT_TRUE(victim_.engine->Add(peer.id, peer.address, Suffrage::kVoter, 20s));
  }

  // Declared before victim_, so the directory is removed only after the engine that writes into it
  // is gone.
  testing::TempDir tmp_;
  std::shared_ptr<testing::LogLines> lines_ = std::make_shared<testing::LogLines>();
  Node victim_;
  int port_ = 0;
};

// Bytes from a process that has no key never reach the engine; every connection is dropped,
// the refusals of one peer make one log line, and the node goes on serving.
TEST_F(TransportTest, ConnectionsWithoutTheKeyAreDroppedAndLoggedOncePerPeer) {
  std::string stock_greeting = U64(1) + U64(NumericID("intruder")) + U64(16) +
                               std::string("127.0.0.1:9\0\0\0\0\0", 16) + std::string(64, '\x01');
  struct Case {
    const char* name;
    std::string bytes;
    bool hang_up;  // closes its sending side after the bytes; otherwise stalls
  } cases[] = {
      {"libraft's own greeting and a message", stock_greeting, false},
      {"garbage", std::string(4096, 'x'), false},
      {"a TLS record header, then silence", std::string("\x16\x03\x01\x02\x00", 5), false},
      {"a TLS record header, then hung up", std::string("\x16\x03\x01\x02\x00", 5), true},
      {"nothing, then silence", "", false},
  };
  for (const auto& c : cases) {
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0) << c.name;
    SendAll(fd, c.bytes);
    // Only the sending side is shut, so the descriptor can still be read and ClosedByNode can see
    // the node's own close.
    if (c.hang_up) shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByNode(fd)) << c.name;
    close(fd);
  }
  EXPECT_TRUE(victim_.engine->Apply("still-serving", 5s));
  // All five connections come from the same loopback address, so the first refusal is logged and
  // the others are held back. That line is written before any was held back, hence suppressed=0.
  EXPECT_EQ(lines_->Count(kRefused), 1) << "one line per peer and interval";
  EXPECT_TRUE(lines_->Has("suppressed=0"));
}

// A server that ignores the offered key and answers with a certificate finishes its TLS
// handshake; the dialling member must still refuse it, so not one byte of consensus traffic (its
// greeting included) reaches a process without the key.
TEST_F(TransportTest, AServerWithoutTheKeyGetsNothingFromADiallingMember) {
  testing::Pem pem = testing::MakeSelfSigned("impostor");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  // In TLS 1.3 a server may pass over an offered pre-shared key and authenticate with a
  // certificate instead, which is the case wanted here.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // Both BIOs read straight from pem's memory without copying it, so pem has to outlive the
  // parsing.
  BIO* cert_bio = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  BIO* key_bio = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and the key; the test's own are
  // released at the end.
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);

  const int port = testing::FreePort();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);

  // Shared between the impostor thread and the test thread, hence atomic.
  std::atomic<int> handshakes{0};
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  std::thread impostor([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // Waiting in steps of 100 ms lets the loop notice stop; a bare accept could block for good
      // and the join below with it.
      if (poll(&p, 1, 100) != 1) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that connects and then says nothing would otherwise hold SSL_accept or SSL_read,
      // and the join, without end.
      timeval tv{.tv_sec = 2, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        handshakes++;
        char buf[1024];
        // Counts decrypted application bytes only, so handshake traffic does not make the test
        // fail.
        int n = 0;
        while (!stop && (n = SSL_read(ssl, buf, sizeof buf)) > 0) received += n;
      }
      SSL_free(ssl);
      close(fd);
    }
  });

  // The leader dials the new member to replicate to it.
  (void)victim_.engine->Add("impostor", "127.0.0.1:" + std::to_string(port), Suffrage::kNonvoter,
                            3s);
  // Waits up to 5 s for the refusal, with the impostor still accepting meanwhile.
  for (int i = 0; i < 100 && !lines_->Has(kRefused); i++) {
    std::this_thread::sleep_for(50ms);
  }
  // The thread uses the listener and the context, so it is stopped and joined before either is
  // released.
  stop = true;
  impostor.join();
  close(listener);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  SSL_CTX_free(ctx);

  EXPECT_TRUE(lines_->Has(kRefused));
  EXPECT_EQ(received.load(), 0) << "after " << handshakes.load() << " handshakes";
  EXPECT_TRUE(victim_.engine->Apply("still-serving", 5s));
}

// Drives libraft with its bundled TCP transport, as any process that links it could: the
// forger bootstraps a configuration of its own that names the victim, leads it, and appends.
class StockForger {
 public:
  // Sets up the loop, libraft and the timer on the calling thread and starts the loop's thread
  // last. From then on libraft belongs to that thread; the test thread reaches in only through the
  // stop_ handle and the applied_ flag.
  StockForger(const std::string& dir, const std::string& address, raft_id victim_id,
              const std::string& victim_address) {
    std::filesystem::create_directories(dir);
    uv_loop_init(&loop_);
    raft_uv_tcp_init(&transport_, &loop_);
    raft_uv_init(&io_, &loop_, dir.c_str(), &transport_);
    fsm_.version = 1;
    fsm_.data = this;
    // Runs when an entry commits in the forger's own cluster, the proof that it really led and
    // appended.
    fsm_.apply = [](struct raft_fsm* fsm, const struct raft_buffer*, void**) {
      static_cast<StockForger*>(fsm->data)->applied_ = true;
      return 0;
    };
    fsm_.snapshot = nullptr;
    fsm_.restore = nullptr;
    raft_init(&raft_, &io_, &fsm_, NumericID("forger"), address.c_str());
    raft_set_election_timeout(&raft_, 150);
    raft_set_heartbeat_timeout(&raft_, 30);
    struct raft_configuration conf;
    raft_configuration_init(&conf);
    raft_configuration_add(&conf, NumericID("forger"), address.c_str(), RAFT_VOTER);
    // A standby receives entries but has no vote, so the forger is a majority of one: it wins its
    // election and commits without any answer from the victim.
    raft_configuration_add(&conf, victim_id, victim_address.c_str(), RAFT_STANDBY);
    raft_bootstrap(&raft_, &conf);
    raft_configuration_close(&conf);
    raft_start(&raft_);
    raft_.data = this;
    stop_.data = this;
    // The async handle is the one that another thread may signal; its callback runs on the loop's
    // thread, where closing is allowed. libraft still uses io_ and transport_ while it closes, so
    // they are released in its close callback. Once no handle is left, uv_run returns.
    uv_async_init(&loop_, &stop_, [](uv_async_t* a) {
      auto* self = static_cast<StockForger*>(a->data);
      uv_close(reinterpret_cast<uv_handle_t*>(&self->tick_), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
      raft_close(&self->raft_, [](struct raft* r) {
        auto* self = static_cast<StockForger*>(r->data);
        raft_uv_close(&self->io_);
        raft_uv_tcp_close(&self->transport_);
      });
    });
    tick_.data = this;
    uv_timer_init(&loop_, &tick_);
    uv_timer_start(
        &tick_, [](uv_timer_t* t) { static_cast<StockForger*>(t->data)->Append(); }, 50, 50);
    thread_ = std::thread([this] {
      // The victim hangs up on it mid-write; that must cost the forger its connection only.
      sigset_t pipe;
      // SIGPIPE goes to the thread that wrote, so blocking it here is enough: the write then fails
      // with an error that libraft handles as a lost connection.
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      uv_run(&loop_, UV_RUN_DEFAULT);
      uv_loop_close(&loop_);
    });
  }
  // The join waits until the loop has closed everything; the members it works on are destroyed
  // only afterwards.
  ~StockForger() {
    uv_async_send(&stop_);
    thread_.join();
  }
  bool Applied() const { return applied_; }

 private:
  void Append() {
    // There is a single req_, which libraft uses until the callback fires, so a timer tick during
    // a pending append does nothing.
    if (raft_state(&raft_) != RAFT_LEADER || in_flight_) return;
    raft_buffer buf{raft_malloc(8), 8};
    std::memcpy(buf.base, "forged\0\0", 8);
    in_flight_ = true;
    req_.data = this;
    if (raft_apply(&raft_, &req_, &buf, 1, [](struct raft_apply* req, int, void*) {
          static_cast<StockForger*>(req->data)->in_flight_ = false;
        }) != 0) {
      // When raft_apply refuses, the callback does not run and the buffer is still ours, so both
      // are put right here. Once accepted, the buffer belongs to libraft.
      raft_free(buf.base);
      in_flight_ = false;
    }
  }

  uv_loop_t loop_{};
  uv_async_t stop_{};
  uv_timer_t tick_{};
  struct raft_uv_transport transport_ {};
  struct raft_io io_ {};
  struct raft_fsm fsm_ {};
  struct raft raft_ {};
  struct raft_apply req_ {};
  // A plain bool will do, as only the loop's thread touches it after the start; applied_ is read
  // by the test thread and must be atomic.
  bool in_flight_ = false;
  std::atomic<bool> applied_{false};
  std::thread thread_;
};

// Two forgers that lead configurations naming the victim as their standby: one speaks libraft's
// stock transport, one ours with the wrong key (under the victim's own member id). Both commit
// their entries at home; the victim applies none of them and keeps its term and its leadership.
TEST_F(TransportTest, PeersWithoutTheKeyGetNoEntryApplied) {
  // Kept for comparison: had the victim followed a foreign leader or held a new election, its term
  // would have moved.
  auto before = victim_.engine->Read();
  ASSERT_TRUE(before);
  std::string stock_addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  StockForger stock(tmp_.Join("stock"), stock_addr, NumericID("victim"), victim_.address);

  Node wrong;
  wrong.id = "impostor";
  wrong.address = "127.0.0.1:" + std::to_string(testing::FreePort());
  ASSERT_TRUE(wrong.Open(tmp_.Join("wrong"), std::string(32, 'w'), Quiet()));
  // The victim is listed as a non-voter, so this node too can lead and commit alone, and its
  // leader has a reason to dial the victim.
  ASSERT_TRUE(wrong.engine->Bootstrap({{wrong.id, wrong.address, Suffrage::kVoter},
                                       {victim_.id, victim_.address, Suffrage::kNonvoter}}));
  ASSERT_TRUE(wrong.engine->Start());
  ASSERT_TRUE(wrong.WaitLeader());
  ASSERT_TRUE(wrong.engine->Apply("forged-with-wrong-key", 5s));
  // Waits up to 2 s for the stock forger's first commit. Without it, the victim's lack of forged
  // entries would say nothing about the transport.
  for (int i = 0; i < 100 && !stock.Applied(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stock.Applied()) << "the stock forger never committed; the test proves nothing";
  std::this_thread::sleep_for(1s);  // many of both forgers' send rounds

  EXPECT_FALSE(victim_.sm.Saw("forged"));
  EXPECT_FALSE(victim_.sm.Saw("forged-with-wrong-key"));
  auto after = victim_.engine->Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "Leader");
  EXPECT_EQ(after->term, before->term);
  // Still one member: neither forger's configuration, each naming two, was taken over.
  EXPECT_EQ(after->configuration.size(), 1u);
  EXPECT_TRUE(victim_.engine->Apply("still-serving", 5s));
  EXPECT_GE(lines_->Count(kRefused), 1);
}

// A thousand connections at once: those beyond the handshake limit are closed as they come,
// the rest time out, and the cluster replicates all along.
TEST_F(TransportTest, AFloodOfConnectionsLeavesTheClusterWorking) {
  Node peer;
  peer.id = "peer";
  AddPeer(peer);
  std::vector<int> fds;
  for (int i = 0; i < 1000; i++) {
    int fd = testing::ConnectLoopback(port_);
    // The nodes run in this process, so it holds both ends of a connection and can meet its
    // descriptor limit before 1000. That ends the loop, and more than 500 is enough.
    if (fd < 0) break;
    // One byte is less than the 5 bytes of a TLS record header, so the node keeps waiting for the
    // rest until its handshake limit.
    SendAll(fd, "x");
    fds.push_back(fd);
  }
  EXPECT_GT(fds.size(), 500u);
  // Through whichever of the two leads: on a loaded machine the short election timeout of these
  // tests may move the leadership meanwhile, which is not what this test is about.
  std::string applied_error = "no leader";
  bool applied = false;
  // Up to 50 rounds with a 200 ms pause. A node may lose the lead between Read and Apply, so a
  // failed Apply is tried again; should the entry get in twice, Saw still only asks whether it is
  // there.
  for (int attempt = 0; attempt < 50 && !applied; attempt++) {
    for (Node* n : {&victim_, &peer}) {
      auto view = n->engine->Read();
      // Checking applied as well keeps the second node from appending again after the first one
      // has succeeded.
      if (applied || !view || view->state != "Leader") continue;
      auto index = n->engine->Apply("during-flood", 10s);
      applied = index.has_value();
      if (!applied) applied_error = index.error().Message();
    }
    if (!applied) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(applied) << applied_error;
  EXPECT_TRUE(victim_.sm.WaitFor("during-flood"));
  EXPECT_TRUE(peer.sm.WaitFor("during-flood"));
  for (int fd : fds) EXPECT_TRUE(ClosedByNode(fd));
  for (int fd : fds) close(fd);
  // Hundreds of refusals from one address still make a single line.
  EXPECT_EQ(lines_->Count(kRefused), 1);
}

// Relays one connection the victim makes to its peer and records what the victim sent, then
// sends that recording to the peer again: a fresh handshake, so the old flight does not verify.
TEST_F(TransportTest, AReplayedHandshakeIsRefused) {
  auto peer_lines = std::make_shared<testing::LogLines>();
  Node peer;
  peer.id = "peer";
  peer.address = "127.0.0.1:" + std::to_string(testing::FreePort());
  // The peer logs into lines of its own, since it is the side that refuses the replay.
  ASSERT_TRUE(peer.Open(tmp_.Join("peer"), kKey, testing::LoggerInto(peer_lines)));
  ASSERT_TRUE(peer.engine->Start());
  int peer_port = std::stoi(peer.address.substr(10));

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one and getsockname reads it back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 4);
  std::string recorded;
  // Accepts one connection and passes bytes both ways for 1.5 s, then closes both ends. The
  // victim's Add and Apply have to get their traffic through in that time.
  std::thread relay([&] {
    int from = accept(listener, nullptr, nullptr);
    int to = testing::ConnectLoopback(peer_port);
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p[2] = {{from, POLLIN, 0}, {to, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      // revents is also set on a hang-up or an error; recv then returns 0 or less and the relay
      // ends.
      if (p[0].revents != 0) {
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) break;
        // Only the victim's direction is kept. The test thread reads recorded after joining this
        // one, so it needs no lock.
        recorded.append(buf, static_cast<std::size_t>(n));
        SendAll(to, std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (p[1].revents != 0) {
        ssize_t n = recv(to, buf, sizeof buf, 0);
        if (n <= 0) break;
        SendAll(from, std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
    close(from);
    close(to);
  });
  std::string via_relay = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ASSERT_TRUE(victim_.engine->Add(peer.id, via_relay, Suffrage::kNonvoter, 10s));
  ASSERT_TRUE(victim_.engine->Apply("through-the-relay", 5s));
  EXPECT_TRUE(peer.sm.WaitFor("through-the-relay")) << "the relay carried the real thing";
  relay.join();
  close(listener);
  // An empty or tiny recording would be refused for being no handshake at all, and the replay
  // would prove nothing.
  ASSERT_GT(recorded.size(), 100u);

  int fd = testing::ConnectLoopback(peer_port);
  ASSERT_GE(fd, 0);
  SendAll(fd, recorded);
  EXPECT_TRUE(ClosedByNode(fd));
  close(fd);
  // The genuine connection through the relay must not have added a refusal, so the one line is the
  // replay's.
  EXPECT_EQ(peer_lines->Count(kRefused), 1);
  EXPECT_TRUE(peer_lines->Has("TLS"));
}

// Names and IPv6 literals are resolved for listening and dialling alike.
TEST(TransportAddressTest, NamesAndIPv6LiteralsReplicate) {
  // The brackets set the address apart from the port: "[::1]:4567".
  for (std::string host : {"localhost", "[::1]"}) {
    // Linux offers this file when IPv6 is available. "localhost" comes first in the list, so it
    // has been tested before the skip leaves the test.
    if (host == "[::1]" && !std::filesystem::exists("/proc/net/if_inet6")) {
      GTEST_SKIP() << "this machine's loopback has no IPv6";
    }
    testing::TempDir tmp;
    Node a, b;
    a.id = "a";
    b.id = "b";
    a.address = host + ":" + std::to_string(testing::FreePort());
    b.address = host + ":" + std::to_string(testing::FreePort());
    ASSERT_TRUE(a.Open(tmp.Join("a"), kKey, Quiet())) << host;
    ASSERT_TRUE(b.Open(tmp.Join("b"), kKey, Quiet())) << host;
    // Only a is bootstrapped; b gets its configuration from a, and has to be listening before Add
    // makes a dial it.
    ASSERT_TRUE(a.engine->Bootstrap({{a.id, a.address, Suffrage::kVoter}}));
    ASSERT_TRUE(a.engine->Start()) << host;
    ASSERT_TRUE(b.engine->Start()) << host;
    ASSERT_TRUE(a.WaitLeader()) << host;
    ASSERT_TRUE(a.engine->Add(b.id, b.address, Suffrage::kVoter, 20s)) << host;
    ASSERT_TRUE(a.engine->Apply("over-" + host, 5s)) << host;
    EXPECT_TRUE(b.sm.WaitFor("over-" + host)) << host;
  }
}

// The steps build on one another in one directory: the first key is kept in made, replaced by a
// regenerated one, then installed again as a joining node would store it.
TEST(TransportKeyTest, TheStoreMakesKeepsReplacesAndDeletesTheKey) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("raft");
  auto none = LoadTransportKey(dir);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoTransportKey));

  auto made = EnsureTransportKey(dir);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), kTransportKeySize);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/" + std::string(kTransportKeyFile)).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::string(kTransportKeyFile) + ".tmp"));
  EXPECT_EQ(*EnsureTransportKey(dir), *made) << "a restart or re-attach keeps the key";
  EXPECT_EQ(*LoadTransportKey(dir), *made) << "what a join reply hands over";

  auto wiped = RegenerateTransportKey(dir);
  ASSERT_TRUE(wiped);
  EXPECT_NE(*wiped, *made);
  EXPECT_EQ(*LoadTransportKey(dir), *wiped);

  ASSERT_TRUE(InstallTransportKey(dir, *made));
  EXPECT_EQ(*LoadTransportKey(dir), *made);
  // Five bytes instead of 32: refused before anything is written.
  EXPECT_FALSE(InstallTransportKey(dir, "short"));

  ASSERT_TRUE(DeleteTransportKey(dir));
  EXPECT_TRUE(LoadTransportKey(dir).error().Is(kErrNoTransportKey));
  EXPECT_TRUE(DeleteTransportKey(dir));

  // A damaged file is reported, never silently replaced by a key the cluster does not hold.
  std::ofstream(dir + "/" + std::string(kTransportKeyFile)) << "not a key\n";
  // Without its newline the text has 9 characters, not 64, so it does not decode; the file exists,
  // so no new key is made and the error comes back.
  EXPECT_FALSE(EnsureTransportKey(dir));
}

TEST(TransportKeyTest, TheHandOverEncodingRoundTripsAndRefusesAnythingElse) {
  std::string key(32, '\0');
  // The bytes start at 200, reach 256 at i = 8, which is stored as 0, and go on from there. The
  // key thus holds a zero byte and bytes above 127, which a slip with C strings or signed char
  // would spoil.
  for (int i = 0; i < 32; i++) key[i] = static_cast<char>(i * 7 + 200);
  EXPECT_EQ(*DecodeTransportKey(EncodeTransportKey(key)), key);
  // In turn: nothing, one digit short, one byte too long, the right length without hex digits, and
  // valid hex in upper case, which the decoder does not take.
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(66, 'a'),
                          std::string(64, 'g'), std::string(64, 'A')}) {
    EXPECT_FALSE(DecodeTransportKey(bad)) << bad;
  }
}

TEST(TransportTestNoKey, AnEngineWithoutAKeyDoesNotOpen) {
  testing::TempDir tmp;
  // An empty key and one a single byte short. The id, address and directory are filled in, so the
  // refusal is down to the key, as the error check confirms.
  for (std::string key : {std::string(), std::string(31, 'k')}) {
    Seen sm;
    Options o;
    o.node_id = "n";
    o.address = "127.0.0.1:" + std::to_string(testing::FreePort());
    o.dir = tmp.Join("n");
    o.transport_key = key;
    auto e = Engine::Open(o, &sm, Quiet());
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(kErrNoTransportKey));
  }
}

}  // namespace
}  // namespace keldra::raft
