/*
 * Checks whether a remote endpoint answers, by TLS handshake, TCP connect, HTTP request, relay
 * upgrade or STUN binding, and reports outcome, latency and certificate expiry in one Result. A
 * check turns the endpoint text into host and port, dials a non-blocking socket and, where it
 * speaks TLS or HTTP, hands that socket to Conn, which serves plain and TLS streams alike. HTTPGet
 * and Relay share Fetch and differ in the request and the status codes they accept. Socket waits
 * go through WaitFd, which watches the context, and Finish stamps the result. No connection
 * outlives its check.
 */
#include "netbird/probe/checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/base/pipe_guard.h"
#include "lib/base/strings.h"
#include "lib/crypto/random.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::netbird::probe {

// Owns one reference to the store. It is held through a shared pointer, because a copy of the
// struct would free the same store twice.
struct TrustRoots {
  X509_STORE* store = nullptr;
  ~TrustRoots() { X509_STORE_free(store); }
};

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at its context: a cancelled check ends within this.
constexpr milliseconds kPollSlice{100};
// Each unanswered request doubles this wait.
constexpr milliseconds kFirstStunWait{500};
// Two bytes of type, two of length, four of magic cookie and twelve of transaction ID.
constexpr std::size_t kStunHeader = 20;
constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
constexpr std::uint16_t kStunBindingRequest = 0x0001;
constexpr std::uint16_t kStunBindingSuccess = 0x0101;
// Any 16 bytes serve: the relay's accept header is not checked.
constexpr const char* kWebSocketKey = "a2VsZHJhLXByb2JlLW5vbmNlIQ==";

// The expiry of the certificate a failed handshake saw, so that an expired or untrusted
// certificate still reports when it ends.
struct CertExpiry {
  Time at;
};

std::shared_ptr<const TrustRoots> PlatformRoots() {
  // Built once: reading the system bundle on every check would cost more than the check.
  static const std::shared_ptr<const TrustRoots> roots = [] {
    auto r = std::make_shared<TrustRoots>();
    r->store = X509_STORE_new();
    // A failure here is not reported: the store then lacks the system roots, and it is the chain
    // verification that fails.
    if (r->store != nullptr) (void)X509_STORE_set_default_paths(r->store);
    return r;
  }();
  return roots;
}

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One deleter for the OpenSSL handles used here; the pointer's type picks the free function.
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string Errno(int err) { return std::strerror(err); }

// Why a wait ended early: the check's time limit or its caller.
std::string Reason(const Context& ctx) {
  // Meant for use after WaitFd answered false: an end other than a cancel reads as a timeout.
  auto st = ctx.Err();
  if (!st && st.error().Is(kErrCanceled)) return "operation was canceled";
  return "i/o timeout";
}

// Waits until fd is ready for events, the deadline passes or ctx ends. The deadline may be none.
// Answers whether the fd is ready; false with ctx live means the deadline passed.
keldra::Result<bool> WaitFd(const Context& ctx, int fd, short events,
                            std::optional<Steady::time_point> deadline = std::nullopt) {
  // Each turn polls for the shortest of the slice, the context's remaining time and the deadline.
  // A poll that times out or is interrupted goes round again, where both limits are tested anew.
  for (;;) {
    if (ctx.Done()) return false;
    auto slice = kPollSlice;
    if (auto rem = ctx.Remaining()) {
      // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on a zero timeout.
      slice = std::min(slice, std::chrono::ceil<milliseconds>(*rem));
    }
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Steady::now());
      if (left <= milliseconds::zero()) return false;
      slice = std::min(slice, left);
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // A negative timeout would make poll wait without end, so an overrun limit becomes 0.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(slice.count(), 0)));
    // Poll also reports errors and hang-ups this way, so ready means that the next socket call
    // will not block, not that it will succeed.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return Failf("poll: {}", Errno(errno));
  }
}

// Connects a socket of the given type to the endpoint within ctx.
keldra::Result<Fd> Dial(const Context& ctx, const Endpoint& ep, int type) {
  const char* net = type == SOCK_DGRAM ? "udp" : "tcp";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(ep.Host.c_str(), ep.Port.c_str(), &hints, &list); rc != 0) {
    return Failf("dial {} {}: lookup {}: {}", net, ep.Dial(), ep.Host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  // Holds the latest address's failure; only the last one reaches the message when none connects.
  std::string last = "no address";
  // Addresses are tried one after another, moving on when one fails outright. If the context ends
  // while a connect is pending, the whole dial ends.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.Get() < 0) {
      last = Errno(errno);
      continue;
    }
    // A datagram socket connects at once, since this only fixes its peer: later sends need no
    // address, and datagrams from other senders are not delivered.
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = "connect: " + Errno(errno);
      continue;
    }
    // A pending connect turns writable on success and on failure alike, so SO_ERROR is read
    // afterwards to tell which it was.
    auto ready = WaitFd(ctx, fd.Get(), POLLOUT);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Failf("dial {} {}: {}", net, ep.Dial(), Reason(ctx));
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = "connect: " + Errno(err);
  }
  return Failf("dial {} {}: {}", net, ep.Dial(), last);
}

bool IsIP(const std::string& host) {
  // Sized for IPv6, which leaves room for the shorter IPv4 form too.
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

std::optional<Time> NotAfter(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  // The certificate's time is UTC; timegm reads it so, where mktime would apply the local zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string SSLErrorText(std::string_view fallback) {
  // Takes the oldest queued error as the text and drops the rest, so that none of them is blamed
  // on a later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return std::string("tls: ") + buf.data();
}

// One connection, plain or TLS, on a non-blocking socket.
struct Conn {
  PipeGuard pipe_guard;  // first: outlives the TLS objects below
  // SSL_set_fd only lends the descriptor to OpenSSL; this member closes it.
  Fd fd;
  std::unique_ptr<SSL_CTX, SSLFree> ssl_ctx;
  // Null on a plain connection; WriteAll and ReadSome choose their path by it.
  std::unique_ptr<SSL, SSLFree> ssl;
  // Set by StartTLS once the server has shown a certificate, and left empty on a plain connection.
  std::optional<Time> expiry;

  ~Conn() {
    // A polite close where it costs nothing; a peer that stalls is not waited for, and a
    // handshake that never finished has nothing to close. Whatever OpenSSL queued on this
    // thread's error stack goes with the connection.
    if (ssl && SSL_is_init_finished(ssl.get())) (void)SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  // Runs one SSL call until it completes, waiting on the socket as it asks.
  keldra::Result<int> SSLCall(const Context& ctx, const std::function<int()>& call,
                              std::string_view what) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so an older entry there could make
      // a mere retry look like a failure.
      ERR_clear_error();
      int rc = call();
      if (rc > 0) return rc;
      int e = SSL_get_error(ssl.get(), rc);
      short events = 0;
      // What to wait for comes from OpenSSL, not from the kind of call: a write may need to read
      // first, and a read to write.
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        // The peer closed the TLS stream in order. ReadSome passes this 0 on as the end of the
        // stream, while StartTLS and WriteAll turn it into an error.
        return 0;
      } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno != 0 && rc < 0) return Failf("{}: {}", what, Errno(errno));
        return Failf("{}: EOF", what);
      } else {
        return Fail(Error(SSLErrorText(std::string(what) + " failed")));
      }
      auto ready = WaitFd(ctx, fd.Get(), events);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Failf("{}: {}", what, Reason(ctx));
    }
  }

  // The TLS handshake with SNI for host, then the presented chain verified for verify_name.
  Status StartTLS(const Context& ctx, const std::string& host, const std::string& verify_name,
                  const TrustRoots& roots) {
    ssl_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ssl_ctx) return Fail(Error(SSLErrorText("tls: cannot create a context")));
    SSL_CTX_set_min_proto_version(ssl_ctx.get(), TLS1_2_VERSION);
    // The chain is verified below, after the handshake and before a byte is sent, so that a
    // certificate that fails verification still tells its expiry.
    SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_NONE, nullptr);
    ssl.reset(SSL_new(ssl_ctx.get()));
    if (!ssl) return Fail(Error(SSLErrorText("tls: cannot create a connection")));
    SSL_set_fd(ssl.get(), fd.Get());
    // SNI carries host names only, so an IP address is left out.
    if (!IsIP(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    auto hs = SSLCall(
        ctx, [this] { return SSL_connect(ssl.get()); }, "tls: handshake");
    if (!hs) return Fail(hs.error());
    if (*hs == 0) return Failf("tls: handshake: EOF");

    // On the client side this chain starts with the server's own certificate. It belongs to the
    // SSL object, so it is not freed here.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    if (chain == nullptr || sk_X509_num(chain) == 0) return Failf("tls: no peer certificate");
    X509* leaf = sk_X509_value(chain, 0);
    // Read before verification, so that the failure path below can attach it to the error.
    expiry = NotAfter(leaf);
    std::unique_ptr<X509_STORE_CTX, SSLFree> vctx(X509_STORE_CTX_new());
    // The presented chain only supplies intermediates; trust comes from the roots' store.
    if (!vctx || X509_STORE_CTX_init(vctx.get(), roots.store, leaf, chain) != 1) {
      return Fail(Error(SSLErrorText("tls: cannot verify the certificate")));
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
    // Certificates list addresses and host names as different kinds of entry, so each needs its
    // own match.
    if (IsIP(verify_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, verify_name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, verify_name.c_str(), verify_name.size());
    }
    if (X509_verify_cert(vctx.get()) != 1) {
      int code = X509_STORE_CTX_get_error(vctx.get());
      Error err = Error::Format("tls: failed to verify certificate for {}: {}", verify_name,
                                X509_verify_cert_error_string(code));
      // The detail carries the expiry out with the error; Finish takes it from there into the
      // result.
      if (expiry) return Fail(std::move(err).WithDetail(CertExpiry{*expiry}));
      return Fail(std::move(err));
    }
    return Ok();
  }

  Status WriteAll(const Context& ctx, std::string_view data) {
    while (!data.empty()) {
      if (ssl) {
        // OpenSSL wants a retried write to repeat the same buffer and length. That holds because
        // data moves on only after a call has succeeded.
        auto n = SSLCall(
            ctx, [&] { return SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())); },
            "tls: write");
        if (!n) return Fail(n.error());
        if (*n == 0) return Failf("write: connection closed");
        data.remove_prefix(static_cast<std::size_t>(*n));
        continue;
      }
      // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE for the
      // process. A short send drops what went out and loops for the rest.
      ssize_t n = ::send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Failf("write: {}", Errno(errno));
      }
      auto ready = WaitFd(ctx, fd.Get(), POLLOUT);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Failf("write: {}", Reason(ctx));
    }
    return Ok();
  }

  // Up to buf.size() bytes; 0 at the end of the stream.
  keldra::Result<std::size_t> ReadSome(const Context& ctx, std::span<char> buf) {
    if (ssl) {
      auto n = SSLCall(
          ctx, [&] { return SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size())); },
          "tls: read");
      if (!n) return Fail(n.error());
      return static_cast<std::size_t>(*n);
    }
    for (;;) {
      // Reads first and waits only when nothing has arrived, so buffered bytes cost no poll.
      ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Failf("read: {}", Errno(errno));
      }
      auto ready = WaitFd(ctx, fd.Get(), POLLIN);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Failf("read: {}", Reason(ctx));
    }
  }
};

std::optional<Time> CertExpiryOf(const Error& err) {
  if (const auto* d = err.Detail<CertExpiry>()) return d->at;
  return std::nullopt;
}

Result Finish(Result r, Steady::time_point start, const Error* err) {
  // Latency uses the steady clock, which a change of the system time cannot bend, while CheckedAt
  // needs the calendar time.
  r.LatencyMs = std::chrono::duration_cast<milliseconds>(Steady::now() - start).count();
  r.CheckedAt = std::chrono::system_clock::now();
  if (err != nullptr) {
    r.OK = false;
    r.Error = CutBytes(err->Message(), kMaxErrorBytes);
    // An expiry already in the result is kept; otherwise a failed verification may have carried
    // one in its error.
    if (!r.TLSExpiresAt) r.TLSExpiresAt = CertExpiryOf(*err);
  }
  return r;
}

Result Finish(Result r, Steady::time_point start) { return Finish(std::move(r), start, nullptr); }
Result Finish(Result r, Steady::time_point start, const Error& err) {
  return Finish(std::move(r), start, &err);
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host marks an IPv6 address, so "::1" with port "443" becomes "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// "host:port" with an optional bracketed IPv6 host; none when the text is not of that form.
std::optional<Endpoint> SplitHostPort(std::string_view s) {
  // The last colon splits, so "[::1]:443" gives "::1" and "443". A bare "::1" leaves ":" as its
  // host and is refused, and HostPort then takes the whole text as a host.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets before a port
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return Endpoint{std::string(host), std::string(port)};
}

// Quoted as a JSON string. The text may come from a server or a setting and need not be UTF-8:
// bytes that are not are replaced rather than thrown over.
std::string Quote(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The status code of an answer's first line, "HTTP/1.1 101 Switching Protocols".
keldra::Result<int> StatusOf(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 " fills nine bytes, so the space sits at index 8 and the code at 9 to 11, which
  // needs a line of at least 12.
  if (!line.starts_with("HTTP/") || line.size() < 12 || line[8] != ' ') {
    return Failf("malformed HTTP response {}", Quote(CutBytes(line, 64)));
  }
  int code = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return Failf("malformed HTTP status code {}", Quote(line.substr(9, 3)));
    // For "101" the value runs 1, 10, 101.
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

std::string Endpoint::Dial() const { return JoinHostPort(Host, Port); }

std::string Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

namespace {

// The endpoint read and a socket of the given type connected to it, as each connecting check
// begins.
keldra::Result<std::pair<Endpoint, Fd>> Open(const Context& ctx, std::string_view endpoint,
                                             int default_port, int type) {
  auto ep = HostPort(endpoint, default_port);
  if (!ep) return Fail(ep.error());
  auto fd = Dial(ctx, *ep, type);
  if (!fd) return Fail(fd.error());
  return std::pair<Endpoint, Fd>{std::move(*ep), std::move(*fd)};
}

}  // namespace

keldra::Result<Endpoint> HostPort(std::string_view endpoint, int default_port) {
  std::string_view s = strings::Trim(endpoint);
  // Text without a scheme is tried as host and port first; what does not split is a bare host and
  // gets the default port.
  if (s.find("://") == std::string_view::npos) {
    if (auto ep = SplitHostPort(s)) return *ep;
    if (s.empty()) return Failf("empty endpoint");
    return Endpoint{Unbracketed(s), std::to_string(default_port)};
  }
  auto url = httpclient::ParseURL(s);
  if (!url || Unbracketed(url->host).empty()) return Failf("bad endpoint {}", Quote(endpoint));
  Endpoint ep{Unbracketed(url->host), url->port};
  // A port in the URL wins, then the one its scheme implies. A scheme outside these two groups
  // takes the default of the check that asked.
  if (ep.Port.empty()) {
    const std::string& scheme = url->scheme;  // already lower case
    if (scheme == "ws" || scheme == "rel" || scheme == "http") {
      ep.Port = "80";
    } else if (scheme == "https" || scheme == "rels" || scheme == "wss") {
      ep.Port = "443";
    } else {
      ep.Port = std::to_string(default_port);
    }
  }
  return ep;
}

std::pair<Checker, Status> Checker::WithExtraRoots(std::string_view setting,
                                                   std::string_view path_text) {
  std::string path(strings::Trim(path_text));
  // Each failure below also hands back a default Checker beside the error, so the caller can go on
  // with the platform roots alone. An empty path is no error.
  if (path.empty()) return {Checker(), Ok()};
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  if (in) data << in.rdbuf();
  if (!in || in.bad()) {
    return {Checker(),
            Fail(Error::Format("{}: open {}: {}", setting, path, Errno(errno ? errno : ENOENT)))};
  }
  std::string pem = data.str();
  // A separate store, filled with the system roots and then the file's, so the shared platform
  // store stays as it is.
  auto roots = std::make_shared<TrustRoots>();
  roots->store = X509_STORE_new();
  if (roots->store == nullptr) return {Checker(), Fail(Error(SSLErrorText("tls: out of memory")))};
  (void)X509_STORE_set_default_paths(roots->store);
  ERR_clear_error();
  std::unique_ptr<BIO, SSLFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  // The end of the text also shows as a null certificate with an error queued, which is why the
  // queue is cleared after the loop.
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // The store takes its own reference, so this one is released whether or not the certificate
    // was added.
    if (X509_STORE_add_cert(roots->store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) {
    return {Checker(), Fail(Error::Format("{}: no PEM certificates in {}", setting, path))};
  }
  Checker c;
  c.roots_ = std::move(roots);
  return {std::move(c), Ok()};
}

std::chrono::nanoseconds Checker::Timeout() const {
  // Zero or a negative value means that no limit was set.
  if (timeout_ <= std::chrono::nanoseconds::zero()) return kDefaultTimeout;
  return timeout_;
}

Result Checker::TLSHandshake(const Context& ctx, std::string_view endpoint,
                             const std::vector<std::string>& alt_names) const {
  // The first try verifies the endpoint's own host. Each other name then dials afresh with a full
  // time limit, so two names can take three limits in all, and the result, latency included, is
  // that of the last try.
  Result r = Handshake(ctx, endpoint, "");
  for (const auto& name : alt_names) {
    if (r.OK) break;
    r = Handshake(ctx, endpoint, name);
  }
  return r;
}

Result Checker::Handshake(const Context& parent, std::string_view endpoint,
                          const std::string& name) const {
  auto start = Steady::now();
  auto [ctx, cancel] = WithTimeout(parent, Timeout());
  Result r;
  auto opened = Open(ctx, endpoint, 443, SOCK_STREAM);
  if (!opened) return Finish(r, start, opened.error());
  auto& [ep, fd] = *opened;
  Conn conn;
  conn.fd = std::move(fd);
  // The reference stays valid because PlatformRoots keeps a static pointer to its store.
  const auto& roots = roots_ ? *roots_ : *PlatformRoots();
  // Another name changes only what the certificate must match; SNI still carries the endpoint's
  // host.
  if (auto st = conn.StartTLS(ctx, ep.Host, name.empty() ? ep.Host : name, roots); !st) {
    return Finish(r, start, st.error());
  }
  r.TLSExpiresAt = conn.expiry;
  r.OK = true;
  return Finish(r, start);
}

Result Checker::TCPConnect(const Context& parent, std::string_view endpoint) const {
  auto start = Steady::now();
  auto [ctx, cancel] = WithTimeout(parent, Timeout());
  Result r;
  auto opened = Open(ctx, endpoint, 443, SOCK_STREAM);
  if (!opened) return Finish(r, start, opened.error());
  // An established connection is the whole test, so it is closed without sending a byte.
  opened->second.Close();
  r.OK = true;
  return Finish(r, start);
}

Result Checker::Fetch(const Context& parent, bool tls, const Endpoint& ep, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      bool relay) const {
  auto start = Steady::now();
  auto [ctx, cancel] = WithTimeout(parent, Timeout());
  Result r;
  auto fd = Dial(ctx, ep, SOCK_STREAM);
  if (!fd) return Finish(r, start, fd.error());
  Conn conn;
  conn.fd = std::move(*fd);
  if (tls) {
    const auto& roots = roots_ ? *roots_ : *PlatformRoots();
    if (auto st = conn.StartTLS(ctx, ep.Host, ep.Host, roots); !st) {
      return Finish(r, start, st.error());
    }
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + ep.Dial() + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A relay request brings its own "Connection: Upgrade", which this header would contradict.
  if (!relay) req += "Connection: close\r\n";
  req += "\r\n";
  if (auto st = conn.WriteAll(ctx, req); !st) return Finish(r, start, st.error());
  // Only the status line matters; the answer is read no further than that, and never beyond a
  // fixed size, whatever the server sends.
  std::string head;
  std::array<char, 2048> buf{};
  // Stops at the first line end, at the size limit or at the end of the stream. A line cut short
  // there is left for StatusOf to judge.
  while (head.find("\r\n") == std::string::npos && head.size() < kMaxHeadBytes) {
    // The last read shrinks to the room left, so head cannot pass kMaxHeadBytes.
    std::size_t want = std::min(buf.size(), kMaxHeadBytes - head.size());
    auto n = conn.ReadSome(ctx, std::span<char>(buf.data(), want));
    if (!n) return Finish(r, start, n.error());
    if (*n == 0) break;
    head.append(buf.data(), *n);
  }
  if (head.empty()) return Finish(r, start, Error("read: EOF before an HTTP answer"));
  auto status = StatusOf(head);
  if (!status) return Finish(r, start, status.error());
  // Set before the code is judged, so a refused answer still reports its status.
  r.Status = *status;
  r.TLSExpiresAt = conn.expiry;
  if (relay) {
    // 101 accepts the upgrade and 426 asks for one; either shows an endpoint that deals in
    // upgrades, where a plain 200 does not.
    r.OK = *status == 101 || *status == 426;
    if (!r.OK) return Finish(r, start, Error::Format("relay answered HTTP {}", *status));
  } else {
    // Any code below 500 counts as up, so a 404 passes and a 503 fails.
    r.OK = *status < 500;
    if (!r.OK) return Finish(r, start, Error::Format("HTTP {}", *status));
  }
  return Finish(r, start);
}

Result Checker::HTTPGet(const Context& ctx, std::string_view url_text) const {
  auto start = Steady::now();
  // This function's own clock only times a URL refused here; Fetch starts another for the request.
  auto url = httpclient::ParseURL(strings::Trim(url_text));
  if (!url)
    return Finish(Result{}, start,
                  Error::Format("parse {}: {}", Quote(url_text), url.error().Message()));
  if (url->scheme != "http" && url->scheme != "https") {
    return Finish(Result{}, start,
                  Error::Format("unsupported protocol scheme {}", Quote(url->scheme)));
  }
  bool tls = url->scheme == "https";
  Endpoint ep{Unbracketed(url->host), url->port.empty() ? (tls ? "443" : "80") : url->port};
  std::string path = url->path.empty() ? "/" : url->path;
  return Fetch(ctx, tls, ep, path, {{"User-Agent", "keldra-probe"}}, false);
}

Result Checker::Relay(const Context& ctx, std::string_view endpoint) const {
  auto start = Steady::now();
  auto ep = HostPort(endpoint, 443);
  if (!ep) return Finish(Result{}, start, ep.error());
  // Without one of these prefixes the connection uses TLS, so a bare "host:8080" does too.
  bool plain = endpoint.starts_with("rel://") || endpoint.starts_with("ws://") ||
               endpoint.starts_with("http://");
  return Fetch(ctx, !plain, *ep, "/relay",
               {{"User-Agent", "keldra-probe"},
                {"Connection", "Upgrade"},
                {"Upgrade", "websocket"},
                {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", kWebSocketKey}},
               true);
}

Result Checker::STUNBinding(const Context& parent, std::string_view endpoint) const {
  auto start = Steady::now();
  auto [ctx, cancel] = WithTimeout(parent, Timeout());
  Result r;
  auto opened = Open(ctx, endpoint, 3478, SOCK_DGRAM);
  if (!opened) return Finish(r, start, opened.error());
  const Endpoint* ep = &opened->first;
  Fd* fd = &opened->second;

  std::array<std::uint8_t, kStunHeader> req{};
  // STUN fields are big-endian: the type goes out as 0x00 0x01 and the cookie as 0x21 0x12 0xA4
  // 0x42.
  req[0] = kStunBindingRequest >> 8;
  req[1] = kStunBindingRequest & 0xFF;
  // Length 0: no attributes.
  for (int i = 0; i < 4; ++i) req[4 + i] = (kStunMagicCookie >> (24 - 8 * i)) & 0xFF;
  // The random transaction ID ties an answer to this request, since the server echoes it.
  if (auto st = crypto::SystemRandom(std::span<std::uint8_t>(req.data() + 8, 12)); !st) {
    return Finish(r, start, st.error());
  }
  // A failed send does not end the check, as a later one may get through. The error is kept and
  // preferred should a read fail as well.
  std::optional<Error> send_err;
  auto send = [&] {
    if (::send(fd->Get(), req.data(), req.size(), 0) < 0) {
      send_err = Error::Format("write udp {}: {}", ep->Dial(), Errno(errno));
    }
  };
  auto wait = std::chrono::duration_cast<Steady::duration>(kFirstStunWait);
  send();
  auto read_deadline = Steady::now() + wait;
  std::array<std::uint8_t, 1500> buf{};
  for (;;) {
    auto ready = WaitFd(ctx, fd->Get(), POLLIN, read_deadline);
    if (!ready) return Finish(r, start, ready.error());
    // Tested before the readiness, because WaitFd answers false both for an ended context and for
    // a passed deadline, and only the latter calls for another request.
    if (ctx.Done()) {
      return Finish(r, start, Error::Format("no STUN answer: {}", Reason(ctx)));
    }
    // With no answer, requests go out at 0, 0.5, 1.5 and 3.5 seconds and so on, until the context
    // ends.
    if (!*ready) {
      // This read's wait is over: ask again and wait twice as long.
      wait *= 2;
      send();
      read_deadline = Steady::now() + wait;
      continue;
    }
    ssize_t n = ::recv(fd->Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // A datagram that poll announced can still be dropped before the read, so this waits again
      // under the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Error read_err = Error::Format("read udp {}: {}", ep->Dial(), Errno(errno));
      return Finish(r, start, send_err ? *send_err : read_err);
    }
    auto len = static_cast<std::size_t>(n);
    // Bytes 4 to 19 hold the cookie and transaction ID and must match the request. The length test
    // comes first so that the comparison stays within what was received. A stray datagram leaves
    // the deadline alone, so it cannot put off the next request.
    if (len < kStunHeader || !std::equal(req.begin() + 4, req.end(), buf.begin() + 4)) {
      continue;  // not the answer to this request
    }
    // Bytes 0x01 0x01 join to 0x0101, the success type. An error answer echoes the ID too, so it
    // gets this far and is reported by its type.
    auto type = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
    if (type != kStunBindingSuccess) {
      return Finish(r, start, Error(fmt::format("STUN response type 0x{:04x}", type)));
    }
    r.OK = true;
    return Finish(r, start);
  }
}

}  // namespace keldra::netbird::probe
