#include "lib/raft/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "lib/base/admission.h"
#include "lib/base/ipaddr.h"
#include "lib/raft/addresses.h"
#include "lib/raft/transport_key.h"

extern "C" {
#include <raft.h>
#include <raft/uv.h>
}

namespace keldra::raft {
namespace {

// Sent in the clear as the PSK identity: it names the scheme, never the cluster or the node.
constexpr std::string_view kPskIdentity = "keldra-raft-transport/1";
// HKDF salt; the cluster id goes into the info, so a key copied to another cluster is useless.
constexpr std::string_view kPskLabel = "keldra raft transport psk";
constexpr std::size_t kKeySize = kTransportKeySize;
constexpr std::size_t kGreetingHeader = 24;
constexpr std::size_t kMaxGreetingAddress = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxNotedPeers = 1024;
// TLS_AES_128_GCM_SHA256: its hash matches the HKDF that made the PSK.
constexpr unsigned char kCipherID[] = {0x13, 0x01};

struct Transport;

// One connection: the network socket with its TLS session and, once authenticated, the pump
// end of the socket pair whose other end the engine reads and writes.
struct Conn {
  enum class State { kResolving, kConnecting, kHandshake, kGreeting, kOpen, kClosing };

  Transport* t = nullptr;
  bool outbound = false;
  State state = State::kResolving;
  std::string peer;  // for logs: the address dialled, or the remote IP

  // Outbound only.
  struct raft_uv_connect* req = nullptr;
  uv_getaddrinfo_t gai{};
  bool gai_pending = false;
  addrinfo* addrs = nullptr;
  addrinfo* next_addr = nullptr;
  uv_connect_t connect_req{};

  uv_tcp_t* tcp = nullptr;
  uv_timer_t* timer = nullptr;
  uv_pipe_t* pump = nullptr;
  uv_pipe_t* handed = nullptr;  // the engine's end until it is handed over

  SSL* ssl = nullptr;
  BIO* in = nullptr;   // network -> TLS
  BIO* out = nullptr;  // TLS -> network
  std::string greeting;
  bool heard = false;  // any byte arrived from the peer
  // Its place among the handshakes in progress, while it holds one.
  std::optional<Admission<Conn*>::Ticket> ticket;
  int open_handles = 0;
};

struct Note {
  std::chrono::steady_clock::time_point last{};
  unsigned suppressed = 0;
};

struct Transport {
  struct raft_uv_transport* rt = nullptr;
  uv_loop_t* loop = nullptr;
  TransportOptions options;
  log::Logger logger;
  std::array<unsigned char, kKeySize> psk{};
  SSL_CTX* ctx = nullptr;

  // One buffer for every read of the loop: libuv hands a buffer to one read at a time and the
  // read's callback is done with it before the next read asks, so the reads of every connection
  // share it instead of each taking (and giving back) a fresh 64 KiB.
  std::unique_ptr<char[]> read_buf;
  bool read_buf_lent = false;

  raft_id self_id = 0;
  std::string self_address;
  raft_uv_accept_cb accept_cb = nullptr;
  std::vector<uv_tcp_t*> listeners;
  std::set<Conn*> conns;
  Admission<Conn*> handshaking{16, 64};
  int open_handles = 0;
  bool closing = false;
  raft_uv_transport_close_cb close_cb = nullptr;
  std::map<std::string, Note> notes;

  ~Transport() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    OPENSSL_cleanse(psk.data(), psk.size());
  }

  // A refused or failed connection, logged once per peer and interval with how many were
  // swallowed since, so that a flood of bad connections cannot flood the log.
  void Refused(const std::string& peer, std::string_view reason) {
    auto now = std::chrono::steady_clock::now();
    if (notes.size() > kMaxNotedPeers) {
      std::erase_if(notes,
                    [&](const auto& e) { return now - e.second.last > options.log_interval; });
    }
    Note& n = notes[peer];
    if (n.last != std::chrono::steady_clock::time_point{} && now - n.last < options.log_interval) {
      n.suppressed++;
      return;
    }
    logger.Warn("raft: transport connection refused",
                {{"peer", peer}, {"reason", reason}, {"suppressed", n.suppressed}});
    n.last = now;
    n.suppressed = 0;
  }

  void MaybeClosed() {
    if (!closing || close_cb == nullptr || open_handles > 0 || !conns.empty()) return;
    auto cb = close_cb;
    close_cb = nullptr;
    cb(rt);
  }
};

Transport* Of(struct raft_uv_transport* rt) { return static_cast<Transport*>(rt->impl); }

std::string TlsReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// ---- freeing -------------------------------------------------------------------------------

void MaybeFree(Conn* c) {
  if (c->state != Conn::State::kClosing || c->open_handles > 0 || c->gai_pending) return;
  Transport* t = c->t;
  if (c->ssl != nullptr) SSL_free(c->ssl);  // frees both BIOs
  if (c->addrs != nullptr) uv_freeaddrinfo(c->addrs);
  t->conns.erase(c);
  delete c;
  t->MaybeClosed();
}

template <typename H>
void CloseHandle(Conn* c, H*& h) {
  if (h == nullptr) return;
  auto* handle = reinterpret_cast<uv_handle_t*>(h);
  h = nullptr;
  handle->data = c;
  uv_close(handle, [](uv_handle_t* handle) {
    auto* c = static_cast<Conn*>(handle->data);
    delete reinterpret_cast<H*>(handle);
    c->open_handles--;
    MaybeFree(c);
  });
}

void Close(Conn* c) {
  if (c->state == Conn::State::kClosing) return;
  Transport* t = c->t;
  bool canceled = t->closing;
  c->state = Conn::State::kClosing;
  if (c->ticket) {
    t->handshaking.Release(*c->ticket);
    c->ticket.reset();
  }
  CloseHandle(c, c->tcp);
  CloseHandle(c, c->timer);
  CloseHandle(c, c->pump);
  if (c->handed != nullptr) {
    // Never handed to the engine: ours to close, with the engine's allocator.
    auto* handle = reinterpret_cast<uv_handle_t*>(c->handed);
    c->handed = nullptr;
    handle->data = c;
    uv_close(handle, [](uv_handle_t* handle) {
      auto* c = static_cast<Conn*>(handle->data);
      raft_free(handle);
      c->open_handles--;
      MaybeFree(c);
    });
  }
  if (c->gai_pending) uv_cancel(reinterpret_cast<uv_req_t*>(&c->gai));
  if (c->req != nullptr) {
    auto* req = c->req;
    c->req = nullptr;
    req->cb(req, nullptr, canceled ? RAFT_CANCELED : RAFT_NOCONNECTION);
  }
  MaybeFree(c);
}

void Refuse(Conn* c, std::string_view reason) {
  if (c->state == Conn::State::kClosing) return;
  c->t->Refused(c->peer, reason);
  Close(c);
}

// ---- writing -------------------------------------------------------------------------------

struct WriteReq {
  uv_write_t req;
  Conn* c;
  std::unique_ptr<char[]> data;
};

void Write(Conn* c, uv_stream_t* stream, std::unique_ptr<char[]> data, std::size_t n) {
  auto* w = new WriteReq{{}, c, std::move(data)};
  uv_buf_t buf = uv_buf_init(w->data.get(), static_cast<unsigned>(n));
  int rc = uv_write(&w->req, stream, &buf, 1, [](uv_write_t* req, int status) {
    auto* w = reinterpret_cast<WriteReq*>(req);
    Conn* c = w->c;
    delete w;
    if (status < 0) Close(c);
  });
  if (rc != 0) {
    delete w;
    Close(c);
  }
}

// Writes what the socket takes at once and queues a copy of the rest (all of it when writes
// are already queued, which keeps the order). A failure is left to the queued write to report,
// as every write's failure is: through its callback, after the caller is done.
void Write(Conn* c, uv_stream_t* stream, const char* data, std::size_t n) {
  uv_buf_t now = uv_buf_init(const_cast<char*>(data), static_cast<unsigned>(n));
  int done = uv_try_write(stream, &now, 1);
  std::size_t sent = done > 0 ? static_cast<std::size_t>(done) : 0;
  if (sent == n) return;
  auto copy = std::make_unique<char[]>(n - sent);
  std::memcpy(copy.get(), data + sent, n - sent);
  Write(c, stream, std::move(copy), n - sent);
}

// Sends whatever TLS has produced to the network.
void Flush(Conn* c) {
  char chunk[16384];
  while (c->tcp != nullptr) {
    std::size_t n = BIO_ctrl_pending(c->out);
    if (n == 0) return;
    auto* tcp = reinterpret_cast<uv_stream_t*>(c->tcp);
    if (n <= sizeof chunk) {
      int got = BIO_read(c->out, chunk, static_cast<int>(n));
      if (got <= 0) return;
      Write(c, tcp, chunk, static_cast<std::size_t>(got));
      continue;
    }
    auto data = std::make_unique<char[]>(n);
    int got = BIO_read(c->out, data.get(), static_cast<int>(n));
    if (got <= 0) return;
    Write(c, tcp, std::move(data), static_cast<std::size_t>(got));
  }
}

// Both the network socket's and the socket pair's handles carry their connection.
void AllocChunk(uv_handle_t* handle, std::size_t, uv_buf_t* buf) {
  Transport* t = static_cast<Conn*>(handle->data)->t;
  if (!t->read_buf_lent) {
    if (!t->read_buf) t->read_buf = std::make_unique<char[]>(kReadChunk);
    t->read_buf_lent = true;
    buf->base = t->read_buf.get();
  } else {
    buf->base = new char[kReadChunk];
  }
  buf->len = kReadChunk;
}

// Gives a read's buffer back when the read's callback returns.
class ReadChunk {
 public:
  ReadChunk(Transport* t, const uv_buf_t* buf) : t_(t), base_(buf->base) {}
  ~ReadChunk() {
    if (base_ == nullptr) return;
    if (base_ == t_->read_buf.get()) {
      t_->read_buf_lent = false;
    } else {
      delete[] base_;
    }
  }
  ReadChunk(const ReadChunk&) = delete;
  ReadChunk& operator=(const ReadChunk&) = delete;

 private:
  Transport* t_;
  char* base_;
};

// ---- the socket pair -----------------------------------------------------------------------

// The engine's bytes, on their way out through TLS; false once the connection is closed.
bool Seal(Conn* c, const char* data, std::size_t n) {
  ERR_clear_error();
  if (SSL_write(c->ssl, data, static_cast<int>(n)) <= 0) {
    Close(c);
    return false;
  }
  Flush(c);
  return true;
}

void OnPumpRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<Conn*>(stream->data);
  ReadChunk chunk(c->t, buf);
  if (nread < 0) {
    Close(c);
    return;
  }
  if (nread == 0 || c->state != Conn::State::kOpen) return;
  Seal(c, buf->base, static_cast<std::size_t>(nread));
}

// What the engine has written so far on this connection, read past the loop. An end of stream
// or an error is left for the pump's own read to report.
void SealWritten(Conn* c) {
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(c->pump), &fd) != 0) return;
  char buf[16384];
  while (c->state == Conn::State::kOpen) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 || !Seal(c, buf, static_cast<std::size_t>(n))) return;
  }
}

Status OpenPair(Conn* c) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Failf("socket pair: {}", std::strerror(errno));
  }
  Transport* t = c->t;
  c->pump = new uv_pipe_t;
  uv_pipe_init(t->loop, c->pump, 0);
  c->open_handles++;
  c->pump->data = c;
  auto* theirs = static_cast<uv_pipe_t*>(raft_malloc(sizeof(uv_pipe_t)));
  if (theirs == nullptr) {
    close(sv[0]);
    close(sv[1]);
    return Failf("out of memory");
  }
  uv_pipe_init(t->loop, theirs, 0);
  c->handed = theirs;
  c->open_handles++;
  if (uv_pipe_open(c->pump, sv[0]) != 0) {
    close(sv[0]);
    close(sv[1]);
    return Failf("socket pair: cannot open");
  }
  if (uv_pipe_open(theirs, sv[1]) != 0) {
    close(sv[1]);
    return Failf("socket pair: cannot open");
  }
  if (uv_read_start(reinterpret_cast<uv_stream_t*>(c->pump), AllocChunk, OnPumpRead) != 0) {
    return Failf("socket pair: cannot read");
  }
  return Ok();
}

// Authenticated and named: from here on the connection only carries bytes.
void Opened(Conn* c) {
  c->state = Conn::State::kOpen;
  CloseHandle(c, c->timer);
  if (c->ticket) {
    c->t->handshaking.Release(*c->ticket);
    c->ticket.reset();
  }
}

// ---- the greeting inside the channel -------------------------------------------------------

void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t GetU64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

void Deliver(Conn* c, const char* data, std::size_t n) {
  if (c->state == Conn::State::kOpen) {
    Write(c, reinterpret_cast<uv_stream_t*>(c->pump), data, n);
    return;
  }
  c->greeting.append(data, n);
  if (c->greeting.size() < kGreetingHeader) return;
  std::string_view g = c->greeting;
  std::uint64_t protocol = GetU64(g);
  std::uint64_t id = GetU64(g.substr(8));
  std::uint64_t len = GetU64(g.substr(16));
  if (protocol != kTransportProtocol) return Refuse(c, "unknown transport protocol");
  if (id == 0 || len == 0 || len > kMaxGreetingAddress) return Refuse(c, "malformed greeting");
  if (g.size() < kGreetingHeader + len) return;
  std::string address(g.substr(kGreetingHeader, len));
  std::string rest(g.substr(kGreetingHeader + len));
  c->greeting.clear();
  if (auto st = OpenPair(c); !st) return Refuse(c, st.error().Message());
  Opened(c);
  if (!rest.empty()) Write(c, reinterpret_cast<uv_stream_t*>(c->pump), rest.data(), rest.size());
  auto* stream = reinterpret_cast<uv_stream_t*>(c->handed);
  c->handed = nullptr;
  c->open_handles--;  // the engine owns and closes it now
  c->t->accept_cb(c->t->rt, id, address.c_str(), stream);
}

// ---- TLS -----------------------------------------------------------------------------------

void HandshakeDone(Conn* c) {
  // Only the shared key proves a member. A server may ignore the offered key and finish with a
  // certificate instead; such a handshake completes, so it must be refused here, on both ends.
  if (SSL_session_reused(c->ssl) != 1) return Refuse(c, "peer did not prove the cluster key");
  if (!c->outbound) {
    c->state = Conn::State::kGreeting;
    return;
  }
  Transport* t = c->t;
  std::string greeting;
  PutU64(greeting, kTransportProtocol);
  PutU64(greeting, t->self_id);
  PutU64(greeting, t->self_address.size());
  greeting += t->self_address;
  ERR_clear_error();
  if (SSL_write(c->ssl, greeting.data(), static_cast<int>(greeting.size())) <= 0) {
    return Refuse(c, TlsReason());
  }
  Flush(c);
  if (auto st = OpenPair(c); !st) return Refuse(c, st.error().Message());
  Opened(c);
  auto* req = c->req;
  auto* stream = reinterpret_cast<uv_stream_t*>(c->handed);
  c->req = nullptr;
  c->handed = nullptr;
  c->open_handles--;
  req->cb(req, stream, 0);
}

// Runs TLS over what arrived from the network.
void Pump(Conn* c) {
  if (c->state == Conn::State::kHandshake) {
    ERR_clear_error();
    int rc = SSL_do_handshake(c->ssl);
    Flush(c);
    if (rc != 1) {
      int err = SSL_get_error(c->ssl, rc);
      if (err == SSL_ERROR_WANT_READ) return;
      return Refuse(c, "TLS handshake failed: " + TlsReason());
    }
    HandshakeDone(c);
  }
  char buf[16384];
  while (c->state == Conn::State::kGreeting || c->state == Conn::State::kOpen) {
    ERR_clear_error();
    int n = SSL_read(c->ssl, buf, sizeof buf);
    if (n > 0) {
      Deliver(c, buf, static_cast<std::size_t>(n));
      continue;
    }
    int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_ZERO_RETURN) return Close(c);
    return Refuse(c, "TLS record rejected: " + TlsReason());
  }
  if (c->state != Conn::State::kClosing) Flush(c);
}

void OnNetRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<Conn*>(stream->data);
  ReadChunk chunk(c->t, buf);
  if (nread < 0) {
    // A bare connect and close is a reachability probe (the status page makes them), not news.
    if (c->state != Conn::State::kOpen && c->heard) {
      return Refuse(c, "closed during the handshake");
    }
    return Close(c);
  }
  if (nread == 0 || c->state == Conn::State::kClosing) return;
  c->heard = true;
  BIO_write(c->in, buf->base, static_cast<int>(nread));
  Pump(c);
}

// Keep-alive probes on an idle connection, and the limit on unacknowledged data of a busy one.
void BoundSilence(uv_tcp_t* tcp, std::chrono::milliseconds limit) {
  const auto seconds =
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count() / 3);
  uv_tcp_keepalive(tcp, 1, static_cast<unsigned>(seconds));
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(tcp), &fd) != 0) return;
  const int interval = static_cast<int>(seconds), count = 2;
  const unsigned int timeout = static_cast<unsigned int>(limit.count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

void StartTls(Conn* c) {
  Transport* t = c->t;
  uv_tcp_nodelay(c->tcp, 1);
  BoundSilence(c->tcp, t->options.unacknowledged_timeout);
  c->ssl = SSL_new(t->ctx);
  c->in = BIO_new(BIO_s_mem());
  c->out = BIO_new(BIO_s_mem());
  if (c->ssl == nullptr || c->in == nullptr || c->out == nullptr) {
    BIO_free(c->in);  // not yet owned by the session
    BIO_free(c->out);
    c->in = c->out = nullptr;
    return Refuse(c, "out of memory");
  }
  SSL_set_bio(c->ssl, c->in, c->out);
  SSL_set_app_data(c->ssl, c);
  if (c->outbound) {
    // No trust store: a certificate, which only a server without the key would send, fails.
    SSL_set_verify(c->ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_connect_state(c->ssl);
  } else {
    SSL_set_accept_state(c->ssl);
  }
  c->state = Conn::State::kHandshake;
  c->tcp->data = c;
  if (uv_read_start(reinterpret_cast<uv_stream_t*>(c->tcp), AllocChunk, OnNetRead) != 0) {
    return Close(c);
  }
  if (c->outbound) Pump(c);
}

// Both ends build the same session from the derived key; only the PSK's holders can finish
// the handshake, and ECDHE keeps past traffic secret if the key leaks later.
SSL_SESSION* PskSession(SSL* ssl, const Transport* t) {
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kCipherID);
  if (cipher == nullptr) return nullptr;
  SSL_SESSION* s = SSL_SESSION_new();
  if (s == nullptr) return nullptr;
  if (SSL_SESSION_set1_master_key(s, t->psk.data(), t->psk.size()) != 1 ||
      SSL_SESSION_set_cipher(s, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(s);
    return nullptr;
  }
  return s;
}

int UsePsk(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* idlen,
           SSL_SESSION** sess) {
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  *sess = nullptr;
  if (md != nullptr && EVP_MD_get_type(md) != NID_sha256) return 1;
  *sess = PskSession(ssl, c->t);
  *id = reinterpret_cast<const unsigned char*>(kPskIdentity.data());
  *idlen = kPskIdentity.size();
  return *sess != nullptr ? 1 : 0;
}

int FindPsk(SSL* ssl, const unsigned char* id, std::size_t idlen, SSL_SESSION** sess) {
  auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
  *sess = nullptr;
  if (std::string_view(reinterpret_cast<const char*>(id), idlen) != kPskIdentity) return 1;
  *sess = PskSession(ssl, c->t);
  return *sess != nullptr ? 1 : 0;
}

// ---- outbound ------------------------------------------------------------------------------

void TryNext(Conn* c);

void OnConnected(uv_connect_t* req, int status) {
  auto* c = static_cast<Conn*>(req->data);
  if (status == UV_ECANCELED || c->state == Conn::State::kClosing) return;
  if (status < 0) {
    CloseHandle(c, c->tcp);
    return TryNext(c);
  }
  StartTls(c);
}

// Dials the resolved addresses in turn (a name may resolve to an IPv6 and an IPv4 address, and
// the peer may listen on only one of them).
void TryNext(Conn* c) {
  while (c->next_addr != nullptr) {
    addrinfo* ai = c->next_addr;
    c->next_addr = ai->ai_next;
    c->tcp = new uv_tcp_t;
    uv_tcp_init(c->t->loop, c->tcp);
    c->open_handles++;
    c->state = Conn::State::kConnecting;
    c->connect_req.data = c;
    if (uv_tcp_connect(&c->connect_req, c->tcp, ai->ai_addr, OnConnected) == 0) return;
    CloseHandle(c, c->tcp);
  }
  Close(c);  // the engine retries after its delay
}

void OnResolved(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto* c = static_cast<Conn*>(req->data);
  c->gai_pending = false;
  if (c->state == Conn::State::kClosing) {
    if (res != nullptr) uv_freeaddrinfo(res);
    return MaybeFree(c);
  }
  if (status < 0) {
    // Not fatal: the name may resolve later, and the engine dials again.
    c->t->Refused(c->peer, std::string("cannot resolve: ") + uv_strerror(status));
    return Close(c);
  }
  c->addrs = res;
  c->next_addr = res;
  TryNext(c);
}

void OnTimeout(uv_timer_t* timer) {
  auto* c = static_cast<Conn*>(timer->data);
  if (c->state == Conn::State::kOpen) return;
  if (c->state == Conn::State::kResolving && !c->gai_pending) return Close(c);  // bad address
  Refuse(c, "handshake timed out");
}

Conn* NewConn(Transport* t, bool outbound) {
  auto* c = new Conn;
  c->t = t;
  c->outbound = outbound;
  t->conns.insert(c);
  c->timer = new uv_timer_t;
  uv_timer_init(t->loop, c->timer);
  c->timer->data = c;
  c->open_handles++;
  return c;
}

int TransportInit(struct raft_uv_transport* rt, raft_id id, const char* address) {
  Transport* t = Of(rt);
  t->self_id = id;
  t->self_address = address;
  return 0;
}

int TransportConnect(struct raft_uv_transport* rt, struct raft_uv_connect* req, raft_id,
                     const char* address, raft_uv_connect_cb cb) {
  Transport* t = Of(rt);
  if (t->closing) return RAFT_CANCELED;
  req->cb = cb;
  Conn* c = NewConn(t, true);
  c->req = req;
  c->peer = address;
  auto split = SplitHostPort(address);
  if (!split) {
    // Answered from the loop, as every connect is, so the engine sees one kind of failure.
    uv_timer_start(c->timer, OnTimeout, 0, 0);
    return 0;
  }
  uv_timer_start(c->timer, OnTimeout,
                 static_cast<std::uint64_t>(t->options.handshake_timeout.count()), 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  c->gai.data = c;
  std::string port = std::to_string(split->second);
  std::string host = split->first.empty() ? "localhost" : split->first;
  if (uv_getaddrinfo(t->loop, &c->gai, OnResolved, host.c_str(), port.c_str(), &hints) != 0) {
    uv_timer_start(c->timer, OnTimeout, 0, 0);
    return 0;
  }
  c->gai_pending = true;
  return 0;
}

// ---- inbound -------------------------------------------------------------------------------

std::string PeerIP(uv_tcp_t* tcp) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (uv_tcp_getpeername(tcp, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    uv_ip6_name(reinterpret_cast<sockaddr_in6*>(&ss), text, sizeof text);
  } else {
    uv_ip4_name(reinterpret_cast<sockaddr_in*>(&ss), text, sizeof text);
  }
  return text;
}

void OnConnection(uv_stream_t* server, int status) {
  auto* t = static_cast<Transport*>(server->data);
  if (status < 0 || t->closing) return;
  Conn* c = NewConn(t, false);
  c->tcp = new uv_tcp_t;
  uv_tcp_init(t->loop, c->tcp);
  c->open_handles++;
  if (uv_accept(server, reinterpret_cast<uv_stream_t*>(c->tcp)) != 0) return Close(c);
  c->peer = PeerIP(c->tcp);
  std::vector<Conn*> evicted;
  c->ticket = t->handshaking.Admit(c->peer, c, evicted);
  for (Conn* old : evicted) {
    old->ticket.reset();  // forgotten by the ledger already
    Refuse(old, "too many connections in their handshake; the oldest goes");
  }
  uv_timer_start(c->timer, OnTimeout,
                 static_cast<std::uint64_t>(t->options.handshake_timeout.count()), 0);
  StartTls(c);
}

void CloseListeners(Transport* t) {
  for (uv_tcp_t* l : t->listeners) {
    l->data = t;
    uv_close(reinterpret_cast<uv_handle_t*>(l), [](uv_handle_t* h) {
      auto* t = static_cast<Transport*>(h->data);
      delete reinterpret_cast<uv_tcp_t*>(h);
      t->open_handles--;
      t->MaybeClosed();
    });
  }
  t->listeners.clear();
}

int ListenFailed(Transport* t, const std::string& msg) {
  CloseListeners(t);
  std::snprintf(t->rt->errmsg, sizeof t->rt->errmsg, "%s", msg.c_str());
  return RAFT_IOERR;
}

int TransportListen(struct raft_uv_transport* rt, raft_uv_accept_cb cb) {
  Transport* t = Of(rt);
  t->accept_cb = cb;
  auto split = SplitHostPort(t->options.bind_address);
  if (!split) return ListenFailed(t, split.error().Message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(split->second);
  int rc = getaddrinfo(split->first.empty() ? nullptr : split->first.c_str(), port.c_str(), &hints,
                       &found);
  if (rc != 0) return ListenFailed(t, std::string("resolve: ") + gai_strerror(rc));
  std::set<std::string> seen;
  std::string failure;
  for (addrinfo* ai = found; ai != nullptr && failure.empty(); ai = ai->ai_next) {
    std::string key(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
    if (!seen.insert(key).second) continue;
    auto* l = new uv_tcp_t;
    uv_tcp_init(t->loop, l);
    l->data = t;
    t->listeners.push_back(l);
    t->open_handles++;
    // Each family gets its own socket, so "[::]" does not also claim the IPv4 port.
    unsigned flags = ai->ai_family == AF_INET6 ? UV_TCP_IPV6ONLY : 0;
    int err = uv_tcp_bind(l, ai->ai_addr, flags);
    if (err == 0) err = uv_listen(reinterpret_cast<uv_stream_t*>(l), 128, OnConnection);
    if (err != 0) failure = std::string("listen: ") + uv_strerror(err);
  }
  freeaddrinfo(found);
  if (!failure.empty()) return ListenFailed(t, failure);
  return 0;
}

void TransportClose(struct raft_uv_transport* rt, raft_uv_transport_close_cb cb) {
  Transport* t = Of(rt);
  t->closing = true;
  t->close_cb = cb;
  CloseListeners(t);
  std::vector<Conn*> all(t->conns.begin(), t->conns.end());
  for (Conn* c : all) Close(c);
  t->MaybeClosed();
}

Result<std::array<unsigned char, kKeySize>> DerivePsk(std::string_view key,
                                                      std::string_view cluster_id) {
  std::array<unsigned char, kKeySize> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Failf("raft: HKDF unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return Failf("raft: HKDF unavailable");
  std::string info = "cluster:" + std::string(cluster_id);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kPskLabel.data()),
                                        kPskLabel.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) return Failf("raft: derive transport PSK: {}", TlsReason());
  return out;
}

}  // namespace

Status InitTransport(struct raft_uv_transport* rt, struct uv_loop_s* loop, TransportOptions options,
                     log::Logger logger) {
  if (options.key.size() != kKeySize) return Fail(kErrNoTransportKey);
  if (auto split = SplitHostPort(options.bind_address); !split) return Fail(split.error());
  auto t = std::make_unique<Transport>();
  auto psk = DerivePsk(options.key, options.cluster_id);
  if (!psk) return Fail(psk.error());
  t->psk = *psk;
  OPENSSL_cleanse(options.key.data(), options.key.size());
  t->ctx = SSL_CTX_new(TLS_method());
  if (t->ctx == nullptr) return Failf("raft: TLS context: {}", TlsReason());
  SSL_CTX_set_min_proto_version(t->ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(t->ctx, TLS1_3_VERSION);
  // One suite, whose hash is the PSK's; no tickets and no early data, so every connection runs
  // a full PSK-with-ECDHE handshake and a captured one cannot be replayed.
  if (SSL_CTX_set_ciphersuites(t->ctx, "TLS_AES_128_GCM_SHA256") != 1) {
    return Failf("raft: TLS suites: {}", TlsReason());
  }
  SSL_CTX_set_num_tickets(t->ctx, 0);
  SSL_CTX_set_options(t->ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_max_early_data(t->ctx, 0);
  SSL_CTX_set_psk_use_session_callback(t->ctx, UsePsk);
  SSL_CTX_set_psk_find_session_callback(t->ctx, FindPsk);
  t->rt = rt;
  t->loop = loop;
  t->handshaking = Admission<Conn*>(options.max_handshakes_per_address, options.max_handshakes);
  t->options = std::move(options);
  t->logger = std::move(logger);
  std::memset(rt, 0, sizeof *rt);
  rt->impl = t.release();
  rt->init = TransportInit;
  rt->listen = TransportListen;
  rt->connect = TransportConnect;
  rt->close = TransportClose;
  return Ok();
}

void SendWritten(struct raft_uv_transport* rt, const char* address) {
  Transport* t = Of(rt);
  if (t == nullptr || address == nullptr) return;
  // The engine writes only on the connections it dialled; closing one only marks it, so the
  // set is not changed under the walk.
  for (Conn* c : t->conns) {
    if (c->outbound && c->state == Conn::State::kOpen && c->pump != nullptr && c->peer == address) {
      SealWritten(c);
    }
  }
}

void DropConnectionsTo(struct raft_uv_transport* rt, const std::string& address) {
  Transport* t = Of(rt);
  if (t == nullptr) return;
  std::vector<Conn*> dialled;
  for (Conn* c : t->conns) {
    if (c->outbound && c->peer == address) dialled.push_back(c);
  }
  for (Conn* c : dialled) Close(c);
}

void DropConnectionsFromLostAddresses(struct raft_uv_transport* rt) {
  Transport* t = Of(rt);
  if (t == nullptr || t->closing) return;
  std::map<std::string, bool> held;
  std::vector<Conn*> lost;
  for (Conn* c : t->conns) {
    if (c->tcp == nullptr || c->state == Conn::State::kClosing) continue;
    sockaddr_storage local{};
    int len = sizeof local;
    if (uv_tcp_getsockname(c->tcp, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (local.ss_family == AF_INET) {
      uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&local), text, sizeof text);
    } else if (local.ss_family == AF_INET6) {
      uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&local), text, sizeof text);
    } else {
      continue;
    }
    auto [it, fresh] = held.try_emplace(text, true);
    if (fresh) it->second = HeldLocally(text);
    if (!it->second) lost.push_back(c);
  }
  for (Conn* c : lost) Close(c);
}

void FreeTransport(struct raft_uv_transport* rt) {
  delete Of(rt);
  rt->impl = nullptr;
}

}  // namespace keldra::raft
