#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/admission.h"
#include "lib/base/strings.h"
#include "lib/http/binding.h"
#include "lib/http/gzip.h"
#include "lib/http/proxies.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/static_files.h"
#include "testing/chunked.h"
#include "testing/ports.h"
#include "testing/self_signed.h"

namespace keldra::http {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Test helpers: a throw-away certificate, and a small HTTP client over real sockets, written
// with plain POSIX calls and OpenSSL so that the tests do not depend on the code they test.

using keldra::testing::MakeSelfSigned;
using keldra::testing::Pem;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;

  std::string Header(const std::string& name) const {
    auto it = headers.find(strings::ToLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(strings::ToLower(name)) > 0; }
};

struct TlsOptions {
  std::string sni;
  std::vector<std::string> alpn;
  int max_version = 0;
};

class Client {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer (a client that reads slowly).
  static std::unique_ptr<Client> Connect(int port, int receive_buffer = 0) {
    int fd = keldra::testing::ConnectLoopback(port, receive_buffer);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Client>(new Client(fd));
  }

  // A connection from another loopback address (127.0.0.2, say): another client to the server.
  static std::unique_ptr<Client> ConnectFrom(int port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &addr.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<Client>(new Client(fd));
  }

  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs a TLS handshake; false (with the reason in error) when it fails.
  bool StartTls(const TlsOptions& options, std::string* error = nullptr) {
    NewSsl(options);
    if (SSL_connect(ssl_) != 1) {
      if (error) {
        unsigned long code = ERR_get_error();
        char buf[256] = "handshake failed";
        if (code) ERR_error_string_n(code, buf, sizeof(buf));
        *error = buf;
      }
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // The first half of a handshake: the ClientHello goes out and the server's answer arrives, but
  // stays unread, so the server waits in the middle of its handshake.
  bool BeginTls() {
    NewSsl({});
    // Reads come from an empty buffer until FinishTls, never from the socket.
    BIO* nothing = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(nothing, -1);
    SSL_set0_rbio(ssl_, nothing);
    if (SSL_connect(ssl_) == 1 || SSL_get_error(ssl_, -1) != SSL_ERROR_WANT_READ) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  // Completes what BeginTls began.
  bool FinishTls() {
    SSL_set0_rbio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE));
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  // True when the server closes the connection within limit, whatever it sent before (read
  // past any TLS layer and dropped).
  bool PeerClosesWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char tmp[4096];
      long n = ::recv(fd_, tmp, sizeof(tmp), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }

 private:
  void NewSsl(const TlsOptions& options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.max_version) {
      // Let the client offer old versions, so that a refusal is the server's doing.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!options.sni.empty()) SSL_set_tlsext_host_name(ssl_, options.sni.c_str());
    if (!options.alpn.empty()) {
      std::string wire;
      for (const auto& p : options.alpn) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }

 public:
  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  std::string PeerCommonName() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
    X509_free(cert);
    return buf;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; head tells that the request was HEAD (no body follows).
  Reply Read(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = strings::Split(head_text, "\r\n");
    if (lines.empty() || lines[0].size() < 12) return r;
    r.status = std::stoi(std::string(lines[0].substr(9, 3)));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = strings::ToLower(lines[i].substr(0, colon));
      std::string value(strings::Trim(lines[i].substr(colon + 1)));
      if (r.headers.count(name)) {
        r.headers[name] += ", " + value;
      } else {
        r.headers[name] = value;
      }
    }
    if (r.status / 100 == 1) {
      r.ok = true;
      return r;
    }
    if (head || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (strings::ToLower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) {
      while (true) {
        std::optional<std::string> chunk = ReadChunk();
        if (!chunk) return r;
        if (chunk->empty()) break;
        r.body += *chunk;
      }
      r.ok = true;
      return r;
    }
    if (r.Has("content-length")) {
      std::size_t len = std::stoul(r.Header("content-length"));
      while (buf_.size() < len) {
        if (!Fill()) return r;
      }
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      r.ok = true;
      return r;
    }
    while (Fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    r.ok = true;
    return r;
  }

  // Reads one chunk of a chunked body (an event of a stream); empty at the end.
  std::optional<std::string> ReadChunk() {
    return keldra::testing::TakeChunk(buf_, [this] { return Fill(); });
  }

  // True when the server has closed the connection (and sent nothing more).
  bool ClosedByPeer() {
    while (true) {
      std::size_t before = buf_.size();
      if (!Fill()) return true;
      if (buf_.size() != before) return false;
    }
  }

 private:
  explicit Client(int fd) : fd_(fd) {}

  bool Fill() {
    char tmp[16384];
    long n = ssl_ ? SSL_read(ssl_, tmp, sizeof(tmp)) : ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

std::string Get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// One request on a fresh plain connection.
Reply Fetch(int port, const std::string& request, bool head = false) {
  auto c = Client::Connect(port);
  if (!c || !c->Send(request)) return {};
  return c->Read(head);
}

log::Logger QuietLogger() {
  log::Options o;
  o.level = log::Level::kError;
  return log::Logger(o);
}

// A gate a handler waits at until the test opens it; the test can wait until someone arrived.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitForArrivals(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

class TestServer {
 public:
  TestServer(Handler handler, ServerOptions options = {}, log::Logger logger = QuietLogger())
      : server_(std::move(options), std::move(handler), std::move(logger)) {
    auto st = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  ~TestServer() { (void)server_.Shutdown(5s); }
  int Port() const { return server_.Port(); }
  Server& server() { return server_; }

 private:
  Server server_;
};

ServerOptions TlsOptionsWith(GetCertificate get) {
  ServerOptions o;
  o.get_certificate = std::move(get);
  return o;
}

GetCertificate FixedCertificate(const std::string& cn, std::atomic<int>* calls = nullptr,
                                std::string* last_name = nullptr, std::mutex* mu = nullptr) {
  Pem pem = MakeSelfSigned(cn);
  auto cert = Certificate::FromPem(pem.cert, pem.key);
  EXPECT_TRUE(cert.has_value());
  Certificate c = *cert;
  return [c, calls, last_name, mu](std::string_view name) -> Result<Certificate> {
    if (calls) ++*calls;
    if (last_name) {
      std::lock_guard lock(*mu);
      *last_name = std::string(name);
    }
    return c;
  };
}

void Echo(Request& req, Response& resp) {
  resp.SetText(200, req.method + " " + req.path + (req.tls ? " tls" : " plain"));
}

// ---------------------------------------------------------------------------------------------
// Dual-protocol listener

TEST(DualListener, PlainAndTlsShareOnePort) {
  std::atomic<int> calls{0};
  std::string last_name;
  std::mutex mu;
  TestServer srv(Echo, TlsOptionsWith(FixedCertificate("node-a", &calls, &last_name, &mu)));

  Reply plain = Fetch(srv.Port(), Get("/hello"));
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.status, 200);
  // The first byte sniffed is still part of the request the handler sees.
  EXPECT_EQ(plain.body, "GET /hello plain");

  for (std::string sni : {"dash.example", ""}) {
    auto c = Client::Connect(srv.Port());
    ASSERT_TRUE(c);
    std::string err;
    ASSERT_TRUE(c->StartTls({.sni = sni, .alpn = {"http/1.1"}}, &err)) << err;
    EXPECT_EQ(c->Alpn(), "http/1.1");
    EXPECT_EQ(c->PeerCommonName(), "node-a");
    ASSERT_TRUE(c->Send(Get("/secure")));
    Reply r = c->Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "GET /secure tls");
    // Kept alive over TLS too.
    ASSERT_TRUE(c->Send(Get("/again")));
    EXPECT_EQ(c->Read().body, "GET /again tls");
    std::lock_guard lock(mu);
    EXPECT_EQ(last_name, sni);
  }
  // Consulted on every handshake, whether or not the client named a server.
  EXPECT_EQ(calls.load(), 2);
}

TEST(DualListener, FailingCertificateSourceFailsOnlyThatHandshake) {
  std::atomic<bool> have_cert{false};
  GetCertificate good = FixedCertificate("node-b");
  ServerOptions o = TlsOptionsWith([&](std::string_view name) -> Result<Certificate> {
    if (!have_cert) return Failf("tlsca: no certificate issued yet");
    return good(name);
  });
  TestServer srv(Echo, o);

  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c);
  std::string err;
  EXPECT_FALSE(c->StartTls({.sni = "x"}, &err));
  EXPECT_TRUE(c->ClosedByPeer());

  Reply plain = Fetch(srv.Port(), Get("/still-here"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "GET /still-here plain");

  // The next handshake asks again and succeeds once a certificate exists.
  have_cert = true;
  auto later = Client::Connect(srv.Port());
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->StartTls({}, &err)) << err;
  ASSERT_TRUE(later->Send(Get("/now")));
  EXPECT_EQ(later->Read().body, "GET /now tls");
}

TEST(DualListener, NeverNegotiatesAnythingButHttp11) {
  TestServer srv(Echo, TlsOptionsWith(FixedCertificate("node-c")));

  struct Case {
    std::vector<std::string> alpn;
    bool handshake;
    std::string negotiated;
  };
  const std::vector<Case> cases = {
      {{"h2"}, false, ""},
      {{"h2", "http/1.1"}, true, "http/1.1"},
      {{"http/1.1"}, true, "http/1.1"},
      {{}, true, ""},
  };
  for (const Case& tc : cases) {
    auto c = Client::Connect(srv.Port());
    ASSERT_TRUE(c);
    bool ok = c->StartTls({.alpn = tc.alpn});
    EXPECT_EQ(ok, tc.handshake) << tc.alpn.size();
    if (ok) {
      EXPECT_EQ(c->Alpn(), tc.negotiated);
      EXPECT_NE(c->Alpn(), "h2");
    }
  }
}

TEST(DualListener, RefusesTlsOlderThan12) {
  TestServer srv(Echo, TlsOptionsWith(FixedCertificate("node-d")));
  auto old = Client::Connect(srv.Port());
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->StartTls({.max_version = TLS1_1_VERSION}));

  auto modern = Client::Connect(srv.Port());
  ASSERT_TRUE(modern);
  EXPECT_TRUE(modern->StartTls({.max_version = TLS1_2_VERSION}));
}

TEST(DualListener, PlainOnlyModeSpeaksNoTls) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(Echo, o);
  EXPECT_EQ(Fetch(srv.Port(), Get("/p")).body, "GET /p plain");
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->StartTls({}));
}

TEST(Server, ListenerThatDiesReportsItOnce) {
  std::promise<std::string> reported;
  std::atomic<int> calls{0};
  ServerOptions o;
  o.plain_only = true;
  o.on_fatal = [&](const Error& err) {
    if (calls++ == 0) reported.set_value(err.Message());
  };
  TestServer srv(Echo, o);
  // Find the listening socket among this process's descriptors and shut it down underneath the
  // server: the next accept fails for good.
  int listener = -1;
  for (int fd = 3; fd < 4096 && listener < 0; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int accepting = 0;
    socklen_t optlen = sizeof(accepting);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == srv.Port() &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen) == 0 && accepting) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  auto message = reported.get_future();
  ASSERT_EQ(message.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(message.get().empty());
  EXPECT_EQ(calls.load(), 1);
}

TEST(DualListener, SilentClientIsClosedWithoutReachingHandlers) {
  std::atomic<int> handled{0};
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-e"));
  o.sniff_timeout = 200ms;
  TestServer srv([&](Request&, Response& r) { ++handled, r.SetText(200, "x"); }, o);
  auto silent = Client::Connect(srv.Port());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->ClosedByPeer());
  EXPECT_EQ(handled.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Admission: connections not yet sending requests (silent, or in their TLS handshake)

TEST(Admission, LedgerEvictsTheOldestOfTheAddressThenOfAll) {
  struct Step {
    const char* admit;  // "address/name"; empty: release
    const char* release;
    std::vector<std::string> evicted;
  };
  // At most two per address, three in all.
  const std::vector<Step> steps = {
      {"a/a1", "", {}},     {"b/b1", "", {}},
      {"b/b2", "", {}},     {"c/c1", "", {"a1"}},  // full: the oldest of all goes
      {"b/b3", "", {"b1"}},  // b's own cap: b's oldest goes, though c1 is older than b2
      {"", "c1", {}},        // released: its place is free again
      {"a/a2", "", {}},     {"", "a1", {}},  // already evicted: ignored
      {"d/d1", "", {"b2"}},
  };
  Admission<std::string> admission(2, 3);
  std::map<std::string, Admission<std::string>::Ticket> tickets;
  for (const Step& step : steps) {
    std::vector<std::string> evicted;
    if (*step.admit) {
      std::string_view spec = step.admit;
      std::string name(spec.substr(spec.find('/') + 1));
      tickets[name] = admission.Admit(spec.substr(0, spec.find('/')), name, evicted);
    } else {
      admission.Release(tickets[step.release]);
    }
    EXPECT_EQ(evicted, step.evicted) << step.admit << step.release;
  }
  EXPECT_EQ(admission.Size(), 3u);

  // Without a cap per address, only the total counts.
  Admission<int> total_only(0, 2);
  std::vector<int> evicted;
  for (int i = 0; i < 4; ++i) total_only.Admit("same", i, evicted);
  EXPECT_EQ(evicted, (std::vector<int>{0, 1}));
}

// Replaces the old refusal at a full cap, which let one client with many silent sockets lock
// everyone else out.
TEST(Admission, ManySilentSocketsLockNoOneOut) {
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-f"));
  o.max_sniffing = 8;
  o.sniff_timeout = 60s;  // the silent ones stay while the test runs
  TestServer srv(Echo, o);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(Client::Connect(srv.Port()));
    ASSERT_TRUE(silent.back());
  }

  Reply plain = Fetch(srv.Port(), Get("/fresh"));
  EXPECT_EQ(plain.body, "GET /fresh plain");
  auto tls = Client::Connect(srv.Port());
  ASSERT_TRUE(tls);
  std::string err;
  ASSERT_TRUE(tls->StartTls({}, &err)) << err;
  ASSERT_TRUE(tls->Send(Get("/fresh")));
  EXPECT_EQ(tls->Read().body, "GET /fresh tls");
  // The oldest silent ones made room.
  EXPECT_TRUE(silent.front()->PeerClosesWithin(10s));
}

TEST(Admission, EvictsTheOldestSilentConnectionOfTheAddressThenOfAll) {
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-f"));
  o.max_sniffing_per_address = 2;
  o.max_sniffing = 3;
  o.sniff_timeout = 60s;
  TestServer srv(Echo, o);
  struct Conn {
    const char* name;
    const char* from;
    bool evicted;
  };
  // Accepting is sequential, so each connection is admitted before the next one arrives.
  const std::vector<Conn> conns = {
      {"a1", "127.0.0.2", true},  // the oldest of all when c1 arrives
      {"b1", "127.0.0.3", true},  // the oldest of its address when b3 arrives
      {"b2", "127.0.0.3", false}, {"c1", "127.0.0.4", false}, {"b3", "127.0.0.3", false},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Conn& c : conns) {
    clients.push_back(Client::ConnectFrom(srv.Port(), c.from));
    ASSERT_TRUE(clients.back()) << c.name;
  }
  // The evictions first: once they are seen, every connection has been admitted, and none of
  // the others has yet moved on by speaking.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (!conns[i].evicted) continue;
    EXPECT_TRUE(clients[i]->PeerClosesWithin(10s)) << conns[i].name;
  }
  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (conns[i].evicted) continue;
    ASSERT_TRUE(clients[i]->Send(Get("/kept")));
    EXPECT_EQ(clients[i]->Read().body, "GET /kept plain") << conns[i].name;
  }
}

TEST(Admission, EvictionsAreLoggedRarely) {
  struct Lines : log::Sink {
    void Write(log::Level, std::string_view line) override {
      std::lock_guard lock(mu);
      if (line.find("evicted") != std::string_view::npos) ++evictions;
    }
    std::mutex mu;
    int evictions = 0;
  };
  auto lines = std::make_shared<Lines>();
  log::Options lo;
  lo.to_stderr = false;
  log::Logger logger(lo);
  logger.AddSink(lines);
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-f"));
  o.max_sniffing_per_address = 1;
  o.sniff_timeout = 60s;
  TestServer srv(Echo, o, logger);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(Client::Connect(srv.Port()));
  // Answered once every silent one before it has been admitted, and all but the last evicted.
  EXPECT_EQ(Fetch(srv.Port(), Get("/last")).body, "GET /last plain");
  std::lock_guard lock(lines->mu);
  EXPECT_EQ(lines->evictions, 1);
}

TEST(Admission, CapsHandshakesInProgress) {
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-g"));
  o.max_handshakes = 2;
  o.read_timeout = 60s;
  TestServer srv(Echo, o);
  // Each half-handshake has had the server's answer, so it was admitted before the next began.
  std::vector<std::unique_ptr<Client>> half;
  for (int i = 0; i < 3; ++i) {
    half.push_back(Client::Connect(srv.Port()));
    ASSERT_TRUE(half.back() && half.back()->BeginTls()) << i;
  }
  for (int i : {1, 2}) {
    ASSERT_TRUE(half[i]->FinishTls()) << i;
    ASSERT_TRUE(half[i]->Send(Get("/finished")));
    EXPECT_EQ(half[i]->Read().body, "GET /finished tls") << i;
  }
  // The oldest made room for the third.
  EXPECT_TRUE(half[0]->PeerClosesWithin(10s));
}

TEST(Admission, HandshakeHasADeadlineOfItsOwn) {
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-h"));
  o.handshake_timeout = 200ms;
  o.read_timeout = 60s;
  TestServer srv(Echo, o);
  auto stalled = Client::Connect(srv.Port());
  ASSERT_TRUE(stalled && stalled->BeginTls());
  EXPECT_TRUE(stalled->PeerClosesWithin(10s));
}

// ---------------------------------------------------------------------------------------------
// Handshake budget: new TLS handshakes per client and in all

TEST(HandshakeBudget, EachClientHasItsOwnBucketAndTheQuietKeepARoomOfTheTotal) {
  const auto t0 = HandshakeBudget::Clock::time_point{} + 1h;
  HandshakeBudget per_client(
      {.per_client_burst = 4, .per_client_rate = 1, .total_burst = 1000, .total_rate = 1000});
  // A flooder gets its burst and is then refused; each refusal costs it too, so asking again
  // at once only puts its next handshake further off.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(per_client.Take("10.0.0.1", t0)) << i;
  EXPECT_FALSE(per_client.Take("10.0.0.1", t0));
  EXPECT_FALSE(per_client.Take("10.0.0.1", t0 + 1s));
  EXPECT_TRUE(per_client.Take("10.0.0.1", t0 + 3s));
  EXPECT_TRUE(per_client.Take("10.0.0.2", t0)) << "another client has its own bucket";

  // The total: 8, a quarter of it kept for clients with at least half their own bucket left.
  HandshakeBudget total(
      {.per_client_burst = 10, .per_client_rate = 0.001, .total_burst = 8, .total_rate = 2});
  int flooder = 0;
  while (total.Take("10.0.0.2", t0)) ++flooder;
  EXPECT_EQ(flooder, 6) << "quiet for its first 6, then kept out of the last 2";
  EXPECT_TRUE(total.Take("10.0.0.3", t0));
  EXPECT_TRUE(total.Take("10.0.0.4", t0));
  EXPECT_FALSE(total.Take("10.0.0.5", t0)) << "the total is spent";
  // Refilled at 2 a second, the total serves the quiet first.
  EXPECT_FALSE(total.Take("10.0.0.2", t0 + 500ms));
  EXPECT_TRUE(total.Take("10.0.0.5", t0 + 500ms));

  // An IPv6 host is its /64: its many addresses share one bucket.
  HandshakeBudget v6(
      {.per_client_burst = 2, .per_client_rate = 0.001, .total_burst = 100, .total_rate = 100});
  EXPECT_TRUE(v6.Take("2001:db8:1:2::1", t0));
  EXPECT_TRUE(v6.Take("2001:db8:1:2:ffff::9", t0));
  EXPECT_FALSE(v6.Take("2001:db8:1:2::3", t0));
  EXPECT_TRUE(v6.Take("2001:db8:1:3::1", t0));
  EXPECT_EQ(HandshakeClient("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(HandshakeClient("192.0.2.7"), "192.0.2.7");
}

TEST(HandshakeBudget, KeepsNoMoreBucketsThanItsCap) {
  const auto t0 = HandshakeBudget::Clock::time_point{} + std::chrono::hours(1);
  HandshakeBudget budget(
      {.per_client_burst = 2, .per_client_rate = 0.001, .total_burst = 1e9, .total_rate = 1e9});
  for (std::size_t i = 0; i < HandshakeBudget::kMaxClients + 100; ++i) {
    (void)budget.Take("c" + std::to_string(i), t0);
  }
  EXPECT_LE(budget.Clients(), HandshakeBudget::kMaxClients + 1);
}

// A flood of handshakes from one address is refused at its first byte; another client, plain
// HTTP from the flooder and the flooder's established connections are served as before.
TEST(HandshakeBudget, ServerRefusesTheFlooderAndServesOthers) {
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-budget"));
  o.handshake_budget = {
      .per_client_burst = 3, .per_client_rate = 0.001, .total_burst = 1000, .total_rate = 1000};
  TestServer srv(Echo, o);
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(Client::ConnectFrom(srv.Port(), "127.0.0.2"));
    ASSERT_TRUE(kept.back() && kept.back()->StartTls({})) << i;
  }
  auto refused = Client::ConnectFrom(srv.Port(), "127.0.0.2");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->StartTls({})) << "past its burst the flooder is refused";

  auto other = Client::ConnectFrom(srv.Port(), "127.0.0.3");
  ASSERT_TRUE(other);
  std::string err;
  ASSERT_TRUE(other->StartTls({}, &err)) << err;
  ASSERT_TRUE(other->Send(Get("/other")));
  EXPECT_EQ(other->Read().body, "GET /other tls");

  auto plain = Client::ConnectFrom(srv.Port(), "127.0.0.2");
  ASSERT_TRUE(plain && plain->Send(Get("/plain")));
  EXPECT_EQ(plain->Read().body, "GET /plain plain");
  ASSERT_TRUE(kept.front()->Send(Get("/kept")));
  EXPECT_EQ(kept.front()->Read().body, "GET /kept tls");
}

// Many flooding addresses exhaust the total; a client that has been quiet still gets in.
TEST(HandshakeBudget, ServerKeepsRoomForAQuietClientWhenManyFlood) {
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-budget-total"));
  o.handshake_budget = {
      .per_client_burst = 4, .per_client_rate = 0.001, .total_burst = 8, .total_rate = 0.001};
  TestServer srv(Echo, o);
  int served = 0;
  std::vector<std::unique_ptr<Client>> flood;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(Client::ConnectFrom(srv.Port(), from));
      ASSERT_TRUE(flood.back());
      served += flood.back()->StartTls({});
    }
  }
  EXPECT_EQ(served, 7) << "the second flooder runs into the room kept for quiet clients";
  auto quiet = Client::ConnectFrom(srv.Port(), "127.0.0.9");
  ASSERT_TRUE(quiet);
  std::string err;
  ASSERT_TRUE(quiet->StartTls({}, &err)) << err;
  ASSERT_TRUE(quiet->Send(Get("/quiet")));
  EXPECT_EQ(quiet->Read().body, "GET /quiet tls");
}

// ---------------------------------------------------------------------------------------------
// Server behaviour

TEST(Server, KeepAliveAndHttp10) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(Echo, o);
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Get("/one") + Get("/two")));  // pipelined
  EXPECT_EQ(c->Read().body, "GET /one plain");
  EXPECT_EQ(c->Read().body, "GET /two plain");
  ASSERT_TRUE(c->Send("GET /three HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  Reply r = c->Read();
  EXPECT_EQ(r.body, "GET /three plain");
  EXPECT_EQ(strings::ToLower(r.Header("connection")), "close");
  EXPECT_TRUE(c->ClosedByPeer());

  auto old = Client::Connect(srv.Port());
  ASSERT_TRUE(old->Send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old->Read().body, "GET /old plain");
  EXPECT_TRUE(old->ClosedByPeer());
}

TEST(Server, HeadAnswersCarryLengthButNoBody) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv([](Request&, Response& r) { r.SetText(200, "twelve bytes"); }, o);
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c->Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply r = c->Read(true);
  EXPECT_EQ(r.Header("content-length"), "12");
  ASSERT_TRUE(c->Send(Get("/x")));
  EXPECT_EQ(c->Read().body, "twelve bytes");  // nothing stray was left in between
}

// Requests each sent on a fresh connection, with the status each must get; a refused body also
// ends its connection, since what follows it is not a request.
struct BodyCase {
  std::string name;
  std::string request;
  int status;
};
void ExpectStatuses(unsigned short port, const std::vector<BodyCase>& cases) {
  for (const BodyCase& tc : cases) {
    auto c = Client::Connect(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(tc.request));
    Reply r = c->Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.status == 413) {
      EXPECT_TRUE(c->ClosedByPeer()) << tc.name;
    }
  }
}

TEST(Server, BodyLimitAnswers413BeforeReadingTheBody) {
  ServerOptions o;
  o.plain_only = true;
  o.body_limit = 1024;
  std::atomic<int> handled{0};
  TestServer srv(
      [&](Request& req, Response& r) {
        ++handled;
        r.SetText(200, std::to_string(req.body.size()));
      },
      o);

  ExpectStatuses(
      srv.Port(),
      {
          // Announced length over the limit and no body sent at all: the answer cannot depend on
          // reading it.
          {"announced", "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n", 413},
          {"chunked",
           "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
               std::string(2048, 'a') + "\r\n0\r\n\r\n",
           413},
          {"within",
           "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'),
           200},
      });
  EXPECT_EQ(handled.load(), 1);
}

// A route of its own limit takes bodies up to that limit, announced or chunked, while every
// other route (and the same path under another method) keeps the server's.
TEST(Server, ARouteOwnBodyLimitReplacesTheServerLimitForThatRouteOnly) {
  Router router;
  Handler size = [](Request& req, Response& r) { r.SetText(200, std::to_string(req.body.size())); };
  router.POST("/big", size);
  router.PUT("/big", size);
  router.POST("/small", size);
  router.SetBodyLimit("POST", "/big", 4096);
  ASSERT_TRUE(router.Err());
  ServerOptions o;
  o.plain_only = true;
  o.body_limit = 1024;
  o.body_limit_for = [&router](std::string_view method, std::string_view path) {
    return router.BodyLimit(method, path);
  };
  TestServer srv(router.AsHandler(), o);

  auto sized = [](std::string method, std::string target, std::size_t n) {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(n, 'x');
  };
  auto chunked = [](std::string target, std::size_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", n);
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + hex +
           "\r\n" + std::string(n, 'c') + "\r\n0\r\n\r\n";
  };
  ExpectStatuses(
      srv.Port(),
      {
          {"own limit, exactly", sized("POST", "/big", 4096), 200},
          {"own limit, one byte more", sized("POST", "/big", 4097), 413},
          {"own limit, escaped path and a query", sized("POST", "/b%69g?x=1", 4096), 200},
          {"own limit, chunked", chunked("/big", 4096), 200},
          {"own limit, chunked over", chunked("/big", 4097), 413},
          {"other method keeps the server's", sized("PUT", "/big", 1025), 413},
          {"other route keeps the server's", sized("POST", "/small", 1025), 413},
          {"other route within", sized("POST", "/small", 1024), 200},
          {"no route", sized("POST", "/nowhere", 1025), 413},
      });

  Router faulty;
  faulty.SetBodyLimit("POST", "/missing", 1);
  EXPECT_FALSE(faulty.Err());
}

TEST(Server, ExpectContinueGetsInterimAnswer) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv([](Request& req, Response& r) { r.SetText(200, req.body); }, o);
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(
      c->Send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c->Read().status, 100);
  ASSERT_TRUE(c->Send("hello"));
  Reply r = c->Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST(Server, SlowHandlerDoesNotStallOtherConnections) {
  Gate gate;
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-g"));
  o.io_threads = 1;
  o.min_workers = 1;
  o.max_workers = 8;
  TestServer srv(
      [&](Request& req, Response& r) {
        if (req.path == "/slow") gate.Arrive();
        r.SetText(200, req.path);
      },
      o);

  auto slow = Client::Connect(srv.Port());
  ASSERT_TRUE(slow->Send(Get("/slow")));
  gate.WaitForArrivals(1);

  // Plain and TLS requests are answered while the slow one still blocks its worker.
  EXPECT_EQ(Fetch(srv.Port(), Get("/fast")).body, "/fast");
  auto tls = Client::Connect(srv.Port());
  ASSERT_TRUE(tls->StartTls({}));
  ASSERT_TRUE(tls->Send(Get("/fast-tls")));
  EXPECT_EQ(tls->Read().body, "/fast-tls");

  gate.Open();
  EXPECT_EQ(slow->Read().body, "/slow");
}

TEST(Server, WorkersBeyondTheFloorEndAfterABurst) {
  Gate gate;
  ServerOptions o;
  o.plain_only = true;
  o.min_workers = 2;
  o.max_workers = 8;
  o.worker_linger = 50ms;
  TestServer srv(
      [&](Request& req, Response& r) {
        if (req.path == "/slow") gate.Arrive();
        r.SetText(200, req.path);
      },
      o);
  EXPECT_EQ(srv.server().WorkerThreads(), 2u);

  // Six handlers blocked at once need six threads.
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 6; ++i) {
    burst.push_back(Client::Connect(srv.Port()));
    ASSERT_TRUE(burst.back()->Send(Get("/slow")));
  }
  gate.WaitForArrivals(6);
  EXPECT_GE(srv.server().WorkerThreads(), 6u);
  gate.Open();
  for (auto& c : burst) EXPECT_EQ(c->Read().body, "/slow");

  // Idle again: the pool falls back to its floor, and still answers.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (srv.server().WorkerThreads() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(srv.server().WorkerThreads(), 2u);
  EXPECT_EQ(Fetch(srv.Port(), Get("/after")).body, "/after");
}

TEST(Server, ClientThatNeverReadsHoldsNoThread) {
  ServerOptions o;
  o.plain_only = true;
  // One I/O thread and one worker: if either were held by the stuck answer, nothing else would
  // get through.
  o.io_threads = 1;
  o.min_workers = 1;
  o.max_workers = 1;
  const std::string big(32 << 20, 'z');
  TestServer srv(
      [&](Request& req, Response& r) {
        if (req.path == "/big") {
          r.SetText(200, big);
        } else {
          r.SetText(200, "small");
        }
      },
      o);

  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(Client::Connect(srv.Port(), 4096));
    ASSERT_TRUE(stuck.back()->Send(Get("/big")));
  }
  for (int i = 0; i < 5; ++i) {
    Reply r = Fetch(srv.Port(), Get("/small"));
    EXPECT_EQ(r.body, "small");
  }
}

TEST(Server, WriteDeadlineIsTheRequests) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(
      [](Request& req, Response& r) {
        // A deadline already past: the answer must not be written at all.
        if (req.path == "/expired") req.ExtendWriteDeadline(-1s);
        if (req.path == "/extended") req.ExtendWriteDeadline(180s);
        r.SetText(200, req.path);
      },
      o);
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c->Send(Get("/expired")));
  EXPECT_TRUE(c->ClosedByPeer());
  EXPECT_EQ(Fetch(srv.Port(), Get("/extended")).body, "/extended");
  EXPECT_EQ(Fetch(srv.Port(), Get("/plain")).body, "/plain");
}

// A handler still running as its write deadline nears gets its client a 503 from the server,
// and its own answer is dropped when it comes; a handler that moved its deadline keeps the time
// it asked for.
TEST(Server, AHandlerRunningIntoItsWriteDeadlineStillGetsItsClientAnAnswer) {
  ServerOptions o;
  o.plain_only = true;
  o.write_timeout = 1s;
  Gate gate;
  TestServer srv(
      [&](Request& req, Response& r) {
        if (req.path == "/stuck") gate.Arrive();
        if (req.path == "/extended") {
          req.ExtendWriteDeadline(60s);
          std::this_thread::sleep_for(1500ms);  // the slow handler: past the server's own deadline
        }
        r.SetText(200, req.path);
      },
      o);
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c->Send(Get("/stuck")));
  Reply late = c->Read();
  EXPECT_EQ(late.status, 503);
  EXPECT_NE(late.body.find("time limit"), std::string::npos) << late.body;
  gate.Open();
  EXPECT_TRUE(c->ClosedByPeer());
  Reply extended = Fetch(srv.Port(), Get("/extended"));
  EXPECT_EQ(extended.status, 200);
  EXPECT_EQ(extended.body, "/extended");
}

TEST(Server, IdleConnectionsDoNotDelayShutdown) {
  ServerOptions o;
  o.plain_only = true;
  Server srv(o, Echo, QuietLogger());
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0));
  auto fresh = Client::Connect(srv.Port());  // connected, nothing sent yet
  auto used = Client::Connect(srv.Port());
  ASSERT_TRUE(used->Send(Get("/x")));
  ASSERT_TRUE(used->Read().ok);
  // A long grace that is not needed: nothing is in flight.
  EXPECT_TRUE(srv.Shutdown(60s).has_value());
  EXPECT_TRUE(fresh->ClosedByPeer());
  EXPECT_TRUE(used->ClosedByPeer());
}

TEST(Server, HandlerExceptionAnswers500AndServerGoesOn) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(
      [](Request& req, Response& r) {
        if (req.path == "/throw") throw std::runtime_error("boom");
        r.SetText(200, "fine");
      },
      o);
  EXPECT_EQ(Fetch(srv.Port(), Get("/throw")).status, 500);
  EXPECT_EQ(Fetch(srv.Port(), Get("/ok")).body, "fine");
}

TEST(Server, GracefulShutdownFinishesInFlightRequests) {
  Gate gate;
  ServerOptions o = TlsOptionsWith(FixedCertificate("node-h"));
  auto srv = std::make_unique<Server>(
      o,
      [&](Request& req, Response& r) {
        if (req.path == "/slow") gate.Arrive();
        r.SetText(200, "done " + req.path);
      },
      QuietLogger());
  ASSERT_TRUE(srv->Listen("127.0.0.1", 0));
  int port = srv->Port();

  auto idle = Client::Connect(port);
  ASSERT_TRUE(idle->Send(Get("/warm")));
  ASSERT_EQ(idle->Read().body, "done /warm");

  auto busy = Client::Connect(port);
  ASSERT_TRUE(busy->StartTls({}));
  ASSERT_TRUE(busy->Send(Get("/slow")));
  gate.WaitForArrivals(1);

  std::promise<Status> result;
  std::thread stopper([&] { result.set_value(srv->Shutdown(60s)); });

  // The idle keep-alive connection is closed at once; new connections are refused.
  EXPECT_TRUE(idle->ClosedByPeer());
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    auto c = Client::Connect(port);
    refused = !c || !c->Send(Get("/late")) || !c->Read().ok;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);

  gate.Open();
  Reply r = busy->Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done /slow");
  // Keep-alive is off while shutting down.
  EXPECT_EQ(strings::ToLower(r.Header("connection")), "close");
  stopper.join();
  EXPECT_TRUE(result.get_future().get().has_value());
}

TEST(Server, ShutdownReportsGraceRunningOut) {
  Gate gate;
  ServerOptions o;
  o.plain_only = true;
  Server srv(
      o, [&](Request&, Response& r) { gate.Arrive(), r.SetText(200, "late"); }, QuietLogger());
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0));
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c->Send(Get("/stuck")));
  gate.WaitForArrivals(1);
  EXPECT_FALSE(srv.Shutdown(50ms).has_value());
  EXPECT_TRUE(c->ClosedByPeer());
  gate.Open();  // the destructor waits for the handler
}

// A feed of events ends cleanly on shutdown; a document sent in pieces is cut short instead, so
// that its client never takes what it has for the whole.
TEST(Server, EventStreamFlushesEachEventAndEndsOnShutdown) {
  for (bool document : {false, true}) {
    SCOPED_TRACE(document ? "document" : "events");
    std::shared_ptr<EventStream> stream;
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    ServerOptions o = TlsOptionsWith(FixedCertificate("node-i"));
    auto srv = std::make_unique<Server>(
        o,
        [&](Request&, Response& r) {
          r.headers.Set("Content-Type", "text/event-stream");
          auto s = r.StartStream();
          if (document) s->MarkDocument();
          s->OnClose([&] { closed = true; });
          s->Send("data: first\n\n");
          std::lock_guard lock(mu);
          stream = s;
          cv.notify_all();
        },
        QuietLogger());
    ASSERT_TRUE(srv->Listen("127.0.0.1", 0));

    auto c = Client::Connect(srv->Port());
    ASSERT_TRUE(c->StartTls({}));
    ASSERT_TRUE(c->Send(Get("/stream")));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stream != nullptr; });
    lock.unlock();

    // Events reach the client one by one while the answer is still open.
    // Read the head only: the body is a chunked stream that does not end by itself.
    Reply first_line = c->Read(true);
    EXPECT_EQ(first_line.status, 200);
    EXPECT_EQ(first_line.Header("content-type"), "text/event-stream");
    EXPECT_EQ(c->ReadChunk().value_or("?"), "data: first\n\n");
    EXPECT_TRUE(stream->Send("data: second\n\n"));
    EXPECT_EQ(c->ReadChunk().value_or("?"), "data: second\n\n");

    EXPECT_TRUE(srv->Shutdown(10s).has_value());
    // The terminating chunk, or for the document none at all.
    EXPECT_EQ(c->ReadChunk(), document ? std::nullopt : std::optional<std::string>(""));
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(stream->Send("data: late\n\n"));
  }
}

TEST(Server, EventStreamDropsClientThatFallsTooFarBehind) {
  EventStream s(10);
  bool closed = false;
  s.OnClose([&] { closed = true; });
  EXPECT_TRUE(s.Send("12345"));
  EXPECT_FALSE(s.Send("123456"));  // over the limit: ended, not silently thinned out
  EXPECT_TRUE(s.Closed());
  bool close_requested = false;
  EXPECT_TRUE(s.Take(close_requested).empty());
  EXPECT_TRUE(close_requested);
  s.Finish();
  EXPECT_TRUE(closed);
}

// Hands the test the stream a handler started, once the handler has returned it.
struct StreamHandoff {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<EventStream> stream;
  std::atomic<bool> closed{false};

  Handler Handle(std::function<void(EventStream&)> setup = nullptr) {
    return [this, setup](Request& req, Response& r) {
      if (req.path != "/stream") return r.SetText(200, "plain " + req.path);
      r.headers.Set("Connection", "keep-alive");
      auto s = r.StartStream();
      s->OnClose([this] { closed = true; });
      if (setup) setup(*s);
      std::lock_guard lock(mu);
      stream = s;
      cv.notify_all();
    };
  }
  std::shared_ptr<EventStream> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stream != nullptr; });
    return stream;
  }
  bool WaitClosed() {
    for (int i = 0; i < 2000 && !closed; ++i) std::this_thread::sleep_for(10ms);
    return closed;
  }
};

EventStream::Chunk Parts(std::initializer_list<std::string> parts) {
  EventStream::Chunk c;
  for (const auto& p : parts) c.push_back(std::make_shared<const std::string>(p));
  return c;
}

// A producer on a thread of its own (a keep-alive ticker, a broker) may be waking its stream at
// the very moment the server goes. Whatever it held of the connection must be let go of before
// the server and its I/O context are destroyed, not after: the sanitizer build reports the
// connection's late destruction as a use after free, and a connection that ends up holding
// itself (a wake-up attached to a stream already ended) as a leak. Many rounds, because it is a
// race.
TEST(Server, AProducerWakingItsStreamWhileTheServerGoesHoldsNothingOfIt) {
  for (int round = 0; round < 40; ++round) {
    StreamHandoff handoff;
    ServerOptions o;
    o.plain_only = true;
    auto srv = std::make_unique<Server>(o, handoff.Handle(), QuietLogger());
    ASSERT_TRUE(srv->Listen("127.0.0.1", 0));
    auto c = Client::Connect(srv->Port());
    ASSERT_TRUE(c->Send(Get("/stream")));
    std::shared_ptr<EventStream> stream = handoff.Wait();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      while (!stop) {
        if (!stream->Send(": keepalive\n\n")) std::this_thread::yield();
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    if (round % 2 == 0) (void)srv->Shutdown(0s);
    srv.reset();
    stop = true;
    producer.join();
    EXPECT_TRUE(handoff.closed.load());
    EXPECT_FALSE(stream->Send("data: late\n\n"));
  }
}

// The write time-out bounds each write of a stream, not the stream: a client that keeps reading
// keeps its stream, through busy and quiet spells each longer than the time-out, and the
// connection carries the next request once the stream has ended.
TEST(Server, EventStreamOutlivesTheWriteTimeoutWhileTheClientReads) {
  StreamHandoff handoff;
  ServerOptions o;
  o.plain_only = true;
  o.write_timeout = 150ms;
  TestServer srv(handoff.Handle(), o);
  auto c = Client::Connect(srv.Port());
  ASSERT_TRUE(c->Send(Get("/stream")));
  auto stream = handoff.Wait();
  Reply head = c->Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(strings::ToLower(head.Header("connection")), "keep-alive");
  EXPECT_EQ(strings::ToLower(head.Header("transfer-encoding")), "chunked");

  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(stream->Send(Parts({"data: ", std::to_string(i), "\n\n"})));
    EXPECT_EQ(c->ReadChunk().value_or("?"), "data: " + std::to_string(i) + "\n\n");
    std::this_thread::sleep_for(i == 2 ? 400ms : 60ms);
  }
  EXPECT_FALSE(handoff.closed.load());
  stream->Close();
  EXPECT_EQ(c->ReadChunk().value_or("?"), "");
  EXPECT_TRUE(handoff.WaitClosed());
  ASSERT_TRUE(c->Send(Get("/after")));
  EXPECT_EQ(c->Read().body, "plain /after");
}

// A producer with its own backlog feeds the stream through a source, pulled one chunk at a time
// as the client takes them. A client that stops reading is cut off by the write time-out even
// though the source never runs dry (so the stream's byte limit never trips).
TEST(Server, EventStreamPullsItsSourceAndCutsOffAStalledClient) {
  std::mutex mu;
  std::deque<std::string> backlog = {"a", "b"};
  std::atomic<bool> endless{false};
  std::atomic<int> pulled{0};
  StreamHandoff handoff;
  ServerOptions o;
  o.plain_only = true;
  o.write_timeout = 200ms;
  TestServer srv(handoff.Handle([&](EventStream& s) {
    s.SetSource([&]() -> EventStream::Chunk {
      ++pulled;
      if (endless) return Parts({std::string(64 << 10, 'x')});
      std::lock_guard lock(mu);
      if (backlog.empty()) return {};
      std::string next = std::move(backlog.front());
      backlog.pop_front();
      return Parts({"data: ", next, "\n\n"});
    });
  }),
                 o);
  auto c = Client::Connect(srv.Port(), 4096);
  ASSERT_TRUE(c->Send(Get("/stream")));
  auto stream = handoff.Wait();
  EXPECT_EQ(c->Read(true).status, 200);
  EXPECT_EQ(c->ReadChunk().value_or("?"), "data: a\n\n");
  EXPECT_EQ(c->ReadChunk().value_or("?"), "data: b\n\n");
  {
    std::lock_guard lock(mu);
    backlog.push_back("c");
  }
  stream->Wake();
  EXPECT_EQ(c->ReadChunk().value_or("?"), "data: c\n\n");

  endless = true;
  stream->Wake();
  // The client reads nothing from here on.
  EXPECT_TRUE(handoff.WaitClosed());
  int after_close = pulled;
  stream->Wake();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pulled, after_close);
}

TEST(Server, AbsoluteFormTargetNeverRedirectsToItsHost) {
  Router r;
  r.GET("/users/", Echo);
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(r.AsHandler(), o);
  Reply redirect = Fetch(srv.Port(), Get("http://evil.example/users?x=1"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/users/?x=1");
  EXPECT_EQ(Fetch(srv.Port(), Get("http://evil.example/users/")).body, "GET /users/ plain");
}

TEST(Server, AHeaderThatWouldSplitTheAnswerIsLeftOut) {
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(
      [](Request&, Response& r) {
        r.headers.Set("X-Raft-Cluster-ID", "c1\r\nSet-Cookie: planted=1");
        r.headers.Set("X-Nul", std::string("a\0b", 3));
        r.headers.Set("X-Bare-Lf", "a\nb");
        r.headers.Set("Bad Name", "v");
        r.headers.Set("X-Tab", "a\tb");
        r.headers.Set("X-Fine", "ok");
        r.SetText(200, "body");
      },
      o);
  Reply r = Fetch(srv.Port(), Get("/x"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.Header("X-Fine"), "ok");
  EXPECT_EQ(r.Header("X-Tab"), "a\tb");
  for (const char* gone : {"X-Raft-Cluster-ID", "Set-Cookie", "X-Nul", "X-Bare-Lf", "Bad Name"}) {
    EXPECT_FALSE(r.Has(gone)) << gone;
  }
  EXPECT_TRUE(IsSafeHeaderField("X-A", "text with spaces, \"quotes\" and \xc3\xa9"));
  EXPECT_FALSE(IsSafeHeaderField("", "v"));
  EXPECT_FALSE(IsSafeHeaderField("X-A", "del\x7f"));
}

// ---------------------------------------------------------------------------------------------
// Router

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string route;  // expected template, or the redirect's Location
  std::map<std::string, std::string> params;
};

TEST(Router, MatchesTable) {
  Router r;
  auto record = [](Request& req, Response& resp) { resp.SetText(200, req.route); };
  r.GET("/hosts/current", record);
  r.GET("/hosts/:id", record);
  r.DELETE("/hosts/:id", record);
  r.GET("/hosts/pending-changes", record);
  r.POST("/hosts/pending-changes/:change_id/approve", record);
  r.GET("/app-backup/restore-to/check", record);
  r.GET("/app-backup/:project/plan", record);
  r.GET("/netbird/node", record);
  r.GET("/netbird/node/join", record);
  r.PUT("/gateway/routes/:route_id", record);
  r.POST("/gateway/routes/:route_id/netbird-release", record);
  r.GET("/a/static/c", record);
  r.GET("/a/:x/b", record);
  r.GET("/swagger/*any", record);
  r.GET("/users/", record);
  r.POST("/items", record);
  r.GET("/:dir/list", record);
  r.NoRoute([](Request&, Response& resp) { resp.SetText(404, "none"); });
  ASSERT_TRUE(r.Err().has_value());

  const std::vector<RouteCase> cases = {
      {"GET", "/hosts/current", 200, "/hosts/current", {}},
      {"GET", "/hosts/42", 200, "/hosts/:id", {{"id", "42"}}},
      // The literal segment exists only for GET; DELETE still reaches the parameter route.
      {"DELETE", "/hosts/current", 200, "/hosts/:id", {{"id", "current"}}},
      {"GET", "/hosts/pending-changes", 200, "/hosts/pending-changes", {}},
      {"POST",
       "/hosts/pending-changes/7/approve",
       200,
       "/hosts/pending-changes/:change_id/approve",
       {{"change_id", "7"}}},
      {"GET", "/app-backup/restore-to/check", 200, "/app-backup/restore-to/check", {}},
      {"GET",
       "/app-backup/restore-to/plan",
       200,
       "/app-backup/:project/plan",
       {{"project", "restore-to"}}},
      {"GET", "/app-backup/web/plan", 200, "/app-backup/:project/plan", {{"project", "web"}}},
      {"GET", "/netbird/node", 200, "/netbird/node", {}},
      {"GET", "/netbird/node/join", 200, "/netbird/node/join", {}},
      {"PUT", "/gateway/routes/r1", 200, "/gateway/routes/:route_id", {{"route_id", "r1"}}},
      {"POST",
       "/gateway/routes/r1/netbird-release",
       200,
       "/gateway/routes/:route_id/netbird-release",
       {{"route_id", "r1"}}},
      // A dead end on the literal branch falls back to the parameter.
      {"GET", "/a/static/b", 200, "/a/:x/b", {{"x", "static"}}},
      {"GET", "/a/static/c", 200, "/a/static/c", {}},
      {"GET", "/swagger/index.html", 200, "/swagger/*any", {{"any", "/index.html"}}},
      {"GET", "/swagger/", 200, "/swagger/*any", {{"any", "/"}}},
      {"GET", "/swagger/a/b", 200, "/swagger/*any", {{"any", "/a/b"}}},
      {"GET", "/hosts/a%20b", 200, "/hosts/:id", {{"id", "a b"}}},
      // Trailing slashes: redirected to the registered form, query kept.
      {"GET", "/hosts/current/", 301, "/hosts/current", {}},
      {"GET", "/users?x=1", 301, "/users/?x=1", {}},
      {"GET", "/swagger", 301, "/swagger/", {}},
      {"POST", "/items/", 307, "/items", {}},
      {"POST", "/hosts/pending-changes/7/approve/", 307, "/hosts/pending-changes/7/approve", {}},
      // A redirect never names another host: not the one of an absolute-form target, nor one
      // that leading slashes would make of the path.
      {"GET", "http://evil.example/users?x=1", 301, "/users/?x=1", {}},
      {"GET", "https://evil.example/hosts/current/", 301, "/hosts/current", {}},
      {"GET", "/\\evil.example/list/", 301, "/evil.example/list", {}},
      // Unknown paths and known paths under another method go to the no-route handler.
      {"GET", "/nothing", 404, "", {}},
      {"PATCH", "/hosts/1", 404, "", {}},
      {"GET", "/hosts/", 404, "", {}},
      {"GET", "/", 404, "", {}},
  };
  for (const RouteCase& tc : cases) {
    Request req;
    req.method = tc.method;
    req.SetTarget(tc.target);
    Response resp;
    r.Serve(req, resp);
    EXPECT_EQ(resp.status, tc.status) << tc.method << " " << tc.target;
    if (tc.status / 100 == 3) {
      EXPECT_EQ(resp.headers.Get("Location"), tc.route) << tc.method << " " << tc.target;
    } else {
      EXPECT_EQ(req.route, tc.route) << tc.method << " " << tc.target;
      std::map<std::string, std::string> params(req.params.begin(), req.params.end());
      EXPECT_EQ(params, tc.params) << tc.method << " " << tc.target;
    }
  }
}

TEST(Router, MiddlewareOrderGroupsAndShortCircuit) {
  Router r;
  std::vector<std::string> trace;
  auto layer = [&](std::string name) -> Middleware {
    return [&trace, name](Request& req, Response&, const Next& next) {
      trace.push_back(name + ">" + req.route);
      next();
      trace.push_back("<" + name);
    };
  };
  r.Use(layer("global"));
  RouteGroup api = r.Group("/api/v1", {layer("api")});
  RouteGroup admin = api.Group("/admin", {layer("admin")});
  admin.GET("/things/:id",
            [&](Request& req, Response& resp) {
              trace.push_back("handler " + std::string(req.Param("id")));
              resp.SetText(200, "ok");
            },
            {layer("route")});
  api.GET("/locked", [&](Request&, Response&) { trace.push_back("never"); },
          {[&](Request&, Response& resp, const Next&) { resp.SetText(401, "no"); }});
  r.NoRoute([&](Request&, Response& resp) {
    trace.push_back("noroute");
    resp.SetText(404, "x");
  });

  auto serve = [&](std::string path) {
    trace.clear();
    Request req;
    req.method = "GET";
    req.target = req.path = path;
    Response resp;
    r.Serve(req, resp);
    return resp.status;
  };
  EXPECT_EQ(serve("/api/v1/admin/things/9"), 200);
  // The route template is known to every layer before it runs, global ones included.
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "global>/api/v1/admin/things/:id", "api>/api/v1/admin/things/:id",
                       "admin>/api/v1/admin/things/:id", "route>/api/v1/admin/things/:id",
                       "handler 9", "<route", "<admin", "<api", "<global"}));
  EXPECT_EQ(serve("/api/v1/locked"), 401);
  EXPECT_EQ(trace, (std::vector<std::string>{"global>/api/v1/locked", "api>/api/v1/locked", "<api",
                                             "<global"}));
  EXPECT_EQ(serve("/missing"), 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"global>", "noroute", "<global"}));
}

TEST(Router, ReportsTableFaults) {
  struct Case {
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b"},    {"/x/*rest", "/x/*other"},  {"/p/:id", "/p/:name"},
      {"/ok", "no-slash"}, {"/ok", "/bad/*rest/more"}, {"/ok", "/bad/:"},
  };
  for (const Case& tc : cases) {
    Router r;
    r.GET(tc.first, [](Request&, Response&) {});
    r.GET(tc.second, [](Request&, Response&) {});
    EXPECT_FALSE(r.Err().has_value()) << tc.first << " + " << tc.second;
  }
}

// A route's access class may come from its group or from itself; the table lists each route with
// the classes its chain names, and a router that requires one refuses a route that names none.
// The class's check runs where it stands in the chain; a class for anyone checks nothing.
TEST(Router, AccessClassesAreListedAndRequired) {
  Router r;
  r.RequireAccessClass();
  const Middleware anyone = AccessClass("anyone", nullptr);
  const Middleware member =
      AccessClass("member", [](Request& req, Response& resp, const Next& next) {
        if (req.headers.Get("X-Member") != "yes") return resp.SetText(401, "no");
        next();
      });
  const Middleware plain = [](Request&, Response&, const Next& next) { next(); };
  auto ok = [](Request&, Response& resp) { resp.SetText(200, "ok"); };
  RouteGroup members = r.Group("/m", {member});
  members.GET("/list", ok);
  members.DELETE("/:id", ok, {AccessClass("admin", plain)});
  r.GET("/open", ok, {plain, anyone});
  ASSERT_TRUE(r.Err()) << r.Err().error().Message();
  r.GET("/forgotten", ok, {plain});
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(r.Err().error().Message(), "route GET /forgotten: names no access class");

  std::vector<std::string> listed;
  for (const RouteInfo& route : r.Routes()) {
    listed.push_back(route.method + " " + route.path + ": " + strings::Join(route.access, " + "));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"DELETE /m/:id: member + admin",
                                              "GET /m/list: member", "GET /open: anyone"}));

  auto serve = [&](std::string path, bool is_member) {
    Request req;
    req.method = "GET";
    req.target = req.path = path;
    if (is_member) req.headers.Set("X-Member", "yes");
    Response resp;
    r.Serve(req, resp);
    return resp.status;
  };
  EXPECT_EQ(serve("/m/list", false), 401);
  EXPECT_EQ(serve("/m/list", true), 200);
  EXPECT_EQ(serve("/open", false), 200);

  // Without the requirement a route may name none (a router of a test, a peer's stand-in).
  Router loose;
  loose.GET("/x", ok);
  EXPECT_TRUE(loose.Err());
  ASSERT_EQ(loose.Routes().size(), 1u);
  EXPECT_TRUE(loose.Routes()[0].access.empty());
}

// ---------------------------------------------------------------------------------------------
// Trusted proxies

TEST(TrustedProxies, ClientAddressTable) {
  TrustedProxies p;
  ASSERT_TRUE(p.Add("10.0.0.0/8"));
  ASSERT_TRUE(p.Add(" 192.168.1.1 "));
  ASSERT_TRUE(p.Add("fd00::/8"));
  EXPECT_FALSE(p.Add("not-an-ip").has_value());
  EXPECT_FALSE(p.Add("10.0.0.0/33").has_value());
  EXPECT_FALSE(p.Add("10.0.0.0/").has_value());

  struct Case {
    std::string peer;
    std::string xff;
    std::string real_ip;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5", "1.2.3.4", "", "203.0.113.5"},  // untrusted peer: headers ignored
      {"203.0.113.5", "", "1.2.3.4", "203.0.113.5"},
      {"10.1.2.3", "1.2.3.4", "", "1.2.3.4"},
      {"10.1.2.3", "6.6.6.6, 1.2.3.4, 10.9.9.9", "", "1.2.3.4"},  // right to left past proxies
      {"10.1.2.3", "10.0.0.7, 10.9.9.9", "", "10.0.0.7"},         // all proxies: the left-most
      {"10.1.2.3", "", "5.6.7.8", "5.6.7.8"},
      {"10.1.2.3", "garbage", "5.6.7.8", "5.6.7.8"},
      {"10.1.2.3", "garbage", "", "10.1.2.3"},
      {"192.168.1.1", "1.2.3.4", "", "1.2.3.4"},
      {"192.168.1.2", "1.2.3.4", "", "192.168.1.2"},  // single address, not a range
      {"::ffff:10.1.2.3", "1.2.3.4", "", "1.2.3.4"},  // mapped IPv4 matches IPv4 ranges
      {"fd12::1", "2001:db8::1", "", "2001:db8::1"},
      {"fe80::1", "2001:db8::1", "", "fe80::1"},
  };
  for (const Case& tc : cases) {
    Headers h;
    if (!tc.xff.empty()) h.Add("X-Forwarded-For", tc.xff);
    if (!tc.real_ip.empty()) h.Add("X-Real-IP", tc.real_ip);
    EXPECT_EQ(p.ClientIP(tc.peer, h), tc.want) << tc.peer << " / " << tc.xff;
  }

  TrustedProxies none;
  Headers h;
  h.Add("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(none.ClientIP("10.1.2.3", h), "10.1.2.3");
}

TEST(TrustedProxies, HonouredOverHttpOnlyFromTrustedPeer) {
  for (bool trust_loopback : {false, true}) {
    Router r;
    TrustedProxies p;
    if (trust_loopback) {
      ASSERT_TRUE(p.Add("127.0.0.0/8"));
    }
    r.SetTrustedProxies(p);
    r.GET("/ip", [](Request& req, Response& resp) {
      resp.SetText(200, req.client_ip + (req.from_trusted_proxy ? " via proxy" : ""));
    });
    ServerOptions o;
    o.plain_only = true;
    TestServer srv(r.AsHandler(), o);
    Reply reply = Fetch(srv.Port(), Get("/ip", "X-Forwarded-For: 198.51.100.7\r\n"));
    EXPECT_EQ(reply.body, trust_loopback ? "198.51.100.7 via proxy" : "127.0.0.1");
  }
}

// ---------------------------------------------------------------------------------------------
// Static files

TEST(StaticFiles, ConditionalAndRangeRequests) {
  static constexpr std::string_view kData = "0123456789";
  FileSet files;
  files.Add("assets/app.js", kData);
  files.Add("assets/empty.txt", "");
  Router r;
  Handler h = StaticHandler(files, "assets", "filepath",
                            {.cache_control = "public, max-age=31536000, immutable"});
  r.GET("/assets/*filepath", h);
  r.HEAD("/assets/*filepath", h);
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(r.AsHandler(), o);
  const std::string etag = files.Find("assets/app.js")->etag;
  ASSERT_EQ(etag.size(), 34u);
  EXPECT_NE(etag, files.Find("assets/empty.txt")->etag);

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"whole", "GET", "/assets/app.js", "", 200, "0123456789", ""},
      {"etag match", "GET", "/assets/app.js", "If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"weak match", "GET", "/assets/app.js", "If-None-Match: \"x\", W/" + etag + "\r\n", 304, "",
       ""},
      {"star", "GET", "/assets/app.js", "If-None-Match: *\r\n", 304, "", ""},
      {"etag differs", "GET", "/assets/app.js", "If-None-Match: \"old\"\r\n", 200, "0123456789",
       ""},
      {"range", "GET", "/assets/app.js", "Range: bytes=2-5\r\n", 206, "2345", "bytes 2-5/10"},
      {"open range", "GET", "/assets/app.js", "Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", "/assets/app.js", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"end clipped", "GET", "/assets/app.js", "Range: bytes=8-100\r\n", 206, "89", "bytes 8-9/10"},
      {"past end", "GET", "/assets/app.js", "Range: bytes=10-\r\n", 416, "", "bytes */10"},
      {"several ranges", "GET", "/assets/app.js", "Range: bytes=0-1,4-5\r\n", 200, "0123456789",
       ""},
      {"if-range stale", "GET", "/assets/app.js", "Range: bytes=0-1\r\nIf-Range: \"old\"\r\n", 200,
       "0123456789", ""},
      {"if-range fresh", "GET", "/assets/app.js", "Range: bytes=0-1\r\nIf-Range: " + etag + "\r\n",
       206, "01", "bytes 0-1/10"},
      {"missing", "GET", "/assets/nope.js", "", 404, "", ""},
      {"escape", "GET", "/assets/../assets/app.js", "", 404, "", ""},
      {"empty file", "GET", "/assets/empty.txt", "Range: bytes=0-1\r\n", 200, "", ""},
  };
  for (const Case& tc : cases) {
    Reply rep = Fetch(srv.Port(),
                      tc.method + " " + tc.path + " HTTP/1.1\r\nHost: t\r\n" + tc.headers + "\r\n");
    ASSERT_TRUE(rep.ok) << tc.name;
    EXPECT_EQ(rep.status, tc.status) << tc.name;
    EXPECT_EQ(rep.body, tc.body) << tc.name;
    EXPECT_EQ(rep.Header("content-range"), tc.content_range) << tc.name;
    if (tc.status == 200 || tc.status == 206 || tc.status == 304) {
      EXPECT_EQ(rep.Header("etag"), files.Find(tc.path.substr(1))->etag) << tc.name;
      EXPECT_EQ(rep.Header("cache-control"), "public, max-age=31536000, immutable") << tc.name;
    }
    if (tc.status == 200 || tc.status == 206) {
      EXPECT_EQ(rep.Header("content-length"), std::to_string(tc.body.size())) << tc.name;
    }
  }
  Reply head = Fetch(srv.Port(), "HEAD /assets/app.js HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "10");
  EXPECT_EQ(head.Header("content-type"), "text/javascript; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// gzip

TEST(Gzip, AppliesOnlyWhereAllowed) {
  const std::string text(4000, 'a');
  struct Case {
    std::string name;
    std::string accept;
    bool skip;
    bool stream;
    int status;
    std::string existing_encoding;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"accepted", "gzip, deflate, br", false, false, 200, "", true},
      {"upper case and quality", "GZIP;q=0.5", false, false, 200, "", true},
      {"wildcard", "*", false, false, 200, "", true},
      {"not offered", "deflate, br", false, false, 200, "", false},
      {"no header", "", false, false, 200, "", false},
      {"refused", "gzip;q=0, *", false, false, 200, "", false},
      {"caller says skip", "gzip", true, false, 200, "", false},
      {"stream of events", "gzip", false, true, 200, "", false},
      {"partial content", "gzip", false, false, 206, "", false},
      {"already encoded", "gzip", false, false, 200, "br", false},
  };
  for (const Case& tc : cases) {
    Request req;
    if (!tc.accept.empty()) req.headers.Add("Accept-Encoding", tc.accept);
    Response resp;
    resp.SetText(tc.status, text);
    resp.headers.Add("Vary", "Origin");
    if (tc.stream) resp.StartStream();
    if (!tc.existing_encoding.empty()) resp.headers.Set("Content-Encoding", tc.existing_encoding);
    bool done = ApplyGzip(req, resp, tc.skip);
    EXPECT_EQ(done, tc.compressed) << tc.name;
    if (tc.compressed) {
      EXPECT_EQ(resp.headers.Get("Content-Encoding"), "gzip") << tc.name;
      EXPECT_EQ(resp.headers.Values("Vary").size(), 2u) << tc.name;
      auto plain = GzipDecompress(resp.body);
      ASSERT_TRUE(plain) << tc.name;
      EXPECT_EQ(*plain, text) << tc.name;
      EXPECT_LT(resp.body.size(), text.size()) << tc.name;
    } else {
      EXPECT_EQ(resp.body, text) << tc.name;
      EXPECT_EQ(resp.headers.Values("Vary").size(), 1u) << tc.name;
    }
  }
}

// A document sent in pieces is compressed by its producer: ApplyGzip only gives it the level
// and the headers, under the same rules as a whole body, and the pieces the writer hands back
// make one gzip member of the whole text.
TEST(Gzip, DocumentStreamsAreGivenTheLevelAndWrittenAsOneMember) {
  for (const char* accept : {"gzip", "deflate"}) {
    SCOPED_TRACE(accept);
    Request req;
    req.headers.Add("Accept-Encoding", accept);
    Response resp;
    resp.StartStream()->MarkDocument();
    const bool accepted = std::string_view(accept) == "gzip";
    EXPECT_EQ(ApplyGzip(req, resp, false, 6), accepted);
    EXPECT_EQ(resp.stream->GzipLevel(), accepted ? std::optional<int>(6) : std::nullopt);
    EXPECT_EQ(resp.headers.Get("Content-Encoding"), accepted ? "gzip" : "");
    EXPECT_EQ(resp.headers.Get("Vary"), accepted ? "Accept-Encoding" : "");
  }

  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"row\":" + std::to_string(i * 7919 % 10007) + "},";
  auto writer = GzipWriter::New(kDefaultCompression);
  ASSERT_TRUE(writer);
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 5000) {
    const bool last = at + 5000 >= text.size();
    ASSERT_TRUE((*writer)->Write(std::string_view(text).substr(at, 5000), out, last));
  }
  EXPECT_LT(out.size(), text.size() / 4);
  auto plain = GzipDecompress(out);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain == text);
}

TEST(Gzip, MiddlewareOverHttp) {
  Router r;
  r.Use([](Request& req, Response& resp, const Next& next) {
    next();
    ApplyGzip(req, resp, req.path.starts_with("/raw"));
  });
  r.GET("/text", [](Request&, Response& resp) { resp.SetText(200, std::string(5000, 'q')); });
  r.GET("/raw", [](Request&, Response& resp) { resp.SetText(200, std::string(5000, 'q')); });
  ServerOptions o;
  o.plain_only = true;
  TestServer srv(r.AsHandler(), o);

  Reply z = Fetch(srv.Port(), Get("/text", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(z.Header("content-encoding"), "gzip");
  EXPECT_EQ(z.Header("content-length"), std::to_string(z.body.size()));
  EXPECT_EQ(GzipDecompress(z.body).value_or(""), std::string(5000, 'q'));

  Reply plain = Fetch(srv.Port(), Get("/text"));
  EXPECT_FALSE(plain.Has("content-encoding"));
  EXPECT_EQ(plain.body.size(), 5000u);
  Reply raw = Fetch(srv.Port(), Get("/raw", "Accept-Encoding: gzip\r\n"));
  EXPECT_FALSE(raw.Has("content-encoding"));
}

// ---------------------------------------------------------------------------------------------
// Binding

TEST(Binding, RulesTable) {
  Rules rules;
  rules.Required("email")
      .Email("email")
      .Required("password")
      .MinLength("password", 8)
      .OneOf("role", {"ADMIN", "USER"})
      .String("note");
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> failures;  // "field:rule"
  };
  const std::vector<Case> cases = {
      {"valid", R"({"email":"a@b.io","password":"12345678","role":"USER"})", {}},
      {"role optional", R"({"email":"a@b.io","password":"12345678"})", {}},
      {"missing all", R"({})", {"email:required", "password:required"}},
      {"null and empty",
       R"({"email":null,"password":""})",
       {"email:required", "password:required"}},
      {"bad email", R"({"email":"no-at-sign","password":"12345678"})", {"email:email"}},
      {"display name", R"({"email":"Bob <b@c.io>","password":"12345678"})", {"email:email"}},
      {"no domain dot", R"({"email":"a@localhost","password":"12345678"})", {"email:email"}},
      {"short", R"({"email":"a@b.io","password":"1234567"})", {"password:min"}},
      // Eight characters in more than eight bytes: counted as characters.
      {"multibyte long enough", R"({"email":"a@b.io","password":"ääääéééé"})", {}},
      // Seven characters in fourteen bytes: too short.
      {"multibyte seven", R"({"email":"a@b.io","password":"äääääää"})", {"password:min"}},
      {"wrong role", R"({"email":"a@b.io","password":"12345678","role":"ROOT"})", {"role:oneof"}},
      {"role case", R"({"email":"a@b.io","password":"12345678","role":"admin"})", {"role:oneof"}},
      {"number as email", R"({"email":5,"password":"12345678"})", {"email:type"}},
      {"text note", R"({"email":"a@b.io","password":"12345678","note":""})", {}},
      {"object note", R"({"email":"a@b.io","password":"12345678","note":{}})", {"note:type"}},
      {"number note", R"({"email":"a@b.io","password":"12345678","note":7})", {"note:type"}},
  };
  for (const Case& tc : cases) {
    Request req;
    req.body = tc.body;
    auto bound = BindJSON(req, rules);
    std::vector<std::string> got;
    if (!bound) {
      for (const FieldError& e : bound.error().fields) got.push_back(e.field + ":" + e.rule);
    }
    EXPECT_EQ(got, tc.failures) << tc.name;
    EXPECT_EQ(bound.has_value(), tc.failures.empty()) << tc.name;
  }

  for (std::string bad : {"", "{", "[1,2]", "\"text\""}) {
    Request req;
    req.body = bad;
    auto bound = BindJSON(req, rules);
    ASSERT_FALSE(bound.has_value()) << bad;
    EXPECT_TRUE(bound.error().fields.empty()) << bad;
  }
  EXPECT_EQ(CountCharacters("ä€😀a"), 4u);
}

struct Login {
  std::string email;
  int age = 0;
};
void from_json(const nlohmann::json& j, Login& l) {
  j.at("email").get_to(l.email);
  l.age = j.value("age", 0);
}

TEST(Binding, IntoStruct) {
  Rules rules;
  rules.Required("email").Email("email");
  Request req;
  req.body = R"({"email":"x@y.org","age":30})";
  auto login = BindJSON<Login>(req, rules);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->email, "x@y.org");
  EXPECT_EQ(login->age, 30);
  req.body = R"({"email":"x@y.org","age":"thirty"})";
  EXPECT_FALSE(BindJSON<Login>(req, rules).has_value());
}

// ---------------------------------------------------------------------------------------------
// Request helpers

TEST(Request, TargetInOriginForm) {
  struct Case {
    const char* sent;
    const char* target;
    const char* path;
    const char* query;
  };
  const std::vector<Case> cases = {
      {"/a%20b?x=1&y", "/a%20b?x=1&y", "/a b", "x=1&y"},
      {"http://evil.example/a%20b?x=1", "/a%20b?x=1", "/a b", "x=1"},
      {"https://evil.example:8443/", "/", "/", ""},
      {"http://evil.example?x=1", "/?x=1", "/", "x=1"},
      {"http://evil.example", "/", "/", ""},
      {"evil.example", "/", "/", ""},
      {"*", "*", "*", ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.raw_query = "stale";
    req.SetTarget(c.sent);
    EXPECT_EQ(req.target, c.target) << c.sent;
    EXPECT_EQ(req.path, c.path) << c.sent;
    EXPECT_EQ(req.raw_query, c.query) << c.sent;
  }
}

TEST(Request, QueryAndHeaders) {
  Request req;
  req.raw_query = "a=1&b=x%20y&b=z&c&d=e+f&=bare";
  EXPECT_EQ(req.Query("a").value_or("-"), "1");
  EXPECT_EQ(req.Queries().at("b"), (std::vector<std::string>{"x y", "z"}));
  EXPECT_EQ(req.Query("c").value_or("-"), "");
  EXPECT_EQ(req.QueryOr("d"), "e f");
  EXPECT_FALSE(req.Query("missing").has_value());
  EXPECT_EQ(PercentDecode("%zz%4", false), "%zz%4");

  Headers h;
  h.Add("X-Forwarded-For", "1.1.1.1");
  h.Add("x-forwarded-for", "2.2.2.2");
  EXPECT_EQ(h.Get("X-FORWARDED-FOR"), "1.1.1.1");
  EXPECT_EQ(h.Values("x-forwarded-for").size(), 2u);
  h.Set("X-Forwarded-For", "3.3.3.3");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string_view>{"3.3.3.3"}));
}

TEST(Certificate, RejectsMismatchedOrMissingParts) {
  Pem a = MakeSelfSigned("a");
  Pem b = MakeSelfSigned("b");
  EXPECT_TRUE(Certificate::FromPem(a.cert, a.key).has_value());
  EXPECT_FALSE(Certificate::FromPem(a.cert, b.key).has_value());
  EXPECT_FALSE(Certificate::FromPem("", a.key).has_value());
  EXPECT_FALSE(Certificate::FromPem(a.cert, "").has_value());
}

}  // namespace
}  // namespace keldra::http
