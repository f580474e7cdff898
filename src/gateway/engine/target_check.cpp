/*
 * Tests one upstream in two stages and gathers the outcome in a TargetCheck. ProbeTarget resolves
 * the host once, filters the addresses, and dials them to settle reachability; ProbeTLS then dials
 * the same list again for a handshake and judges the certificate. A failure in the first stage
 * ends the check with an error text, while one in the second merely leaves the TLS fields at their
 * defaults. The sockets are non-blocking, and their waits go through WaitFd, which honours both a
 * deadline and the caller's context.
 */
#include "gateway/engine/target_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/pipe_guard.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::gateway::engine {

namespace {

using Steady = std::chrono::steady_clock;
// Allowed per stage, not per address: one Dial shares it among all addresses. ProbeTarget can
// spend it three times (first dial, second dial, handshake), so about 9 s, with name resolution on
// top.
constexpr auto kDialTimeout = std::chrono::seconds(3);

// Sole owner of a descriptor, closed on destruction; -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, which closes it when it dies. With a
  // temporary, as in fd = Fd(), that is at the end of the statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Waits for events until the deadline or the caller's end; false when neither arrived in time.
bool WaitFd(const Context& ctx, int fd, short events, Steady::time_point deadline) {
  for (;;) {
    if (ctx.Done()) return false;
    // Rounded up, so that a remaining 0.4 ms still counts as 1 ms instead of ending the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // Waits in slices of at most 200 ms so that a cancelled context is noticed soon: with 450 ms
    // left it polls for about 200, 200 and 50.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
    // Errors and hang-ups also make poll return a positive count, so true means "look at the
    // socket", not "it worked"; callers learn the result from SO_ERROR or the next SSL_connect.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

std::string Coarse(int err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "timed out";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "unreachable";
    default:
      return "connection failed";
  }
}

struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Returns no value on success and the reason otherwise. The two vectors in out run in parallel:
// lens[i] is the length of addrs[i].
std::optional<std::string> Resolve(const std::string& host, int port, Resolved& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
    return "host not found";
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  bool refused = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    // The test is on the numeric address, not the name, and both dials use this stored list. A
    // second lookup could give a different answer that was never tested.
    if (!httpclient::NotLinkLocalOrMetadata(text)) {
      refused = true;
      continue;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(ai->ai_addrlen);
  }
  // One refused address does not fail the host if another remains. With none left, a refusal
  // outweighs "host not found".
  if (out.addrs.empty()) return refused ? "address not allowed" : "host not found";
  return std::nullopt;
}

// A connected socket to one of the addresses, or the coarse reason none answered.
std::pair<Fd, std::string> Dial(const Context& ctx, const Resolved& r) {
  const auto deadline = Steady::now() + kDialTimeout;
  std::string last = "connection failed";
  for (std::size_t i = 0; i < r.addrs.size(); ++i) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&r.addrs[i]);
    Fd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) continue;
    if (::connect(fd.Get(), sa, r.lens[i]) == 0) return {std::move(fd), std::string()};
    if (errno != EINPROGRESS) {
      last = Coarse(errno);
      continue;
    }
    // The deadline is common to all addresses, so once it has passed the rest are not tried. A
    // cancelled context is reported as "timed out" too.
    if (!WaitFd(ctx, fd.Get(), POLLOUT, deadline)) return {Fd(), "timed out"};
    // A non-blocking connect turns writable on failure as well as on success; SO_ERROR tells
    // which, and 0 means connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return {std::move(fd), std::string()};
    last = Coarse(err);
  }
  return {Fd(), last};
}

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// The 16-byte IPv6 buffer also has room for the 4 bytes of an IPv4 result.
bool IsIP(const std::string& host) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// Prefers the common name, then the first DNS entry of the alternative names; empty when the
// certificate has neither.
std::string SubjectOf(X509* leaf) {
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn) > 0 &&
      cn[0] != '\0') {
    return cn;
  }
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  // A certificate without the extension gives a null list: the loop is then skipped, and
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                 ASN1_STRING_length(n->d.dNSName));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Returns early without touching out when the dial or handshake fails, so a plain TCP service ends
// up as reachable, without TLS and without an error.
void ProbeTLS(const Context& ctx, const Resolved& r, const std::string& host,
              const std::string& roots_file, TargetCheck& out) {
  PipeGuard guard;
  auto [fd, err] = Dial(ctx, r);
  if (fd.Get() < 0) return;
  const auto deadline = Steady::now() + kDialTimeout;
  std::unique_ptr<SSL_CTX, SSLFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return;
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  // Any certificate completes the handshake, so that a self-signed upstream is still described;
  // it is verified below and only reported.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(sctx.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd.Get());
  // Server name indication carries DNS names only, so an address literal is not sent.
  if (!IsIP(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  for (;;) {
    // SSL_get_error also consults the thread's error queue; a stale entry there would make a mere
    // WANT_READ look like a fatal error.
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int e = SSL_get_error(ssl.get(), rc);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !WaitFd(ctx, fd.Get(), events, deadline)) {
      ERR_clear_error();
      return;
    }
  }
  out.TLS = true;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  // Both the chain and the leaf are borrowed from ssl, so neither is freed here.
  X509* leaf = SSL_get0_peer_certificate(ssl.get());
  if (leaf != nullptr) {
    out.CertSubject = SubjectOf(leaf);
    X509_STORE* store = X509_STORE_new();
    // If the roots cannot be loaded, verification is skipped and CertTrusted stays false.
    bool loaded = roots_file.empty() ? X509_STORE_set_default_paths(store) == 1
                                     : X509_STORE_load_file(store, roots_file.c_str()) == 1;
    std::unique_ptr<X509_STORE_CTX, SSLFree> vctx(X509_STORE_CTX_new());
    if (loaded && vctx && X509_STORE_CTX_init(vctx.get(), store, leaf, chain) == 1) {
      // The expected name or address becomes part of the verification: a certificate with a valid
      // chain for a.example is still untrusted when the host is b.example.
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
      if (IsIP(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
      out.CertTrusted = X509_verify_cert(vctx.get()) == 1;
    }
    X509_STORE_free(store);
  }
  ERR_clear_error();
}

}  // namespace

// Error and subject are left out when empty; the three flags are always present.
nlohmann::ordered_json ToJson(const TargetCheck& c) {
  nlohmann::ordered_json j;
  j["checked"] = c.Checked;
  j["reachable"] = c.Reachable;
  if (!c.Error.empty()) j["error"] = c.Error;
  j["tls"] = c.TLS;
  if (!c.CertSubject.empty()) j["cert_subject"] = c.CertSubject;
  j["cert_trusted"] = c.CertTrusted;
  return j;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

TargetCheck ProbeTarget(const Context& ctx, const std::string& host, int port,
                        const std::string& roots_file) {
  TargetCheck out{.Checked = JoinHostPort(host, port)};
  Resolved r;
  if (auto why = Resolve(host, port, r)) {
    out.Error = *why;
    return out;
  }
  auto [fd, err] = Dial(ctx, r);
  if (fd.Get() < 0) {
    out.Error = err;
    return out;
  }
  out.Reachable = true;
  // Closes the first connection before ProbeTLS opens its own. Reachable is already set, so
  // nothing in the TLS stage can take it back.
  fd = Fd();
  ProbeTLS(ctx, r, host, roots_file, out);
  return out;
}

}  // namespace keldra::gateway::engine
